#!/usr/bin/python3
"""The rerun table: an update cut by a power loss in its window (right after
its first erase, in the middle of its writes, and during its last directory
rewrite), the machine started again, and the update run a second time from
the same patch folder, once plainly and once with every FIS entry rewrite
failing, which forces its rollback. For each, what the flash boots after each
run and what each run reported. Run as root:

    bench/rerun_table.py [--patch 1|2] [--build DIR]

Exit status 1 when a second run leaves a flash that boots neither set, or
reports a success that does not boot the new images.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import PATCHES  # noqa: E402
from rerun import ROLLBACK_FAULTS, cut_points, rerun_after_cut  # noqa: E402


def said(report) -> str:
    """What the run's update log told, short: its last line and whether it
    kept the earlier copies."""
    kept = any(line.startswith("The raw copies of an earlier run are kept") for line in report.log)
    unrestored = any("could not be restored" in line for line in report.log)
    last = report.log[-1] if report.log else ""
    return ("kept the copies; " if kept else "") + ("not restored; " if unrestored else "") + last


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--patch", type=int, choices=(1, 2), action="append")
    parser.add_argument("--build", type=Path)
    args = parser.parse_args()
    started = time.monotonic()
    bad = 0
    print(f"{'patch':<5} {'cut':<30} {'second run':<11} {'1st':>4} {'boots':<7} {'2nd':>4} {'boots':<7} "
          "the second run's update log")
    for patch in args.patch or [1, 2]:
        images = PATCHES[patch][1]
        for cut, (n, keep) in cut_points(args.build, images).items():
            for second, faults in (("plain", ""), ("rolled back", ROLLBACK_FAULTS)):
                first, again = rerun_after_cut(n, keep, faults, args.build, images)
                sound = again.boots in ("old", "new") and (again.status != 0 or again.boots == "new")
                bad += not sound
                print(f"{patch:<5} {cut + f' ({n}' + (f', keep {keep})' if keep else ')'):<30} {second:<11} "
                      f"{first.status:>4} {first.boots:<7} {again.status:>4} {again.boots:<7} {said(again)}"
                      + ("" if sound else "  UNSOUND"), flush=True)
    print(f"{bad} unsound; {time.monotonic() - started:.0f} s")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
