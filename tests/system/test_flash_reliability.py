"""A sample of the flash fault matrix and of the power-cut sweep
(bench/flash_fault_matrix.py, bench/power_cut_sweep.py run them whole): real
update runs whose flash misbehaves, and what the flash boots afterwards."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from appliance import NEW_IMAGES, PATCH_DIR, appliance  # noqa: E402
from reliability import (EMMC_PATCH, PATCHES, ROLLBACK_FAULTS, boots, count_operations, fault_plans,  # noqa: E402
                         holdings, planned, record, rollback_start, run_cell, run_cut)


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
