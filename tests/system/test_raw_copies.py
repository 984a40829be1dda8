"""The raw copies of the flash partitions, the only way back after a failure
or a power cut: on disk before the flash changes, each held to a second read
of its partition, and kept by a second run that needs them."""

import re
import sys
from pathlib import Path

import pytest

from conftest import asan_options_under_ptrace

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
import raw_copies  # noqa: E402
import reliability  # noqa: E402
import rerun  # noqa: E402
from appliance import NEW_IMAGES, PATCH_DIR, appliance  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
BACKUP = PATCH_DIR + "/b@ckup"
# What the default patch writes: its kernel and ramdisk (vendor stays).
NEW_IMAGES_WRITTEN = {name: data for name, data in NEW_IMAGES.items() if name != "vendor"}
KEPT = "The raw copies of an earlier run are kept: the flash holds neither them nor the new images."

STRACE = ["/usr/bin/strace", "-f", "-qq", "-y", "-s", "64", "-e", "signal=none", "-o", "/tmp/flush.trace",
          "-e", "trace=ioctl,fsync,fdatasync,syncfs,sync,rename"]
LINE = re.compile(r"\s*\d+\s+(\w+)\((.*)")


def test_copies_and_their_record_reach_the_disk_before_the_flash_changes(make_sim):
    sim = make_sim(appliance())
    result = sim.run(["/usr/bin/env", f"ASAN_OPTIONS={asan_options_under_ptrace()}", *STRACE, UPDATER])
    assert result.status == 0, sim.syslog()
    calls = [(m.group(1), m.group(2)) for m in map(LINE.match, sim.read("/tmp/flush.trace").splitlines()) if m]
    # The first request that changes the flash or its bounds: anything but
    # reading the geometry or the lock state.
    first_change = next(i for i, (call, args) in enumerate(calls)
                        if call == "ioctl" and "</dev/mtd" in args and not re.search(r"MEMGETINFO|MEMISLOCKED", args))
    before = calls[:first_change]
    for name in ("RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", "FIS directory"):
        assert any(call == "fsync" and f"<{BACKUP}/mtd_{name}>" in args for call, args in before), name
    renamed = next(i for i, (call, args) in enumerate(before)
                   if call.startswith("rename") and args.rstrip(") =0").endswith(f'"{BACKUP}/record"'))
    assert any(call == "syncfs" and "</volume1" in args for call, args in before[renamed:]), before[renamed:]


# -- a second run after a power cut in the first one's window ------------------


@pytest.fixture(scope="module")
def cuts(build_dir):
    return rerun.cut_points(build_dir)


@pytest.mark.parametrize("cut", ["early", "middle", "last directory rewrite"])
@pytest.mark.parametrize("second, status, boots", [("plain", 0, "new"), ("rolled back", 20, "old")])
def test_a_second_run_after_a_cut_keeps_the_copies_it_needs(build_dir, cuts, cut, second, status, boots):
    n, keep = cuts[cut]
    first, again = rerun.rerun_after_cut(n, keep, rerun.ROLLBACK_FAULTS if second == "rolled back" else "",
                                         build_dir)
    # The cut leaves a flash that boots nothing and the copies whole.
    assert (first.boots, first.copies) == ("NEITHER", True), first
    assert (again.status, again.progress, again.boots) == (status, f"{'R' if status == 0 else 'P'}:{-status}:",
                                                           boots), again
    assert KEPT in again.log, again.log
    # A clean rollback to the first run's copies, told as one: no further line.
    assert again.log[-1] == ("Congratulations!! The update has been completed!!" if status == 0 else
                             "Failed to accomplish the update! (errno = 20)"), again.log
    assert not [line for line in again.log if "could not be restored" in line], again.log


@pytest.mark.parametrize("whole", ["old", "new"])
def test_a_second_run_on_a_whole_flash_takes_copies_of_it(build_dir, whole):
    # A cut before the first erase leaves the old set, one in staging the new
    # one: the second run's own copies are as good, and no kept line is
    # logged. On the new set it changes nothing on the flash.
    first, again = rerun.rerun_after_cut(1 if whole == "old" else None, 0, "", build_dir)
    assert (first.boots, first.copies) == (whole, True), first
    assert (again.status, again.boots) == (0, "new"), again
    assert KEPT not in again.log
    if whole == "new":
        # Only the bounds it reads the partitions through are set again.
        assert again.chip == first.chip
        assert again.operations - first.operations <= 2


def test_copies_that_differ_from_their_record_are_not_kept(make_sim, build_dir):
    cut, _ = rerun.cut_points(build_dir)["middle"]
    with quorsim.Sim(appliance(images=rerun.MATRIX_IMAGES, flash_faults=f"power-cut {cut}\n"), build_dir) as sim:
        sim.run([UPDATER])
        sim.flash.reboot()
        folder = Path(sim.host_path(BACKUP))
        assert raw_copies.whole_set(folder)
        copy = folder / "mtd_zImage"
        data = bytearray(copy.read_bytes())
        data[100] ^= 1
        copy.write_bytes(bytes(data))
        sim.run([UPDATER])
        assert any("[" + BACKUP + "/mtd_zImage] is not the copy its record names" in line for line in sim.syslog())
        assert not any(line.endswith(KEPT) for line in sim.syslog())


# -- a copy held to a second read of its partition ------------------------------

# Every write of the ramdisk fails three times: the update rolls back to the copies.
ROLLED_BACK = "".join(f"fail write mtd2 {k}\n" for k in (1, 2, 3))
FLIP = "flip read mtd1 {} at=100 bit=3\n"


@pytest.mark.parametrize("faults, status, boots, logged", [
    # dd's read of the kernel partition returns a flipped bit once: the copy
    # is taken again, and the rollback puts the true bytes back.
    (FLIP.format(1) + ROLLED_BACK, 20, "old", "differs from a second read of [/dev/mtd1]"),
    # The read the copy is held to flips: the copy was right, the next
    # attempt shows it.
    (FLIP.format(2) + ROLLED_BACK, 20, "old", "differs from a second read of [/dev/mtd1]"),
    # dd's read fails once.
    ("fail read mtd1 1\n" + ROLLED_BACK, 20, "old", "failed to execute cmd=[/bin/dd if=\"/dev/mtd1\""),
    # Every attempt reads other bytes than the one before: no copy to trust,
    # and nothing is written.
    (FLIP.format(1) + FLIP.format(3) + FLIP.format(5), 15, "old", "no true copy of [/dev/mtd1] in 3 attempts"),
], ids=["copy flipped once", "second read flipped once", "copy read fails once", "every copy differs"])
def test_a_copy_is_held_to_a_second_read_of_its_partition(make_sim, tmp_path, faults, status, boots, logged):
    sim = make_sim(appliance(flash_faults=faults))
    original = (sim.flash.state / "chip.img").read_bytes()
    result = sim.run([UPDATER])
    assert result.status == status, sim.syslog()
    assert sim.read("/tmp/update.progress").startswith(f"P:-{status}:")
    assert reliability.boots(sim, NEW_IMAGES_WRITTEN) == boots
    assert any(logged in line for line in sim.syslog()), sim.syslog()
    if status == 15:
        assert (sim.flash.state / "chip.img").read_bytes() == original
        # Copies without their record are no way back: the folder goes.
        assert not sim.exists(BACKUP)
