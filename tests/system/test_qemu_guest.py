"""The armel updater in the qemu-armel guest (sim/qemu.py): the real kernel's
flash, disks and RAID1, checked after a reboot (a second start on the same
machine state) by what that kernel reads.  Skipped when qemu-system-arm,
the armel build or a guest kernel with disks is not there."""

import hashlib
import lzma
import re
import shutil
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import machine  # noqa: E402
import qemu  # noqa: E402
import quorsim  # noqa: E402
import raw_copies  # noqa: E402
from appliance import NAMED, NEW_IMAGES, PATCH_DIR, appliance, payload  # noqa: E402
from reliability import (MATRIX_IMAGES, ROLLBACK_FAULTS, boots, kernel_boots, qemu_fixture,  # noqa: E402
                         reboot_script, run_cut_bubblewrap, run_cut_guest)
from simerror import SimError  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
PROGRESS = "/tmp/update.progress"


@pytest.fixture(scope="session")
def guest(build_dir, tmp_path_factory):
    """The armel build, once the guest has shown that its kernel has disks."""
    if not shutil.which("qemu-system-arm"):
        pytest.skip("qemu-system-arm is not installed (tests/kernel/install-packages run)")
    armel = qemu.default_armel_build()
    if not (armel / "bin" / "updater").is_file():
        pytest.skip(f"no armel build in {armel} (scripts/cross-test armel, or set QUOR_CROSS_BUILD_DIR)")
    probe = {"loop_devices": {"/dev/sda4": {"size": "8M", "fs": "ext4"}}}
    try:
        with qemu.QemuSim(probe, build_dir, armel_build=armel) as sim:
            sim.run(["true"])
    except SimError as e:
        if "no disk" in str(e):
            pytest.skip(f"the guest kernel in {qemu.default_kernel_dir()} has no virtio-scsi disks")
        raise
    return armel


def start(build_dir, armel, fixture, state, **options):
    return qemu.QemuSim(fixture, build_dir, armel_build=armel, state=state, **options)


def fis_sizes(sim):
    return {entry["name"]: entry["size"] for entry in sim.flash.inspect()["fis"]}


def proc_mtd(output):
    """{name: size} of the partitions /proc/mtd lists."""
    return {m.group(2): int(m.group(1), 16)
            for m in re.finditer(r'^mtd\d+: ([0-9a-f]+) [0-9a-f]+ "(.*)"$', output, re.M)}


EMMC_CHECK = "mkdir -p /mnt/boot && mount -o ro /dev/sda4 /mnt/boot && md5sum /mnt/boot/zImage /mnt/boot/rd.bin"


@pytest.mark.parametrize("case, fixture_args, images", [
    ("appliance-qemu", NAMED["appliance-qemu"], NEW_IMAGES),
    ("appliance-qemu-emmc", NAMED["appliance-qemu-emmc"], NEW_IMAGES),
    ("the grown kernel moves the ramdisk", {"qemu_chip": True, "images": MATRIX_IMAGES}, MATRIX_IMAGES),
])
def test_whole_update_and_the_kernel_after_a_reboot(guest, build_dir, tmp_path, case, fixture_args, images):
    state = tmp_path / "state"
    with start(build_dir, guest, appliance(**fixture_args), state, show=[PROGRESS]) as sim:
        result = sim.run([UPDATER])
        assert result.status == 0, (result.stdout, sim.syslog())
        assert sim.read(PROGRESS).startswith("R:0:")
        # A whole update prints nothing: no usage text of a tool it runs
        # (umount -R), no record counts of its copies.
        assert result.stdout == ""
    emmc = fixture_args.get("emmc")
    script = reboot_script(images) + ("\n" + EMMC_CHECK if emmc else "")
    with start(build_dir, guest, appliance(**fixture_args), state) as sim:
        after = sim.run(["/bin/sh", "-c", script])
        assert after.status == 0, after.stdout
        # The kernel made its partitions from the new FIS directory.
        listed = proc_mtd(after.stdout)
        assert listed == fis_sizes(sim), after.stdout
        assert kernel_boots(after.stdout, images) == "new", after.stdout
    if emmc:
        for name in ("zImage", "rd.bin"):
            assert f"{hashlib.md5(images[name]).hexdigest()}  /mnt/boot/{name}" in after.stdout
    if images is MATRIX_IMAGES:
        assert listed["zImage"] == 11 * (256 << 10)


