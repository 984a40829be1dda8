#!/usr/bin/python3
"""Armel userlands from Debian's packages, for our ARM guests.

One place fetches Debian's armel packages, keeps them in one cache, unpacks
them (never installing them on this host), finds the libraries an ELF
program needs and packs a tree as a reproducible gzipped newc archive. Two
guests are built with it: the userland of quor-sim's qemu-armel machine
(build_userland(), the command line below, sim/build-guest-userland) and
the guest of scripts/arm-guest-test (tests/kernel/guest_tests.py).

The cache is $QUOR_DEBS_DIR, else build-debs/ at the top of the tree. A
package is fetched once, by `apt-get download` (the only way anything is
downloaded here), into it; a second build downloads nothing.

    armel_userland.py [ARMEL_BUILD_DIR] [BUILD_DIR]

builds BUILD_DIR/userland.cpio.gz (default $QUOR_GUEST_BUILD_DIR, else
build-guest/) and checks that every library the userland's programs and
the armel build's programs (ARMEL_BUILD_DIR, default $QUOR_CROSS_BUILD_DIR,
else build-armel-guest/) need is in it. Run as root on Debian 12.
"""

from __future__ import annotations

import functools
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TRIPLET = "arm-linux-gnueabi"
CACHE_VARIABLE = "QUOR_DEBS_DIR"
NAME = "build-guest-userland"   # what the userland's messages begin with: its command

# The userland of the qemu-armel guest: busybox for the shell and most
# commands; util-linux's mount and umount, since the appliance's updater
# unmounts with "umount -R", which busybox lacks; xz and tar for the
# payload; mdadm for the RAID; and the libraries these and our programs link.
USERLAND_PACKAGES = ("busybox-static", "mount", "libmount1", "libblkid1", "xz-utils", "liblzma5", "tar",
                     "libacl1", "libselinux1", "libpcre2-8-0", "libc6", "libjson-c5", "libstdc++6",
                     "libgcc-s1", "libatomic1", "libssl3", "mdadm", "libudev1", "libcap2")
# Their programs, from the unpacked packages to the same place in the guest.
USERLAND_PROGRAMS = ("bin/busybox", "bin/mount", "bin/umount", "usr/bin/xz", "bin/tar", "sbin/mdadm")
# The programs of the armel build that go into the guest.
ARMEL_PROGRAMS = ("updater", "cksum", "quor-mkpatch", "quor-plan", "quor-verify")


class UserlandError(Exception):
    pass


# ---------------------------------------------------------------------------
# The package cache

def cache_dir() -> Path:
    return Path(os.environ.get(CACHE_VARIABLE) or REPO / "build-debs").resolve()


def deb_name(package: str, version: str) -> str:
    """The cache's name of a package's .deb, as apt-get download names it."""
    return f"{package}_{version.replace(':', '%3a')}_armel.deb"


def compare_versions(a: str, b: str) -> int:
    if a == b:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1


def cached(package: str, cache: Path) -> Path | None:
    """The newest .deb of the package in the cache. A package name holds no
    "_", so the pattern matches this package alone, not one named with it
    as a prefix."""
    versions = {deb.name[len(package) + 1:-len("_armel.deb")].replace("%3a", ":"): deb
                for deb in cache.glob(f"{package}_*_armel.deb")}
    if not versions:
        return None
    return versions[max(versions, key=functools.cmp_to_key(compare_versions))]


def ensure_armel() -> None:
    """apt knows armel packages only once the architecture is added."""
    foreign = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True,
                             check=True).stdout.split()
    if "armel" not in foreign:
        subprocess.run(["dpkg", "--add-architecture", "armel"], check=True)
        subprocess.run(["apt-get", "update", "-qq"], check=True)


def fetch(package: str, version: str | None = None, cache: Path | None = None) -> Path:
    """The armel package's .deb at that version (any, when None: the newest
    in the cache, else apt's candidate), fetched once into the cache."""
    return fetch_all([(package, version)], cache)[0]


def fetch_all(wanted: list[tuple[str, str | None]], cache: Path | None = None) -> list[Path]:
    """fetch() for each (package, version), those missing from the cache
    downloaded together by one apt-get, which reads its index only once."""
    cache = cache or cache_dir()
    cache.mkdir(parents=True, exist_ok=True)

    def in_cache(package: str, version: str | None) -> Path | None:
        found = (cache / deb_name(package, version)) if version else cached(package, cache)
        return found if found is not None and found.is_file() else None

    missing = [(package, version) for package, version in wanted if in_cache(package, version) is None]
    if missing:
        download(missing, cache)
    return [in_cache(package, version) for package, version in wanted]


