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
update erases.  Then: each single fault with a read of its partition's
raw backup failing, and with one bit flipped in what that read returns; a
block that erases once and then wears out (at the first, middle and last
block of each partition the update erases, and the FIS directory's), alone
and with the rollback forced; each kind of rollback step failing twice in
a row; each FIS entry update failing with part of the new directory kept.
On patches 1 and 2 of the power-cut sweep and on the eMMC model, whose
patch writes vendor too; there the verdict reads the eMMC boot files with
the flash.  A failure may leave neither image set whole, but then it must
say so: the message that the flash could not be restored, the log naming
every partition that holds neither image, the raw copies kept.  A failure
that boots a whole set must say which (never that nothing could be
restored), and where the faults are ones the retries cover (a single fault
in the update, a step failing twice, a fault in a backup read) it must
boot the old images.  Exit status 1 when any cell is unsound.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import (COMPOUND_PATCHES, WRITTEN, backup_read_faults, fault_plans, journaled_run,  # noqa: E402
                         keeps_part, never_erases, rollback_faults, rule_hit, run_cell, twice_in_a_row, update_end,
                         update_faults, verdict, wears_out)

# The classes, in the order they run; those whose faults the retries cover
# must end booting the old images when they fail.
CLASSES = {"single fault": True, "update and rollback fault": True, "rollback step fails twice": True,
           "block never erases": False, "block wears out": False, "FIS update keeps part": True,
           "backup read fault": True}


def compound(patches: list[str], build) -> int:
    started = time.monotonic()
    cells = dict.fromkeys(CLASSES, 0)
    by_patch: dict[tuple[str, str], int] = {}
    unsound: dict[tuple[str, str], list[str]] = {}
    missed = 0
    print(f"{'patch':<5} {'update fault':<38} {'second fault':<34} {'exit':>4}  {'progress':<8} "
          f"{'boots':<7} {'eMMC':<5} verdict")

    def row(cell: str, patch: str, fault: str, second: str, run, note: str = "") -> None:
        said = verdict(run, recoverable=CLASSES[cell])
        cells[cell] += 1
        by_patch[cell, patch] = by_patch.get((cell, patch), 0) + 1
        line = (f"{patch:<5} {fault:<38} {second:<34} {run.status:>4}  {run.progress[:8]:<8} {run.boots:<7} "
                f"{run.emmc or '-':<5} {said}{note}")
        if said != "sound":
            unsound.setdefault((cell, patch), []).append(line)
        print(line, flush=True)

    def rolled_back(cell: str, patch: str, fault: str, plan: str, rule: str) -> None:
        nonlocal missed
        run = journaled_run(patch, plan + rule + "\n", build)
        first_rule = rule.splitlines()[0]
        hit, end = rule_hit(run.operations(), first_rule, run.erasesize), update_end(run, plan)
        # The same faults before it, so the same operation: a miss
        # means the cell tests something else than it says.
        miss = hit is None or end is None or hit.number <= end
        missed += miss
        row(cell, patch, fault, " + ".join(r.removeprefix("fail ") for r in rule.splitlines()), run,
            "   (the fault missed the rollback)" if miss else "")

    for patch in patches:
        clean = journaled_run(patch, "", build)
        if clean.status != 0 or clean.boots != "new":
            print(f"{patch:<5} the update without faults fails ({clean.status}, boots {clean.boots})")
            return 1
        faults = update_faults(clean)
        for fault, plan in faults.items():
            first = journaled_run(patch, plan, build)
            row("single fault", patch, fault, "-", first)
            for rule in rollback_faults(first, plan):
                rolled_back("update and rollback fault", patch, fault, plan, rule)
            for rule in twice_in_a_row(first, plan):
                rolled_back("rollback step fails twice", patch, fault, plan, rule)
        for fault, plan in never_erases(clean).items():
            row("block never erases", patch, fault, "-", journaled_run(patch, plan, build))
        for fault, second, plan in wears_out(clean, faults):
            row("block wears out", patch, fault, second, journaled_run(patch, plan, build))
        for fault, plan in keeps_part(clean).items():
            row("FIS update keeps part", patch, fault, "-", journaled_run(patch, plan, build))
        for fault, second, plan in backup_read_faults(clean, faults):
            row("backup read fault", patch, fault, second, journaled_run(patch, plan, build))
    seconds = time.monotonic() - started
    total = sum(cells.values())
    kinds = ", ".join(f"{n} {kind}" for kind, n in cells.items())
    count = sum(len(lines) for lines in unsound.values())
    print(f"\n{total} cells ({kinds}), {count} unsound, {missed} whose rollback fault missed the rollback; "
          f"{seconds:.0f} s ({seconds / max(total, 1):.1f} s a cell)")
    for (cell, patch), lines in unsound.items():
        print(f"\nunsound, {cell}, patch {patch} ({len(lines)} of {by_patch[cell, patch]} cells):\n" +
              "\n".join(lines))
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