def test_cut_on_exit_leaves_the_staged_payload_and_its_checksum_line_whole(guest, build_dir, tmp_path):
    """The updater flushes before it reports success: a power cut the moment
    it exits loses nothing of what it staged."""
    state = tmp_path / "state"
    fixture = appliance(**NAMED["appliance-qemu"])
    with start(build_dir, guest, fixture, state, cut_on_exit=True) as sim:
        assert sim.run([UPDATER]).status == 0, sim.syslog()
    with start(build_dir, guest, fixture, state, show=["/volume1/checksum.quor"]) as sim:
        after = sim.run(["/bin/sh", "-c", "md5sum /volume1/QuorUpgrade.tar && cksum /volume1/QuorUpgrade.tar"])
        lines = sim.read("/volume1/checksum.quor").splitlines()
    tar = lzma.decompress(payload())
    assert f"{hashlib.md5(tar).hexdigest()}  /volume1/QuorUpgrade.tar" in after.stdout
    crc, size = after.stdout.splitlines()[-1].split()[:2]
    assert f"{crc} {size} QuorUpgrade.tar" in [" ".join(line.split()[:3]) for line in lines], lines


# Cut points of the grown-kernel patch (188 flash operations on this chip)
# and what each must boot: after the resizes and unlocks, before the first
# erase of an image (old); in the middle of the kernel's writing (neither);
# after the last FIS update (new).
CUT_SAMPLE = [(4, "old"), (100, "NEITHER"), (188, "new")]


@pytest.mark.parametrize("n, expected", CUT_SAMPLE)
def test_power_cut_in_the_guest_boots_as_on_the_simulated_chip(guest, build_dir, n, expected):
    simulated = run_cut_bubblewrap(n, build_dir)
    real = run_cut_guest(n, build_dir, guest)
    assert real.status == qemu.CUT_STATUS
    assert (simulated.boots, real.boots, real.kernel_boots) == (expected, expected, expected)


def test_a_cut_right_after_the_first_erase_keeps_every_raw_copy_and_its_record(guest, build_dir, tmp_path):
    """The raw copies are the way back after such a cut: each must be on the
    volume's disk, whole, before the first erase, not in a page cache that
    the cut takes."""
    state = tmp_path / "state"
    partitions = "/dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5"
    with start(build_dir, guest, qemu_fixture(), state, cut_after=5) as sim:
        before = sim.run(["/bin/sh", "-c", f"cksum {partitions}; exec {UPDATER}"])
        # Operations 1 to 4 set the bounds and unlock; 5 is the kernel's first erase.
        assert before.status == qemu.CUT_STATUS
    with start(build_dir, guest, qemu_fixture(), state) as sim:
        after = sim.run(["/bin/sh", "-c", f"cd {PATCH_DIR}/b@ckup && cksum mtd_* && cat record"])
        assert after.status == 0, after.stdout
    sums = {name: crc_size for crc_size, name in re.findall(r"^(\d+ \d+) (.+)$", before.stdout + "\n" + after.stdout,
                                                              re.M)}
    names = {f"/dev/mtd{i}": name for i, name in enumerate(["RedBoot", "zImage", "rd.gz", "vendor"])}
    record = raw_copies.parse_record(after.stdout[after.stdout.index("raw copies 1"):])
    assert record is not None, after.stdout
    for name, size, crc in record["copies"]:
        assert sums.get(f"mtd_{name}") == f"{crc} {size}", (name, after.stdout)
    copies = {name: (crc, size) for name, size, crc in record["copies"]}
    for device, name in names.items():
        assert sums[device] == "%d %d" % copies[name], (device, before.stdout)