def download(wanted: list[tuple[str, str | None]], cache: Path) -> None:
    ensure_armel()
    specs = [f"{package}:armel" + (f"={version}" if version else "") for package, version in wanted]
    # A folder of this download's own, so that two builds sharing the cache
    # never take each other's half-written file; apt fetches as its own
    # user, which must be able to write there.
    folder = Path(tempfile.mkdtemp(prefix=".fetch-", dir=cache))
    try:
        if has_user("_apt"):
            shutil.chown(folder, "_apt")
        argv = ["apt-get", "download", "-qq", *specs]
        done = subprocess.run(argv, cwd=folder, capture_output=True, text=True)
        if done.returncode != 0:  # an index that has not seen these packages or versions yet
            subprocess.run(["apt-get", "update", "-qq"], capture_output=True)
            done = subprocess.run(argv, cwd=folder, capture_output=True, text=True)
        debs = {}
        for deb in folder.glob("*.deb"):
            fields = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Version"], capture_output=True,
                                    text=True, check=True).stdout
            package, version = (line.split(": ", 1)[1] for line in fields.splitlines())
            debs[package] = (deb, version)
        if done.returncode != 0 or sorted(debs) != sorted(package for package, _ in wanted):
            raise UserlandError(f"cannot download {' '.join(specs)}: {done.stderr.strip()[:300]}")
        # Each whole file is renamed into the cache, so a reader never sees part of one.
        for package, (deb, version) in debs.items():
            deb.chmod(0o644)
            os.replace(deb, cache / deb_name(package, version))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def has_user(name: str) -> bool:
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def unpack(deb: Path, root: Path) -> None:
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)


# ---------------------------------------------------------------------------
# Libraries

def needed(elf: Path) -> list[str]:
    """The sonames the ELF file names as needed (none for a static program)."""
    done = subprocess.run([f"{TRIPLET}-readelf", "-d", str(elf)], capture_output=True, text=True)
    if done.returncode != 0:
        raise UserlandError(f"{TRIPLET}-readelf cannot read {elf}: {done.stderr.strip()[:200]}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", done.stdout)


def installed_package(library: str) -> tuple[str, str]:
    """The installed armel package (name, version) that holds the library,
    the one a cross build linked against."""
    for folder in (f"/usr/lib/{TRIPLET}", f"/lib/{TRIPLET}"):
        # With /lib merged into /usr, dpkg knows only the name its package gave.
        done = subprocess.run(["dpkg-query", "-S", f"{folder}/{library}"], capture_output=True, text=True)
        if done.returncode == 0:
            package = done.stdout.split(": ", 1)[0].split(", ")[0].removesuffix(":armel")
            version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"{package}:armel"],
                                     capture_output=True, text=True).stdout.strip()
            if version:
                return package, version
    raise UserlandError(f"no installed armel package holds {library} (install its :armel package)")


def library_dirs(root: Path) -> list[Path]:
    return [root / "lib" / TRIPLET, root / "usr/lib" / TRIPLET, root / "lib", root / "usr/lib"]


def find_library(root: Path, library: str) -> Path | None:
    for folder in library_dirs(root):
        if (folder / library).exists():
            return folder / library
    return None


def add_libraries(root: Path, programs: list[Path], cache: Path | None = None) -> list[str]:
    """Unpacks into `root` the installed armel packages that hold every
    library the programs need, and the libraries those need, each at the
    version installed here; returns the packages ("NAME:armel VERSION")."""
    unpacked: list[str] = []
    todo = list(programs)
    seen: set[str] = set()
    while todo:
        elf = todo.pop()
        for library in needed(elf):
            if library in seen:
                continue
            seen.add(library)
            found = find_library(root, library)
            if found is None:
                package, version = installed_package(library)
                unpack(fetch(package, version, cache), root)
                unpacked.append(f"{package}:armel {version}")
                found = find_library(root, library)
                if found is None:
                    raise UserlandError(f"{package}:armel does not hold {library}, which {elf.name} needs")
            todo.append(found.resolve())
    # The loader the programs name, from the same libc6 as their C library.
    if programs and not os.path.lexists(root / "lib/ld-linux.so.3"):
        raise UserlandError("the armel libc6 package did not bring /lib/ld-linux.so.3")
    return unpacked


