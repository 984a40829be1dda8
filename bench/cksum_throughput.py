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
import sys
import tempfile
from pathlib import Path

import timing

KIB = 1024
MIB = 1024 * KIB
CAT = ["/bin/cat"]

PAIRS = [
    ("CRC-32", [], ["/usr/bin/cksum"]),
    ("BSD sum", ["-o", "1"], ["/usr/bin/sum", "-r"]),
    ("System V sum", ["-o", "2"], ["/usr/bin/sum", "-s"]),
]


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes-kib", default=f"{256 * KIB},{KIB}",
                        help="file sizes in KiB, comma-separated")
    parser.add_argument("--crc-only", action="store_true", help="skip the BSD and System V rows")
    args = timing.parse(parser)

    ours = Path(args.build).resolve() / "bin" / "cksum"
    if not ours.exists():
        sys.exit(f"no {ours}: build the target quor_cksum")
    timing.start(args, ours)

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
                (t_ours, t_cat, t_gnu), (r_cat, r_gnu), _ = timing.compare(
                    [mine_argv, CAT + [str(data)], gnu_argv], args.rounds, devnull, batch)
                rate = size_kib / KIB / t_ours
                print(f"{label:12} {size:>8}: ours {t_ours * 1000:7.2f} ms ({rate:5.0f} MiB/s) | "
                      f"cat {t_cat * 1000:7.2f} ms, ratio {r_cat:.2f} | "
                      f"{' '.join(gnu)} {t_gnu * 1000:7.2f} ms, ratio {r_gnu:.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
