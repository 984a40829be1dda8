"""The armel userland builder (sim/armel_userland.py): the package cache
both ARM guests share, and the archive it packs."""

import gzip
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import armel_userland  # noqa: E402


@pytest.mark.parametrize("package, names, expected", [
    # Debian's order, not the names' order: u10 is newer than u4.
    ("libc6", ["libc6_2.36-9+deb12u4_armel.deb", "libc6_2.36-9+deb12u10_armel.deb"],
     "libc6_2.36-9+deb12u10_armel.deb"),
    # An epoch outranks every version without one.
    ("tar", ["tar_1%3a1.34+dfsg-1_armel.deb", "tar_2.0-1_armel.deb"], "tar_1%3a1.34+dfsg-1_armel.deb"),
    # Another package whose name begins with this one's, and another architecture, are not this package.
    ("libc6", ["libc6-dev_9.9-1_armel.deb", "libc6_2.36-9_armel.deb", "libc6_3.0-1_armhf.deb"],
     "libc6_2.36-9_armel.deb"),
    ("libc6", ["libc6-dev_9.9-1_armel.deb"], None),
], ids=["revision", "epoch", "other packages", "absent"])
def test_the_cache_gives_the_newest_version_of_exactly_the_package(tmp_path, package, names, expected):
    for name in names:
        (tmp_path / name).write_bytes(b"")
    found = armel_userland.cached(package, tmp_path)
    assert (found.name if found else None) == expected


def test_a_cached_package_is_not_downloaded_again(tmp_path, monkeypatch):
    deb = tmp_path / armel_userland.deb_name("libc6", "1:2.36-9")
    deb.write_bytes(b"")
    monkeypatch.setenv(armel_userland.CACHE_VARIABLE, str(tmp_path))

    def no_download(*args, **kwargs):
        raise AssertionError(f"ran {args[0]}")

    monkeypatch.setattr(armel_userland.subprocess, "run", no_download)
    assert armel_userland.fetch("libc6", "1:2.36-9") == deb


def make_tree(root: Path, order, mtime: int) -> None:
    for name in order:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"content of {name}\n")
    (root / "bin" / "sh").symlink_to("busybox")
    for path in [*root.rglob("*"), root]:
        os.utime(path, (mtime, mtime), follow_symlinks=False)


def test_the_archive_is_the_same_bytes_for_the_same_tree_however_and_whenever_made(tmp_path):
    names = ["bin/busybox", "lib/libc.so.6", "lib/ld-linux.so.3", "usr/bin/xz"]
    archives = []
    for index, (order, mtime) in enumerate([(names, 1_000_000), (names[::-1], 2_000_000)]):
        root = tmp_path / f"root{index}"
        make_tree(root, order, mtime)
        archives.append(tmp_path / f"a{index}.cpio.gz")
        armel_userland.pack(root, archives[-1])
    assert archives[0].read_bytes() == archives[1].read_bytes()
    listing = subprocess.run(["cpio", "-itv", "--quiet"], input=gzip.decompress(archives[0].read_bytes()),
                             capture_output=True, check=True).stdout.decode()
    # Every entry owned by root, the symbolic link kept as one, nothing left out.
    entries = [line.split() for line in listing.splitlines()]
    assert {(e[2], e[3]) for e in entries} == {("root", "root")}
    assert sorted(e[-1] for e in entries if not e[0].startswith("l")) == \
        sorted(["bin", "lib", "usr", "usr/bin", *names])
    assert [e[-3:] for e in entries if e[0].startswith("l")] == [["bin/sh", "->", "busybox"]]