def missing_libraries(root: Path, programs: list[Path]) -> list[str]:
    """One message for each library a program needs that is not in the
    root's library folders."""
    return [f"{program} needs {library}, which no package here gives"
            for program in programs for library in needed(program) if find_library(root, library) is None]


# ---------------------------------------------------------------------------
# The archive

def pack(root: Path, archive: Path, level: int = 6) -> None:
    """A gzipped newc archive of the tree, owned by root, the same bytes for
    the same tree: names sorted, times zeroed, no name or time in the gzip
    header. Written under a temporary name and renamed, so that an
    interrupted run leaves no half archive."""
    found = subprocess.run(["find", ".", "-mindepth", "1"], cwd=root, capture_output=True, text=True, check=True)
    names = sorted(found.stdout.splitlines())
    for name in names:
        os.utime(root / name, (0, 0), follow_symlinks=False)
    listing = "".join(name + "\n" for name in names)
    partial = archive.with_name(archive.name + ".tmp")
    with open(partial, "wb") as out:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "-R", "0:0", "--reproducible", "--quiet"], cwd=root,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={**os.environ, "LC_ALL": "C"})
        gz = subprocess.Popen(["gzip", f"-{level}", "-n"], stdin=cpio.stdout, stdout=out)
        cpio.stdout.close()
        cpio.communicate(listing.encode())
        if cpio.returncode != 0 or gz.wait() != 0:
            partial.unlink(missing_ok=True)
            raise UserlandError(f"packing {archive} failed")
    os.replace(partial, archive)


# ---------------------------------------------------------------------------
# The userland of quor-sim's qemu-armel guest

def build_userland(armel: Path, out: Path, cache: Path | None = None) -> Path:
    """BUILD_DIR/userland.cpio.gz: the userland's programs and, by their
    sonames in /lib, the libraries of its packages; every library that
    they and the armel build's programs need must be among them."""
    programs = [armel / "bin" / name for name in ARMEL_PROGRAMS]
    for program in programs:
        if not os.access(program, os.X_OK):
            raise UserlandError(f"no {program} (run scripts/cross-test armel)")
    debs = fetch_all([(package, None) for package in USERLAND_PACKAGES], cache)

    out.mkdir(parents=True, exist_ok=True)
    root, unpacked = out / "root", out / "unpacked"
    shutil.rmtree(root, ignore_errors=True)
    shutil.rmtree(unpacked, ignore_errors=True)
    for folder in ("bin", "sbin", "usr/bin", "usr/sbin", "lib", "proc", "sys", "dev", "tmp", "run", "var", "mnt"):
        (root / folder).mkdir(parents=True)
    for deb in debs:
        unpack(deb, unpacked)
    for program in USERLAND_PROGRAMS:
        shutil.copy(unpacked / program, root / program)
    (root / "bin/sh").symlink_to("busybox")
    # Libraries by their sonames, from the multiarch folders of the packages.
    for folder in (unpacked / "lib" / TRIPLET, unpacked / "usr/lib" / TRIPLET):
        for library in sorted(folder.glob("*.so.*")):
            if library.exists():
                shutil.copy(library, root / "lib" / library.name)
    shutil.copy(unpacked / "lib/ld-linux.so.3", root / "lib/ld-linux.so.3")

    # Every shared library each program needs must be here, or the guest
    # fails later with a far less clear message.
    checked = [root / program for program in USERLAND_PROGRAMS] + sorted((root / "lib").glob("*.so*")) + programs
    missing = missing_libraries(root, checked)
    if missing:
        raise UserlandError("\n".join(missing))
    archive = out / "userland.cpio.gz"
    pack(root, archive)
    return archive


def main(argv: list[str]) -> int:
    if len(argv) > 2 or any(a.startswith("-") for a in argv):
        print(f"usage: {NAME} [ARMEL_BUILD_DIR] [BUILD_DIR]", file=sys.stderr)
        return 2
    armel = Path(argv[0] if argv else os.environ.get("QUOR_CROSS_BUILD_DIR") or REPO / "build-armel-guest")
    out = Path(argv[1] if len(argv) > 1 else os.environ.get("QUOR_GUEST_BUILD_DIR") or REPO / "build-guest")
    os.environ["DEBIAN_FRONTEND"] = "noninteractive"
    try:
        archive = build_userland(armel.resolve(), out.resolve())
    except UserlandError as e:
        for line in str(e).splitlines():
            print(f"{NAME}: {line}", file=sys.stderr)
        return 1
    print(f"{NAME}: {archive.stat().st_size} bytes in {archive}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
