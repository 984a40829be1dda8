"""A sample of the flash fault matrix and of the power-cut sweep
(bench/flash_fault_matrix.py, bench/power_cut_sweep.py run them whole): real
update runs whose flash misbehaves, and what the flash boots afterwards."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from appliance import NEW_IMAGES, PATCH_DIR, appliance  # noqa: E402
from reliability import (EMMC_PATCH, NEW_KEPT_LOG, PATCHES, ROLLBACK_FAULTS, UNRESTORED_LOG,  # noqa: E402
                         UNRESTORED_MESSAGE, JournalLine, Run,
                         block_never_erases, boots, count_operations, fault_plans, holdings, journaled_run, planned,
                         record, rollback_start, rule_hit, run_cell, run_cut, update_end, verdict)


@pytest.mark.parametrize("partition, fault, status, boots", [
    ("zImage", "bit flip after write", 0, "new"),
    ("rd.gz", "write fails always", 20, "old"),
    ("zImage", "FIS update fails", 20, "old"),
    ("rd.gz", "resize fails", 20, "old"),
])
def test_fault_matrix_sample(build_dir, partition, fault, status, boots):
    outcome = run_cell(fault_plans(partition)[fault], build_dir)
    assert (outcome.status, outcome.boots) == (status, boots), outcome
    assert outcome.progress.startswith("R:0:" if status == 0 else f"P:-{status}:")


def test_power_cut_before_the_first_erase_and_after_the_last_operation(build_dir):
    total, journal = count_operations(build_dir)
    assert len(journal) == total
    assert run_cut(0, build_dir).boots == "old"
    after_all = run_cut(total, build_dir)
    assert (after_all.status, after_all.boots) == (0, "new")


@pytest.mark.parametrize("patch, untouched", [(3, {"mtd1"}), (4, {"mtd0", "mtd1", "mtd2", "mtd5"})],
                         ids=["kernel unchanged", "installed images again"])
def test_partitions_that_hold_their_images_see_no_operation(build_dir, patch, untouched):
    recording = record(build_dir, PATCHES[patch][1])
    assert not [op for op in recording.operations() if op.file in untouched]
    if patch == 4:
        assert recording.total == 0
        assert run_cut(0, build_dir, PATCHES[patch][1]).boots == "new"


def test_rollback_boots_the_old_images_while_it_erases_what_lies_beyond_them(build_dir):
    # The kernel grew and was written; every write of the ramdisk fails. The
    # rollback puts the old images and entries back, then erases the blocks
    # the new kernel took beyond the old one: a cut during that erase, or
    # after it, boots the old images.
    images = PATCHES[1][1]
    recording = record(build_dir, images, ROLLBACK_FAULTS, status=20)
    rollback = [op for op in recording.operations() if op.number >= rollback_start(recording)]
    assert rollback[-1].kind == "erase" and rollback[-1].file == "mtd1", rollback
    for cut in (rollback[-1].cut_point, recording.total):
        outcome = run_cut(cut, build_dir, images, ROLLBACK_FAULTS)
        assert (outcome.status, outcome.boots) == (20, "old"), (cut, outcome)


# The sweep's window patches: the images and whether the appliance is the eMMC model.
WINDOW_PATCHES = {"kernel grows": (PATCHES[1][1], False), "kernel unchanged": (PATCHES[3][1], False),
                  "eMMC, vendor too": (EMMC_PATCH[1], True)}


@pytest.mark.parametrize("patch", list(WINDOW_PATCHES))
def test_window_of_the_flash_program_is_where_a_cut_boots_neither(build_dir, patch):
    # quor-plan computes the window from the update's flash program: the cuts
    # at its edges and inside it boot what it says, and the journal's time
    # between those edges, counted as the sweep counts it, is its window. It
    # closes with the last directory rewrite, which a cut tears: one entry
    # back (keep=256) boots nothing. On the eMMC model vendor is written
    # after the boot images, just before that rewrite.
    images, emmc = WINDOW_PATCHES[patch]
    time = planned(build_dir, images, emmc)["time"]
    first, last = time["window_ops"]
    assert 0 < first <= last
    recording = record(build_dir, images, emmc=emmc)
    assert last == max(op.number for op in recording.operations() if op.kind == "fis-update")
    cuts = {(first - 1, 0): "old", (last - 1, 256): "NEITHER", (last, 0): "new"}
    for cut in {first, (first + last) // 2, last - 2, last - 1}:
        if first <= cut < last:
            cuts[(cut, 0)] = "NEITHER"
    for (cut, keep), boots in sorted(cuts.items()):
        assert run_cut(cut, build_dir, images, keep=keep, emmc=emmc).boots == boots, (cut, keep)

    def neither(n):
        return first <= n < last

    window = sum(line.ns for line in recording.journal
                 if neither(line.cut_point) or (line.kind != "read" and neither(line.number)))
    assert abs(window - time["window_ns"]) <= 1000


def test_vendor_counts_when_the_patch_writes_it(make_sim):
    # The eMMC model's patch carries vendor, so the flash is only whole when
    # vendor is too: garbage programmed over it leaves neither set whole.
    sim = make_sim(appliance(emmc=True))
    assert sim.run([PATCH_DIR + "/updater"]).status == 0, sim.syslog()
    assert boots(sim, NEW_IMAGES) == "new"
    with open(sim.flash.device(3), "r+b") as vendor:
        vendor.write(b"\0" * 16)
    assert holdings(sim, NEW_IMAGES) == {"RedBoot": {"new", "old"}, "zImage": {"new"}, "rd.gz": {"new"},
                                         "vendor": set()}
    assert boots(sim, NEW_IMAGES) == "NEITHER"


# Every write of the ramdisk fails; the kernel's first block beyond its old
# image erases for the update and never again: neither set can be made whole.
NOTHING_WHOLE = ("".join(f"fail write mtd2 {k}\n" for k in range(1, 65)) +
                 "".join(f"fail erase block:5 {k}\n" for k in range(2, 65)))


# The kernel's first block erases for the update and never again, and every
# write of the ramdisk fails: the rollback cannot erase the kernel, whose
# new image stays, so the new set is written again and boots.
WEARS_OUT = ROLLBACK_FAULTS + "".join(f"fail erase block:4 {k}\n" for k in range(2, 65))


@pytest.mark.parametrize("patch, update_fault, rollback_fault, expected", [
    ("1", ROLLBACK_FAULTS, "fail write mtd2 4", "old"),
    ("1", ROLLBACK_FAULTS, "fail write mtd2 4\nfail write mtd2 5", "old"),
    ("1", ROLLBACK_FAULTS, "fail fis-update mtd5 2", "old"),
    ("1", ROLLBACK_FAULTS, "fail resize mtd2 2", "old"),
    ("1", block_never_erases(4), None, "old"),
    ("2", block_never_erases(4), None, "old"),
    ("2", block_never_erases(44), None, "old"),
    ("2", "fail fis-update mtd5 1 keep=256\n", None, "old"),
    ("2", WEARS_OUT, None, "new"),
    ("1", NOTHING_WHOLE, None, "NEITHER"),
], ids=["rollback write", "rollback write twice", "rollback FIS update", "rollback resize",
        "kernel block never erases", "patch 2 kernel block never erases", "patch 2 ramdisk block never erases",
        "torn directory keeps its first entry", "kernel block wears out", "nothing can be made whole"])
def test_two_faults_leave_a_flash_that_boots_or_a_failure_that_says_it_cannot(build_dir, patch, update_fault,
                                                                            rollback_fault, expected):
    # The ramdisk refuses every write of the update, and one more fault hits
    # the rollback once, or its step twice (a third attempt restores it); or
    # a block that the update erases never erases, or wears out; or a
    # directory rewrite fails with only its first entry back. Either the
    # flash boots a whole image set and the run says which, or the run fails
    # saying the flash could not be restored and naming what holds neither
    # image.
    run = journaled_run(patch, update_fault + (f"{rollback_fault}\n" if rollback_fault else ""), build_dir)
    if rollback_fault:
        assert rule_hit(run.operations(), rollback_fault, run.erasesize).number > update_end(run, update_fault)
    assert (run.status, run.boots) == (20, expected), (run.progress, run.held)
    assert verdict(run) == "sound", (run.progress, run.held)


def said(**changes) -> Run:
    """A failed run that left neither image set whole in rd.gz and said so."""
    told = {"status": 20, "progress": "P:-20:", "message": UNRESTORED_MESSAGE + "\n",
            "log": f"2026/12/14 10:00:00\t{UNRESTORED_LOG}\n2026/12/14 10:00:00\t[rd.gz] holds neither the old "
                   "nor the new image\n",
            "held": {"RedBoot": {"new", "old"}, "zImage": {"old"}, "rd.gz": set()}, "boots": "NEITHER",
            "backup": True, "journal": [JournalLine(n, "write", f"mtd{n}", 0, 16384, 0) for n in (1, 2)],
            "erasesize": 65536}
    return Run(**{**told, **changes})


KEPT = f"2026/12/14 10:00:00\t{NEW_KEPT_LOG}\n"
EMMC_MESSAGE = 'extramsg="The eMMC boot partition could not be restored: it holds the new kernel."\n'


@pytest.mark.parametrize("run, recoverable, sound", [
    (said(), False, True),
    (said(boots="old", message="", log=""), False, True),
    (said(status=0, progress="R:0:", message="", log=""), False, False),
    (said(status=0, progress="R:0:", boots="old", held={"zImage": {"old"}}), False, False),
    (said(message='extramsg="The flash could not be restored."\n'), False, False),
    (said(held={"zImage": set(), "rd.gz": set()}), False, False),
    (said(held={"RedBoot": set(), "zImage": {"old"}, "rd.gz": set()}), False, True),
    (said(backup=False), False, False),
    (said(progress="P:-1:"), False, False),
    # The report must match what boots.
    (said(boots="new"), False, False),
    (said(boots="new", message="", log=KEPT), False, True),
    (said(boots="old", message="", log=KEPT), False, False),
    (said(boots="new", message="", log=""), False, False),
    (said(boots="new", message="", log=KEPT), True, False),
    (said(boots="old", message="", log=""), True, True),
    # eMMC models: the boot files must hold the set the flash holds, or a message say what they hold.
    (said(boots="old", message="", log="", emmc="old"), False, True),
    (said(boots="old", message="", log="", emmc="mixed"), False, False),
    (said(boots="old", message=EMMC_MESSAGE, log="", emmc="mixed"), False, True),
    (said(boots="new", message="", log=KEPT, emmc="old"), False, False),
    (said(boots="new", message="", log=KEPT, emmc="new"), False, True),
    (said(status=0, progress="R:0:", boots="new", message="", log="", emmc="old"), False, False),
], ids=["neither, said so", "failure, old boots", "success, neither", "success, old", "other message",
        "log misses a partition", "an entry lost where nothing was written", "raw copies removed",
        "other failure number", "new boots, says nothing restored", "new boots, says so", "old boots, says new",
        "new boots, says nothing", "recoverable, new kept", "recoverable, old", "eMMC old too",
        "eMMC mixed, unsaid", "eMMC mixed, said", "new kept, eMMC old", "new kept, eMMC new", "success, eMMC old"])
def test_verdict_of_a_compound_cell(run, recoverable, sound):
    assert (verdict(run, recoverable) == "sound") == sound, verdict(run, recoverable)
