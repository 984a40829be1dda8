#!/usr/bin/python3
"""The flash fault matrix: for each flash partition the update writes and each
fault the simulator can inject, one real update on the simulated appliance;
then its exit status, its progress record, and whether the flash boots the
NEW images (the update recovered by retrying), the OLD ones (it failed and
rolled back) or NEITHER (a defect).  Run as root:

    bench/flash_fault_matrix.py [--build DIR]

Exit status 1 when any cell is unsound: a success that does not boot the new
images, or a failure that leaves neither.

    bench/flash_fault_matrix.py --compound [--patch 1|2|emmc] [--build DIR]

The compound matrix: two faults in one update.  For each single fault of the
update (the faults above on each partition it writes, and a failing FIS
update) one run with the simulator's journal; when it rolls back, one more
run for each operation of its rollback with a fault that hits that
operation once.  And a block that never erases, at each erase block the
update erases.  On patches 1 and 2 of the power-cut sweep and on the eMMC
model, whose patch writes vendor too.  There a failure may leave neither
image set whole, but then it must say so: the message that the flash could
not be restored, the log naming every partition that holds neither image,
the raw copies kept.  Exit status 1 when any cell is unsound.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import (COMPOUND_PATCHES, WRITTEN, fault_plans, journaled_run, never_erases,  # noqa: E402
                         rollback_faults, rule_hit, run_cell, update_end, update_faults, verdict)


def compound(patches: list[str], build) -> int:
    started = time.monotonic()
    cells = {"single fault": 0, "update and rollback fault": 0, "block never erases": 0}
    unsound: list[str] = []
    missed = 0
    print(f"{'patch':<5} {'update fault':<38} {'rollback fault':<24} {'exit':>4}  {'progress':<8} "
          f"{'boots':<7} verdict")

    def row(cell: str, patch: str, fault: str, rollback: str, run, note: str = "") -> None:
        said = verdict(run)
        cells[cell] += 1
        line = (f"{patch:<5} {fault:<38} {rollback:<24} {run.status:>4}  {run.progress[:8]:<8} {run.boots:<7} "
                f"{said}{note}")
        if said != "sound":
            unsound.append(line)
        print(line, flush=True)

    for patch in patches:
        clean = journaled_run(patch, "", build)
        if clean.status != 0 or clean.boots != "new":
            print(f"{patch:<5} the update without faults fails ({clean.status}, boots {clean.boots})")
            return 1
        for fault, plan in update_faults(clean).items():
            first = journaled_run(patch, plan, build)
            row("single fault", patch, fault, "-", first)
            for rule in rollback_faults(first, plan):
                run = journaled_run(patch, plan + rule + "\n", build)
                hit, end = rule_hit(run.operations(), rule, run.erasesize), update_end(run, plan)
                # The same faults before it, so the same operation: a miss
                # means the cell tests something else than it says.
                miss = hit is None or end is None or hit.number <= end
                missed += miss
                row("update and rollback fault", patch, fault, rule.removeprefix("fail "), run,
                    "   (the fault missed the rollback)" if miss else "")
        for fault, plan in never_erases(clean).items():
            row("block never erases", patch, fault, "-", journaled_run(patch, plan, build))
    seconds = time.monotonic() - started
    total = sum(cells.values())
    kinds = ", ".join(f"{n} {kind}" for kind, n in cells.items())
    print(f"\n{total} cells ({kinds}), {len(unsound)} unsound, {missed} whose rollback fault missed the rollback; "
          f"{seconds:.0f} s ({seconds / max(total, 1):.1f} s a cell)")
    if unsound:
        print("\nunsound:\n" + "\n".join(unsound))
    return 1 if unsound else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    parser.add_argument("--compound", action="store_true", help="a fault in the update and one in its rollback")
    parser.add_argument("--patch", choices=list(COMPOUND_PATCHES), help="only this patch (with --compound)")
    args = parser.parse_args()
    if args.patch and not args.compound:
        parser.error("--patch goes with --compound")
    if args.compound:
        return compound([args.patch] if args.patch else list(COMPOUND_PATCHES), args.build)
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
