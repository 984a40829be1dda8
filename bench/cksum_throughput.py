#!/usr/bin/python3
"""Our cksum against the bare read (`cat FILE > /dev/null`) and against GNU
coreutils on the same files (random bytes, in the page cache after a warm-up
run): a large file shows the throughput, a small one the start-up. Each round
runs the three programs once (on a small file a batch of runs, timed
together), in an order that turns from round to round; a row shows the median times and the medians of the per-round ratios (ours /
theirs; below 1 means ours is faster). The BSD and System V sums are held
against `sum -r` and `sum -s` the same way.

Use a build without sanitizers, or the ratio measures the sanitizer:

    cmake -S . -B build-release -DQUOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target quor_cksum
    bench/cksum_throughput.py --build build-release [--rounds N] [--sizes-kib 262144,1024]
                              [--cpus 0,1] [--fifo]

Every program runs on the cores --cpus names (all of them by default). On a
machine that others load, --fifo (root) runs the programs under the real-time
FIFO policy, so that the figures show the programs and not the other load.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
KIB = 1024
MIB = 1024 * KIB
CAT = ["/bin/cat"]

PAIRS = [
    ("CRC-32", [], ["/usr/bin/cksum"]),
    ("BSD sum", ["-o", "1"], ["/usr/bin/sum", "-r"]),
    ("System V sum", ["-o", "2"], ["/usr/bin/sum", "-s"]),
]


def spawn_wait(argv, stdout):
    """One run with its output on `stdout`; its wall time in seconds."""
    actions = [(os.POSIX_SPAWN_DUP2, stdout, 1)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"{' '.join(argv)}: failed with wait status {status:#x}")
    return elapsed


def output_of(argv):
    read_end, write_end = os.pipe()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1)])
    os.close(write_end)
    chunks = []
    while chunk := os.read(read_end, 65536):
        chunks.append(chunk)
    os.close(read_end)
    os.waitpid(pid, 0)
    return b"".join(chunks)


def sanitized(binary):
    libs = output_of(["/usr/bin/ldd", str(binary)])
    return b"libasan" in libs or b"libubsan" in libs


def compare(contenders, rounds, batch, devnull):
    """Runs each contender `batch` times per round; the per-run median time of
    each, and the medians of the per-round ratios of the first to the others."""
    for argv in contenders:
        spawn_wait(argv, devnull)  # warm-up: the file in the page cache, the programs loaded
    times = [[] for _ in contenders]
    for r in range(rounds):
        order = list(range(len(contenders)))
        order = order[r % len(order):] + order[:r % len(order)]
        if r % 2:
            order.reverse()
        for i in order:
            times[i].append(sum(spawn_wait(contenders[i], devnull) for _ in range(batch)) / batch)
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times[1:]]
    return medians, ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--sizes-kib", default=f"{256 * KIB},{KIB}",
                        help="file sizes in KiB, comma-separated")
    parser.add_argument("--cpus", default=None, help="cores to run on, e.g. 0,1 (default: all)")
    parser.add_argument("--fifo", action="store_true", help="run under SCHED_FIFO (needs root)")
    parser.add_argument("--crc-only", action="store_true", help="skip the BSD and System V rows")
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()
    if args.rounds < 7:
        sys.exit("--rounds: at least 7, or a median says little")

    ours = Path(args.build).resolve() / "bin" / "cksum"
    if not ours.exists():
        sys.exit(f"no {ours}: build the target quor_cksum")
    if sanitized(ours):
        print(f"warning: {ours} is built with sanitizers; the ratio measures them too", file=sys.stderr)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})  # the children inherit it
    if args.fifo:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    print(f"cores {sorted(os.sched_getaffinity(0))}{', FIFO' if args.fifo else ''}, {args.rounds} rounds, "
          f"load {os.getloadavg()[0]:.2f}")

    devnull = os.open("/dev/null", os.O_WRONLY)
    pairs = PAIRS[:1] if args.crc_only else PAIRS
    with tempfile.TemporaryDirectory(prefix="bench-cksum-") as folder:
        for size_kib in (int(s) for s in args.sizes_kib.split(",")):
            data = Path(folder) / f"data{size_kib}"
            with open(data, "wb") as f:
                for left in range(size_kib * KIB, 0, -MIB):
                    f.write(os.urandom(min(left, MIB)))
            # Small files are timed in batches, so that the clock sees more than its own noise.
            batch = max(1, min(50, (64 * MIB) // (size_kib * KIB)))
            size = f"{size_kib // KIB} MiB" if size_kib % KIB == 0 else f"{size_kib} KiB"
            for label, options, gnu in pairs:
                mine_argv = [str(ours), *options, str(data)]
                gnu_argv = gnu + [str(data)]
                if output_of(mine_argv) != output_of(gnu_argv):
                    sys.exit(f"{label}: outputs differ: {output_of(mine_argv)!r} != {output_of(gnu_argv)!r}")
                (t_ours, t_cat, t_gnu), (r_cat, r_gnu) = compare(
                    [mine_argv, CAT + [str(data)], gnu_argv], args.rounds, batch, devnull)
                rate = size_kib / KIB / t_ours
                print(f"{label:12} {size:>8}: ours {t_ours * 1000:7.2f} ms ({rate:5.0f} MiB/s) | "
                      f"cat {t_cat * 1000:7.2f} ms, ratio {r_cat:.2f} | "
                      f"{' '.join(gnu)} {t_gnu * 1000:7.2f} ms, ratio {r_gnu:.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