def flash_only():
    return {"flash": appliance(qemu_chip=True)["flash"]}


@pytest.mark.parametrize("command, cut_after, status", [
    ("poweroff -f", 5, None),
    ("echo 'mtd: power cut after flash operation 4'; poweroff -f", 5, None),
    # One byte of ones programs nothing, but the write is a flash operation.
    (r"printf '\377' >/dev/mtd4; echo survived", 1, qemu.CUT_STATUS),
], ids=["no flash operation", "another operation's cut", "the requested cut"])
def test_only_the_kernels_cut_at_the_requested_operation_counts_as_a_cut(guest, build_dir, command, cut_after,
                                                                          status):
    with qemu.QemuSim(flash_only(), build_dir, armel_build=guest, cut_after=cut_after) as sim:
        if status is None:
            with pytest.raises(SimError, match="the guest stopped before the command ended"):
                sim.run(["/bin/sh", "-c", command])
        else:
            result = sim.run(["/bin/sh", "-c", command])
            assert result.status == status
            assert "survived" not in result.stdout


def test_a_silent_guest_ends_at_its_timeout(guest, build_dir):
    def outlived(signum, frame):
        raise AssertionError("the run went on long after its timeout")

    with qemu.QemuSim({}, build_dir, armel_build=guest) as sim:
        previous = signal.signal(signal.SIGALRM, outlived)
        signal.alarm(120)
        try:
            with pytest.raises(SimError, match=r"the guest did not end within 5 s"):
                sim.run(["sleep", "100000"], timeout=5)
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)


# The ramdisk's third write fails, and so does the first write of each of
# its two further attempts (erased again before each): the update gives up
# after the kernel has been written and has its new entry.
RAMDISK_WRITES_FAIL = "fail write any 8\nfail write any 9\nfail write any 10\n"


def status_and_progress(result, sim):
    letter, number = sim.read(PROGRESS).split(":")[:2]
    return result.status, letter, int(number)


def test_failing_write_rolls_back_as_on_the_simulated_chip_and_boots_the_old_after_a_reboot(
        guest, build_dir, tmp_path):
    fixture = appliance(**NAMED["appliance-qemu"], flash_faults=RAMDISK_WRITES_FAIL)
    with quorsim.Sim(fixture, build_dir) as sim:
        simulated = status_and_progress(sim.run([UPDATER]), sim)
        sim.flash.reboot()
        assert boots(sim, NEW_IMAGES) == "old"
    assert simulated == (20, "P", -20)
    state = tmp_path / "state"
    with start(build_dir, guest, fixture, state, show=[PROGRESS]) as sim:
        assert status_and_progress(sim.run([UPDATER]), sim) == simulated, sim.syslog()
        assert any(line.endswith("write file [/dev/mtd2] error: (5) Input/output error.") for line in sim.syslog())
    with start(build_dir, guest, appliance(**NAMED["appliance-qemu"]), state) as sim:
        after = sim.run(["/bin/sh", "-c", reboot_script(NEW_IMAGES)])
        assert after.status == 0, after.stdout
        assert proc_mtd(after.stdout) == fis_sizes(sim), after.stdout
        assert kernel_boots(after.stdout, NEW_IMAGES) == "old", after.stdout


