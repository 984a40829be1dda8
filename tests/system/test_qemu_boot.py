"""The saved qemu-armel machine powered on through U-Boot (sim/boot.py): what
boots before an update, after a whole one, after a failed one and after a
power cut at a flash operation or at a file-system flush, and that the
simulator's boot check says the same of the chip; and the recovery boot
(sim/recover.py) that brings a machine cut in its window to the new system.
Skipped without qemu-system-arm, U-Boot, the armel build or the guest."""

import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import boot  # noqa: E402
import qemu  # noqa: E402
import quorsim  # noqa: E402
from appliance import NAMED, PATCH_DIR, appliance  # noqa: E402
from reliability import ROLLBACK_FAULTS  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
SIM = Path(__file__).resolve().parents[2] / "sim" / "quor-sim"


@pytest.fixture(scope="module")
def machine(build_dir):
    """The armel build and the boot fixture's images, once."""
    if not shutil.which("qemu-system-arm") or not boot.U_BOOT.is_file() or not shutil.which("mkimage"):
        pytest.skip("qemu-system-arm, u-boot-qemu or u-boot-tools is missing (scripts/install-deps)")
    armel = qemu.default_armel_build()
    if not (armel / "bin" / "updater").is_file():
        pytest.skip(f"no armel build in {armel} (scripts/cross-test armel, or set QUOR_CROSS_BUILD_DIR)")
    return armel, boot.boot_images(armel_build=armel)


