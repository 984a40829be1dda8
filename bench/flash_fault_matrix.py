#!/usr/bin/python3
"""The flash fault matrix: for each flash partition the update writes and each
fault the simulator can inject, one real update on the simulated appliance;
then its exit status, its progress record, and whether the flash boots the
NEW images (the update recovered by retrying), the OLD ones (it failed and
rolled back) or NEITHER (a defect).  Run as root:

    bench/flash_fault_matrix.py [--build DIR]

Exit status 1 when any cell is unsound: a success that does not boot the new
images, or a failure that leaves neither.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import WRITTEN, fault_plans, run_cell  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    args = parser.parse_args()
    unsound = 0
    print(f"{'partition':<10} {'fault':<22} {'exit':>4}  {'progress':<10} boots")
    for partition in WRITTEN:
        for fault, plan in fault_plans(partition).items():
            outcome = run_cell(plan, args.build)
            mark = "" if outcome.sound else "   <-- unsound"
            unsound += not outcome.sound
            print(f"{partition:<10} {fault:<22} {outcome.status:>4}  {outcome.progress:<10} {outcome.boots}{mark}",
                  flush=True)
    print(f"\n{unsound} unsound cell(s)")
    return 1 if unsound else 0


if __name__ == "__main__":
    sys.exit(main())
