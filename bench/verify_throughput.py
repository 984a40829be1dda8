#!/usr/bin/python3
"""quor-verify against `sha256sum` on the same files: a signed patch of random
bytes (one large image and a few small files, in the page cache after a
warm-up run) is verified whole, and `sha256sum` hashes the same files; the bare
read (`cat FILES > /dev/null`) shows the floor. Each round runs the three
programs once, in an order that turns from round to round; a row shows the
median times and the medians of the per-round ratios (ours / theirs; the
target is at most 1.10 against sha256sum). Peak memory (maximum resident set)
of quor-verify is shown for each patch size: it must not grow with the size.

Then the planted wide tree: a signed patch whose folder gets 99,998 names of
250 bytes that the manifest does not list (--wide-names); quor-verify must
refuse it (status 1), and its peak memory is shown: it must not grow with the
names planted (the walk refuses at the first unlisted name, and one budget
bounds the names it reads in all).

Use a build without sanitizers, or the ratio measures the sanitizer:

    cmake -S . -B build-release -DQUOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target quor-verify quor-mkpatch
    bench/verify_throughput.py --build build-release [--rounds N] [--sizes-mib 1024,64]
                               [--cpus 0,1] [--fifo]
"""

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import timing

MIB = 1024 * 1024
SHA256SUM = "/usr/bin/sha256sum"
CAT = "/bin/cat"


def make_patch(folder, size_mib, mkpatch):
    patch = folder / f"patch-{size_mib}"
    (patch / "packages").mkdir(parents=True)
    with open(patch / "hda1.tgz", "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(MIB))
    (patch / "zImage").write_bytes(os.urandom(3 * MIB))
    (patch / "packages" / "a.spk").write_bytes(os.urandom(100 * 1024))
    (patch / "VERSION").write_text('unique="quor_x86"\nbuildnumber="42218"\n')
    subprocess.run([str(mkpatch), "--sign", str(folder / "team.key"), "--sign-only", str(patch)], check=True)
    return patch


def refusal_peak(argv):
    """Peak resident memory in KiB of one run that must end with status 1.
    Measured by /usr/bin/time, whose own small image is what the child starts
    from (a child of this interpreter would report at least its size)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%x %M", *argv], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    status, peak = result.stderr.splitlines()[-1].split()
    if status != "1":
        sys.exit(f"{' '.join(argv)}: exit status {status}, expected a refusal")
    return int(peak)


def wide_tree(folder, mkpatch, verify, names):
    patch = folder / "wide"
    (patch / "packages").mkdir(parents=True)
    (patch / "zImage").write_bytes(os.urandom(MIB))
    (patch / "VERSION").write_text('unique="quor_x86"\nbuildnumber="42218"\n')
    subprocess.run([str(mkpatch), "--sign", str(folder / "team.key"), "--sign-only", str(patch)], check=True)
    argv = [str(verify), "--keys", str(folder / "keys"), "--allow-downgrade", "--allow-other-model", str(patch)]
    (patch / "packages" / "planted").write_bytes(b"")
    one = refusal_peak(argv)
    (patch / "packages" / "planted").unlink()
    for i in range(names):
        fd = os.open(patch / "packages" / (f"{i:06d}" + "n" * 244), os.O_WRONLY | os.O_CREAT, 0o644)
        os.close(fd)
    wide = refusal_peak(argv)
    print(f"planted tree: one name {one / 1024:5.1f} MiB peak | {names} names of 250 bytes in one folder "
          f"{wide / 1024:5.1f} MiB peak")
    subprocess.run(["rm", "-rf", str(patch)], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes-mib", default="1024,64", help="sizes of the large image in MiB, comma-separated")
    parser.add_argument("--wide-names", type=int, default=99998, help="names planted in one folder (0: skip)")
    args = timing.parse(parser)
    os.umask(0o022)  # quor-verify refuses a patch that others than root can write

    bin_dir = Path(args.build).resolve() / "bin"
    verify, mkpatch = bin_dir / "quor-verify", bin_dir / "quor-mkpatch"
    for program in (verify, mkpatch):
        if not program.exists():
            sys.exit(f"no {program}: build the targets quor-verify and quor-mkpatch")
    timing.start(args, verify)

    devnull = os.open("/dev/null", os.O_WRONLY)
    with tempfile.TemporaryDirectory(prefix="bench-verify-") as name:
        folder = Path(name)
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(folder / "team.key")], check=True)
        (folder / "keys").mkdir()
        subprocess.run(["openssl", "pkey", "-in", str(folder / "team.key"), "-pubout",
                        "-out", str(folder / "keys" / "team.pem")], check=True)
        for size_mib in (int(s) for s in args.sizes_mib.split(",")):
            patch = make_patch(folder, size_mib, mkpatch)
            files = sorted(str(p) for p in patch.rglob("*") if p.is_file() and not p.name.startswith("manifest"))
            (t_ours, t_gnu, t_cat), (r_gnu, r_cat), (peak, _, _) = timing.compare(
                [[str(verify), "--keys", str(folder / "keys"), "--allow-downgrade", "--allow-other-model", str(patch)],
                 [SHA256SUM, *files], [CAT, *files]],
                args.rounds, devnull)
            total = sum(os.path.getsize(f) for f in files) / MIB
            print(f"{total:8.0f} MiB: quor-verify {t_ours * 1000:8.1f} ms ({total / t_ours:5.0f} MiB/s, "
                  f"peak {peak / 1024:5.1f} MiB) | sha256sum {t_gnu * 1000:8.1f} ms, ratio {r_gnu:.3f} | "
                  f"cat {t_cat * 1000:7.1f} ms, ratio {r_cat:.2f}")
            sys.stdout.flush()
            subprocess.run(["rm", "-rf", str(patch)], check=True)
        if args.wide_names:
            wide_tree(folder, mkpatch, verify, args.wide_names)


if __name__ == "__main__":
    main()
