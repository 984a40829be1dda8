"""The timing harness the throughput benches share: a program against others
on the same work, in rounds whose order turns, reported as medians."""

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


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


def compare(contenders, rounds, devnull, batch=1):
    """Runs each contender `batch` times per round: the per-run median time of
    each, the medians of the per-round ratios of the first to the others, and
    the peak memory of each."""
    for argv in contenders:
        spawn_wait(argv, devnull)  # warm-up: the files in the page cache, the programs loaded
    times = [[] for _ in contenders]
    peaks = [0 for _ in contenders]
    for r in range(rounds):
        order = list(range(len(contenders)))
        order = order[r % len(order):] + order[:r % len(order)]
        if r % 2:
            order.reverse()
        for i in order:
            total = 0.0
            for _ in range(batch):
                elapsed, peak = spawn_wait(contenders[i], devnull)
                total += elapsed
                peaks[i] = max(peaks[i], peak)
            times[i].append(total / batch)
    medians = [statistics.median(t) for t in times]
    ratios = [statistics.median(a / b for a, b in zip(times[0], t)) for t in times[1:]]
    return medians, ratios, peaks


def parse(parser):
    """The bench's own options and those every throughput bench takes."""
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpus", default=None, help="cores to run on, e.g. 0,1 (default: all)")
    parser.add_argument("--fifo", action="store_true", help="run under SCHED_FIFO (needs root)")
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()
    if args.rounds < 7:
        sys.exit("--rounds: at least 7, or a median says little")
    return args


def start(args, program):
    """Pins this process (the children inherit it) and prints the conditions
    of the run."""
    if sanitized(program):
        print(f"warning: {program} is built with sanitizers; the ratio measures them too", file=sys.stderr)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    if args.fifo:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    print(f"cores {sorted(os.sched_getaffinity(0))}{', FIFO' if args.fifo else ''}, {args.rounds} rounds, "
          f"load {os.getloadavg()[0]:.2f}")