@pytest.fixture(scope="module")
def operations(build_dir, machine):
    """Of the default patch on the boot fixture, as the flash simulator
    numbers them: every counted flash operation ("N KIND FILE ..."), and
    the write numbers of a plan that fails the ramdisk's first three writes."""
    with quorsim.Sim(appliance(**NAMED["appliance-qemu-boot"]), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(None, journal=True)
        assert sim.run([UPDATER]).status == 0
        counted = [line for line in sim.flash.journal() if line.split()[1] != "read"]
    with quorsim.Sim(appliance(**NAMED["appliance-qemu-boot"]), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(ROLLBACK_FAULTS, journal=True)
        assert sim.run([UPDATER]).status != 0
        writes = [line.split()[2] for line in sim.flash.journal() if line.split()[1] == "write"]
    failing = [k for k, file in enumerate(writes, 1) if file == "mtd2"][:3]
    return counted, failing


def simulator_says(sim, images, scratch: Path) -> str:
    """old or new when the boot check finds every boot image of that side
    whole, else nothing."""
    for side in ("old", "new"):
        compare = {}
        for name in ("zImage", "rd.gz"):
            compare[name] = scratch / f"{side}-{name}"
            compare[name].write_bytes(images[side][name])
        if sim.flash.boot_check(compare).returncode == 0:
            return side
    return "nothing"


# (case, what runs on the machine before the boot, the boot's line, the boot check)
CASES = [
    ("before an update", "true", "booted: kernel=old ramdisk=old payload=none", "old"),
    ("a whole update", "update", "booted: kernel=new ramdisk=new payload=staged", "new"),
    ("a whole update cut as it exits", "update cut-on-exit", "booted: kernel=new ramdisk=new payload=staged", "new"),
    ("a failing ramdisk write, rolled back", "update failing", "booted: kernel=old ramdisk=old payload=none", "old"),
    # The flash is new, the payload not yet staged: the new system without it.
    ("a cut after the last flash operation", "update cut-last", "booted: kernel=new ramdisk=new payload=none",
     "new"),
    # Before the flash the update flushes each of the six raw copies, their
    # record and then the volume (flushes 1 to 8). After the flash it flushes
    # the system partition's file system (the migration backup), the
    # volume's checksum file before it replaces the old one, and then the
    # volume, which holds the staged payload and its checksum line from then
    # on: the eleventh flush.
    ("a cut right after the volume's flush", "update cut-staged", "booted: kernel=new ramdisk=new payload=staged",
     "new"),
]


@pytest.mark.parametrize("case, run, line, checked", CASES, ids=[c[0] for c in CASES])
def test_what_u_boot_boots_from_the_saved_machine(build_dir, machine, operations, tmp_path, case, run, line,
                                                   checked):
    armel, images = machine
    counted, failing = operations
    fixture = appliance(**NAMED["appliance-qemu-boot"])
    options = {}
    if "failing" in run:
        fixture = appliance(**NAMED["appliance-qemu-boot"],
                            flash_faults="".join(f"fail write any {k}\n" for k in failing))
    if "cut-on-exit" in run:
        options["cut_on_exit"] = True
    if "cut-last" in run:
        options["cut_after"] = len(counted)
    if "cut-staged" in run:
        options["cut_after_sync"] = 11
    state = tmp_path / "state"
    with qemu.QemuSim(fixture, build_dir, armel_build=armel, state=state, **options) as sim:
        result = sim.run([UPDATER] if run.startswith("update") else [run])
        expected_status = {"update failing": 20, "update cut-last": qemu.CUT_STATUS,
                           "update cut-staged": qemu.CUT_STATUS}.get(run, 0)
        assert result.status == expected_status, result.stdout
        simulated = simulator_says(sim, images, tmp_path)
    booted = boot.boot(state)
    assert any(text.startswith("U-Boot 2") for text in booted.console)
    assert (booted.line, simulated) == (line, checked), "\n".join(booted.console[-30:])


def rename_kernel_entry(chip: bytearray) -> None:
    at = chip.index(b"zImage\0", len(chip) - (256 << 10))
    chip[at:at + 6] = b"kernel"


def drop_directory_entry(chip: bytearray) -> None:
    """The directory's own entry and everything after it erased, as a
    rewrite torn after the first entries leaves it."""
    at = chip.index(b"FIS directory\0", len(chip) - (256 << 10))
    chip[at:len(chip)] = b"\xff" * (len(chip) - at)


def tear_ramdisk_tail(chip: bytearray) -> None:
    """The last 16 KiB of rd.gz's data erased, as a cut while its last
    block is written leaves them; the start, with /init, stays whole."""
    at = chip.index(b"rd.gz\0", len(chip) - (256 << 10))
    base, length = struct.unpack_from("<I", chip, at + 16)[0], struct.unpack_from("<I", chip, at + 32)[0]
    chip[base + length - (16 << 10):base + length] = b"\xff" * (16 << 10)


@pytest.mark.parametrize("change, line", [
    (rename_kernel_entry, "booted: nothing (no zImage in the FIS directory)"),
    (drop_directory_entry, "booted: nothing (the FIS directory lost its own entry: the kernel would make no "
                           "partitions)"),
    (tear_ramdisk_tail, "booted: nothing (the ramdisk is torn: Initramfs unpacking failed: "),
], ids=["no kernel entry", "no directory entry", "torn ramdisk"])
def test_a_chip_that_cannot_boot_boots_nothing_and_says_why(build_dir, machine, tmp_path, change, line):
    """quor-sim boot prints the console, then the reason, and exits 1, at
    once rather than at the time limit."""
    armel, _ = machine
    state = tmp_path / "state"
    with qemu.QemuSim(appliance(**NAMED["appliance-qemu-boot"]), build_dir, armel_build=armel, state=state) as sim:
        assert sim.run(["true"]).status == 0
    chip = bytearray((state / "flash.img").read_bytes())
    change(chip)
    (state / "flash.img").write_bytes(chip)
    done = subprocess.run([str(SIM), "boot", "--state", str(state), "--timeout", "30"], capture_output=True,
                          text=True, timeout=60)
    lines = done.stdout.splitlines()
    assert (done.returncode, lines[-1][:len(line)]) == (1, line), done.stdout
    assert any(text.startswith("U-Boot 2") for text in lines)


def test_boot_refuses_a_folder_without_a_saved_guest(tmp_path):
    done = subprocess.run([str(SIM), "boot", "--state", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 125
    assert "holds no saved qemu-armel machine" in done.stderr


def test_a_cut_in_the_window_boots_nothing_until_the_recovery_runs_the_update_again(build_dir, machine, operations,
                                                                                     tmp_path):
    armel, _ = machine
    counted, _ = operations
    # The kernel's partition erased and its first chunk written: neither image set is whole.
    cut = next(int(line.split()[0]) for line in counted if line.split()[1:3] == ["write", "mtd1"])
    state = tmp_path / "state"
    with qemu.QemuSim(appliance(**NAMED["appliance-qemu-boot"]), build_dir, armel_build=armel, state=state,
                      cut_after=cut) as sim:
        assert sim.run([UPDATER]).status == qemu.CUT_STATUS
    assert not boot.boot(state, timeout=20).booted
    done = subprocess.run([str(SIM), "recover", "--state", str(state), "--build", str(build_dir),
                           "--armel-build", str(armel)], capture_output=True, text=True, timeout=300)
    lines = done.stdout.splitlines()
    assert (done.returncode, lines[-1]) == (0, "recovered: updater exit 0, progress R:0:"), done.stdout + done.stderr
    assert f"quor-recovery: running {UPDATER}" in lines
    assert boot.boot(state).line == "booted: kernel=new ramdisk=new payload=staged"


def test_recover_says_so_when_no_update_was_started(build_dir, machine, tmp_path):
    armel, _ = machine
    state = tmp_path / "state"
    with qemu.QemuSim(appliance(**NAMED["appliance-qemu-boot"]), build_dir, armel_build=armel, state=state) as sim:
        assert sim.run(["true"]).status == 0
    done = subprocess.run([str(SIM), "recover", "--state", str(state)], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (1, "recovered: nothing (no update was started on this machine)\n")
    done = subprocess.run([str(SIM), "recover", "--state", str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 125 and "holds no saved qemu-armel machine" in done.stderr
