#!/usr/bin/python3
"""quor-verify against `sha256sum` on the same files: a signed patch of random
bytes (one large image and a few small files, in the page cache after a
warm-up run) is verified whole, and `sha256sum` hashes the same files; the bare
read (`cat FILES > /dev/null`) shows the floor. Each round runs the three
programs once, in an order that turns from round to round; a row shows the
median times and the medians of the per-round ratios (ours / theirs; the
target is at most 1.10 against sha256sum). Peak memory (maximum resident set)
of quor-verify is shown for each patch size: it must not grow with the size.

Use a build without sanitizers, or the ratio measures the sanitizer:

    cmake -S . -B build-release -DQUOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target quor-verify quor-mkpatch
    bench/verify_throughput.py --build build-release [--rounds N] [--sizes-mib 1024,64]
                               [--cpus 0,1] [--fifo]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MIB = 1024 * 1024
SHA256SUM = "/usr/bin/sha256sum"
CAT = "/bin/cat"


def spawn_wait(argv, stdout):
    """One run with its output on `stdout`: wall time in seconds and peak
    resident memory in KiB."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, stdout, 1)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"{' '.join(argv)}: failed with wait status {status:#x}")
    return elapsed, usage.ru_maxrss


def sanitized(binary):
    libs = subprocess.run(["/usr/bin/ldd", str(binary)], capture_output=True, text=True).stdout
    return "libasan" in libs or "libubsan" in libs


def make_patch(folder, size_mib, mkpatch):
    patch = folder / f"patch-{size_mib}"
    (patch / "packages").mkdir(parents=True)
    with open(patch / "hda1.tgz", "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(MIB))
    (patch / "zImage").write_bytes(os.urandom(3 * MIB))
    (patch / "packages" / "a.spk").write_bytes(os.urandom(100 * 1024))
    (patch / "VERSION").write_text('buildnumber="42218"\n')
    subprocess.run([str(mkpatch), "--sign", str(folder / "team.key"), "--sign-only", str(patch)], check=True)
    return patch


def compare(contenders, rounds, devnull):
    for argv in contenders:
        spawn_wait(argv, devnull)  # warm-up: the files in the page cache, the programs loaded
    times = [[] for _ in contenders]
    peaks = [[] for _ in contenders]
    for r in range(rounds):
        order = list(range(len(contenders)))
        order = order[r % len(order):] + order[:r % len(order)]
        if r % 2:
            order.reverse()
        for i in order:
            elapsed, peak = spawn_wait(contenders[i], devnull)
            times[i].append(elapsed)
            peaks[i].append(peak)
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times[1:]]
    return medians, ratios, [max(p) for p in peaks]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sizes-mib", default="1024,64", help="sizes of the large image in MiB, comma-separated")
    parser.add_argument("--cpus", default=None, help="cores to run on, e.g. 0,1 (default: all)")
    parser.add_argument("--fifo", action="store_true", help="run under SCHED_FIFO (needs root)")
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()
    if args.rounds < 7:
        sys.exit("--rounds: at least 7, or a median says little")

    bin_dir = Path(args.build).resolve() / "bin"
    verify, mkpatch = bin_dir / "quor-verify", bin_dir / "quor-mkpatch"
    for program in (verify, mkpatch):
        if not program.exists():
            sys.exit(f"no {program}: build the targets quor-verify and quor-mkpatch")
    if sanitized(verify):
        print(f"warning: {verify} is built with sanitizers; the ratio measures them too", file=sys.stderr)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})  # the children inherit it
    if args.fifo:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    print(f"cores {sorted(os.sched_getaffinity(0))}{', FIFO' if args.fifo else ''}, {args.rounds} rounds, "
          f"load {os.getloadavg()[0]:.2f}")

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
            (t_ours, t_gnu, t_cat), (r_gnu, r_cat), (peak, _, _) = compare(
                [[str(verify), "--keys", str(folder / "keys"), str(patch)], [SHA256SUM, *files], [CAT, *files]],
                args.rounds, devnull)
            total = sum(os.path.getsize(f) for f in files) / MIB
            print(f"{total:8.0f} MiB: quor-verify {t_ours * 1000:8.1f} ms ({total / t_ours:5.0f} MiB/s, "
                  f"peak {peak / 1024:5.1f} MiB) | sha256sum {t_gnu * 1000:8.1f} ms, ratio {r_gnu:.3f} | "
                  f"cat {t_cat * 1000:7.1f} ms, ratio {r_cat:.2f}")
            sys.stdout.flush()
            subprocess.run(["rm", "-rf", str(patch)], check=True)


if __name__ == "__main__":
    main()
