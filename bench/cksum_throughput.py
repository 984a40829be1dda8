#!/usr/bin/python3
"""Our cksum against GNU coreutils on the same 256 MiB file (random bytes, in
the page cache after a warm-up run): the median time of several runs of each,
and their ratio (ours / GNU; below 1 means ours is faster). The BSD and
System V sums are timed against `sum -r` and `sum -s` the same way.

Use a build without sanitizers, or the ratio measures the sanitizer:

    cmake -S . -B build-release -DQUOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target quor_cksum
    bench/cksum_throughput.py --build build-release [--runs N] [--size-mib M]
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

PAIRS = [
    ("CRC-32", [], ["/usr/bin/cksum"]),
    ("BSD sum", ["-o", "1"], ["/usr/bin/sum", "-r"]),
    ("System V sum", ["-o", "2"], ["/usr/bin/sum", "-s"]),
]


def median_time(argv, runs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)  # warm-up: the file in the page cache
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def sanitized(binary):
    libs = subprocess.run(["/usr/bin/ldd", str(binary)], capture_output=True, text=True).stdout
    return "libasan" in libs or "libubsan" in libs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()

    ours = Path(args.build).resolve() / "bin" / "cksum"
    if not ours.exists():
        sys.exit(f"no {ours}: build the target quor_cksum")
    if sanitized(ours):
        print(f"warning: {ours} is built with sanitizers; the ratio measures them too", file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="bench-cksum-") as folder:
        data = Path(folder) / "data"
        with open(data, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        for label, options, gnu in PAIRS:
            mine = subprocess.run([str(ours), *options, str(data)], capture_output=True, text=True).stdout
            theirs = subprocess.run(gnu + [str(data)], capture_output=True, text=True).stdout
            if mine != theirs:
                sys.exit(f"{label}: outputs differ: {mine!r} != {theirs!r}")
            t_ours = median_time([str(ours), *options, str(data)], args.runs)
            t_gnu = median_time(gnu + [str(data)], args.runs)
            rate = args.size_mib / t_ours
            print(f"{label:13} {args.size_mib} MiB: ours {t_ours * 1000:7.1f} ms ({rate:6.0f} MiB/s), "
                  f"{' '.join(gnu)} {t_gnu * 1000:7.1f} ms, ratio {t_ours / t_gnu:.2f}")


if __name__ == "__main__":
    main()
