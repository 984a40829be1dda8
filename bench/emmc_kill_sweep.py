#!/usr/bin/python3
"""The kill sweep over a whole eMMC install: for each write or rename that
reaches a file of the boot partition (zImage, rd.bin, vendor, checksum.quor,
or the temporary copy beside one), an update on the simulated eMMC appliance
is held there by strace's fault injection and killed, with everything it
started, before the call runs.  Then each file the update changes must hold
its old content or its new one entirely; the partition's checksum file must
not be new while an image is not.  Prints one line per kill point and a
summary.  Run as root:

    bench/emmc_kill_sweep.py [--build DIR] [--restore]

--restore sweeps a run whose flash write fails: after the eMMC install comes
the rollback, which restores the boot partition, and its calls are swept
too.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from emmc_kill import plan, run_kill, sweep_points  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    parser.add_argument("--restore", action="store_true", help="sweep a failing run, restore included")
    args = parser.parse_args()

    run_plan = plan(args.build, args.restore)
    points = sweep_points(run_plan)
    print(f"the traced run ended with {run_plan.status}; {len(points)} kill points on the boot partition:")
    print("  " + ", ".join(f"{name} {syscall} x{count}" for name, syscall, count in run_plan.points))
    print(f"{'file':<14} {'call':<16} {'n':>3}  {'killed':<6} {'torn':<24} {'checksum ahead':<14} leftovers")
    torn = ahead = missed = 0
    for name, syscall, n in points:
        outcome = run_kill(name, syscall, n, run_plan, args.build, args.restore)
        torn += bool(outcome.torn)
        ahead += outcome.checksum_ahead
        missed += not outcome.killed
        print(f"{name:<14} {syscall:<16} {n:>3}  {'yes' if outcome.killed else 'NO':<6} "
              f"{' '.join(outcome.torn) or '-':<24} {'YES' if outcome.checksum_ahead else '-':<14} "
              f"{' '.join(outcome.leftovers) or '-'}", flush=True)
    print(f"\n{len(points)} kill points: {torn} left a truncated or mixed file, {ahead} a checksum file "
          f"ahead of its images; {missed} not reached")
    return 0 if torn == ahead == missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
