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
import rerun  # noqa: E402
from appliance import PATCH_DIR, appliance  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
BACKUP = PATCH_DIR + "/b@ckup"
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