@pytest.fixture(scope="module")
def ramdisk_and_rollback_writes(build_dir):
    """Of the grown-kernel patch on this chip, with every write of the
    ramdisk failing: the numbers ("fail write any K") of the update's three
    failing ramdisk writes, and of the rollback's writes after them."""
    with quorsim.Sim(qemu_fixture(MATRIX_IMAGES), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(ROLLBACK_FAULTS, journal=True)
        assert sim.run([UPDATER]).status != 0
        writes = [line.split()[2] for line in sim.flash.journal() if line.split()[1] == "write"]
    ramdisk = [k for k, file in enumerate(writes, 1) if file == "mtd2"][:3]
    return ramdisk, list(range(ramdisk[-1] + 1, len(writes) + 1))


# One fault in the update (the ramdisk's write fails in all three attempts)
# and one more in the rollback that follows: the rollback tries the failed
# step again, so the old images are back all the same.
@pytest.mark.parametrize("which", [0, -1], ids=["the rollback's first write", "its last write"])
def test_a_write_failing_in_the_rollback_too_still_boots_the_old_after_a_reboot(
        guest, build_dir, tmp_path, ramdisk_and_rollback_writes, which):
    ramdisk, rollback = ramdisk_and_rollback_writes
    plan = "".join(f"fail write any {k}\n" for k in ramdisk + [rollback[which]])
    fixture = qemu_fixture(MATRIX_IMAGES, plan)
    with quorsim.Sim(fixture, build_dir) as sim:
        simulated = status_and_progress(sim.run([UPDATER]), sim)
        sim.flash.reboot()
        assert boots(sim, MATRIX_IMAGES) == "old"
    assert simulated[0] != 0
    state = tmp_path / "state"
    with start(build_dir, guest, fixture, state, show=[PROGRESS]) as sim:
        assert status_and_progress(sim.run([UPDATER]), sim) == simulated, sim.syslog()
    with start(build_dir, guest, qemu_fixture(MATRIX_IMAGES), state) as sim:
        after = sim.run(["/bin/sh", "-c", reboot_script(MATRIX_IMAGES)])
        assert after.status == 0, after.stdout
        assert proc_mtd(after.stdout) == fis_sizes(sim), after.stdout
        assert kernel_boots(after.stdout, MATRIX_IMAGES) == "old", after.stdout


def with_volume_fs(fs):
    def change(fixture):
        fixture["volumes"][0]["fs"] = fs
    return change


def with_loop_device(device):
    def change(fixture):
        fixture["loop_devices"][device] = "8M"
    return change


def with_faults(plan):
    def change(fixture):
        fixture["flash"]["faults"] = plan
    return change


@pytest.mark.parametrize("change, part", [
    (with_volume_fs("btrfs"), "volume /volume1: the guest serves ext4 and tmpfs, not btrfs"),
    (with_loop_device("/dev/sdb1"), "loop_devices /dev/sdb1: "),
    (with_faults("fail write any 3\nfail write mtd1 1\n"),
     'flash: the guest plays only "fail write any K" of a fault plan, not "fail write mtd1 1"'),
], ids=["btrfs volume", "other block device", "fault rule"])
def test_what_the_guest_cannot_serve_is_refused_naming_the_part(build_dir, change, part):
    fixture = appliance(**NAMED["appliance-qemu"])
    change(fixture)
    with pytest.raises(SimError, match=re.escape(part)):
        qemu.QemuSim(fixture, build_dir)


def test_a_chip_of_another_geometry_is_refused(guest, build_dir):
    with pytest.raises(SimError, match="flash: the guest's pflash is a 64 MiB chip with 256 KiB erase blocks"):
        with qemu.QemuSim(appliance(), build_dir, armel_build=guest):
            pass


def test_the_machine_is_the_one_whose_device_tree_the_guest_boots_with():
    # build-images dumps virt.dtb from its own command line (it is an input
    # of the committed guest, so it cannot call the builder).
    script = (Path(__file__).resolve().parents[1] / "kernel" / "build-images").read_text()
    dump = next(line.split() for line in script.splitlines() if "dumpdtb=" in line and not line.startswith("#"))
    options = dict(zip(dump[1::2], dump[2::2]))
    assert re.sub(r",dumpdtb=\S*", "", options["-M"]) == machine.MACHINE
    assert (options["-cpu"], options["-m"]) == (machine.CPU, machine.MEMORY)

