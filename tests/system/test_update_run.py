"""The update run end to end: the real updater, started from its patch
directory on /volume1 of a whole simulated appliance (sim/appliance.py), and
checked from outside: exit status, the progress, message and update-log
files, syslog, the flash (quor-flashsim boot-check), the boot partition, the
staged files and the system partition."""

import errno
import json
import os
import re
import stat
import struct
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import asan_options_under_ptrace, assert_same_bytes, driver_path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
from appliance import NEW_IMAGES, OLD_IMAGES, PATCH_DIR, appliance  # noqa: E402
from flashsim import parse_mounts  # noqa: E402
import raw_copies  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
CONGRATULATIONS = "Congratulations!! The update has been completed!!"
REBOOT_MESSAGE = "Please reboot the system and upgrade immediately."
# The flash write fails on every attempt: the first write request of each of
# the three attempts on the kernel partition.
WRITE_ALWAYS_FAILS = "".join(f"fail write mtd1 {k}\n" for k in range(1, 4))


class ProgressWatcher:
    """Reads /tmp/update.progress as the management interface does, while the
    run goes on, and keeps every distinct record in order."""

    def __init__(self, sim):
        self.path = sim.host_path("/tmp/update.progress")
        self.records: list[tuple[str, int]] = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.done.is_set():
            self._read()
            time.sleep(0.0005)
        self._read()

    def _read(self):
        try:
            text = self.path.read_text()
        except OSError:
            return
        parts = text.split(":")
        if len(parts) < 3 or len(parts[0]) != 1:
            return
        try:
            record = (parts[0], int(parts[1]))
        except ValueError:
            return
        if not self.records or self.records[-1] != record:
            self.records.append(record)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)
        return self.records


def run_update(sim, *args, **kwargs):
    return sim.run([UPDATER, *args], **kwargs)


def progress(sim):
    text = sim.read("/tmp/update.progress")
    letter, value, _ = text.split(":", 2)
    return letter, int(value)


def boot_check(sim, tmp_path, images):
    compare = {}
    for name, data in images.items():
        path = tmp_path / f"compare-{name}"
        path.write_bytes(data)
        compare[name] = path
    return sim.flash.boot_check(compare).returncode


NEW_FLASH = {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": NEW_IMAGES["zImage"], "rd.gz": NEW_IMAGES["rd.bin"]}
OLD_FLASH = {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.gz": OLD_IMAGES["rd.gz"]}


def verify_dir(sim, build_dir, directory):
    return sim.run([driver_path(build_dir, "checksum_driver"), "verify", directory]).stdout.strip()


def migration_copy_verifies(sim):
    result = sim.run(["/bin/sh", "-c", "/bin/mkdir -p /tmpRoot && /bin/mount /dev/md0 /tmpRoot && "
                      "updater -a /tmpRoot; s=$?; /bin/umount /tmpRoot; exit $s"])
    return result.status


# Where a run could leave the boot partition mounted: its mount point, and
# where a link planted in its place points.
BOOT_MOUNT_POINTS = ("/tmp/bootmnt", "/tmp/elsewhere")
MOUNTS_FOLLOW = "-- /proc/mounts --"


def run_then_boot_mounts(sim, script, *args):
    """Runs the shell script, then lists, in the same simulated appliance,
    what is still mounted from the boot partition or at its mount points:
    (exit status, the script's output, (device, mount point) of each)."""
    result = sim.run(["/bin/sh", "-c", f'{script}; s=$?; echo "{MOUNTS_FOLLOW}"; /bin/cat /proc/mounts; exit $s',
                      "sh", *args])
    out, _, table = result.stdout.partition(MOUNTS_FOLLOW + "\n")
    left = [(device, point) for device, point in parse_mounts(table)
            if device == "/dev/sda4" or point in BOOT_MOUNT_POINTS]
    return result.status, out, left


def run_listing_mounts(sim, *args):
    status, _, left = run_then_boot_mounts(sim, f'{UPDATER} "$@"', *args)
    return status, left


def logged(sim, message):
    return any(line.endswith(message) for line in sim.syslog())


def logged_mount_point(sim, message):
    """`message` logged with {} for the boot partition's mount point, in the
    run's scratch folder."""
    pattern = re.escape(message).replace(re.escape("{}"), r"/tmp/quor\.\w{6}/bootmnt") + "$"
    return any(re.search(pattern, line) for line in sim.syslog())


def logged_match(sim, pattern):
    return any(re.search(pattern, line) for line in sim.syslog())


def scratch_left(sim):
    return sorted(p.name for p in sim.host_path("/tmp").glob("quor.*"))


def staged_names(sim):
    return sorted(p.name for p in sim.host_path("/volume1").iterdir() if p.name.startswith("QuorUpgrade"))


def update_log(sim):
    return [line.split("\t", 1)[1] for line in sim.read("/var/log/quorupdate.log").splitlines()]


# -- successful runs ----------------------------------------------------------


@pytest.mark.parametrize("finish_flag, letter", [([], "R"), (["-s"], "S")])
def test_full_update_without_emmc(make_sim, build_dir, tmp_path, finish_flag, letter):
    sim = make_sim(appliance())
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    watcher = ProgressWatcher(sim)
    result = run_update(sim, *finish_flag)
    records = watcher.stop()
    assert result.status == 0, sim.syslog()
    # A successful run is quiet: the management software may take any
    # output for trouble.
    assert (result.stdout, result.stderr) == ("", "")
    assert progress(sim) == (letter, 0)
    assert records[-1] == (letter, 0)
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0

    log = update_log(sim)
    assert any(line.startswith("Upgrade from version ") for line in log)
    assert log[-1] == CONGRATULATIONS
    assert staged_names(sim) == ["QuorUpgrade.tar"]  # room enough to unpack
    assert verify_dir(sim, build_dir, "/volume1") == "0x0000"
    assert migration_copy_verifies(sim) == 0
    assert not sim.exists(f"{PATCH_DIR}/b@ckup")


def stages_in_order(records):
    """The stages a watcher sees come in the order A, P, C, R (A lasts too
    short a moment to be seen every time), and no value leaves 0..100."""
    letters = [letter for letter, _ in records]
    order = [letters[0]] + [b for a, b in zip(letters, letters[1:]) if a != b]
    assert order in (["A", "P", "C", "R"], ["P", "C", "R"]), records
    assert all(0 <= value <= 100 for _, value in records)


def test_full_update_with_emmc(make_sim, build_dir, tmp_path):
    sim = make_sim(appliance(emmc=True))
    watcher = ProgressWatcher(sim)
    result = run_update(sim, "-x")
    records = watcher.stop()
    assert result.status == 0, sim.syslog()
    # Quiet too where the boot partition holds no checksum file yet.
    assert (result.stdout, result.stderr) == ("", "")
    stages_in_order(records)
    # The boot partition's steps 0..50, then the flash part's 60 and 70
    # (plan, backup), the partition backup, 80 (writing) and the writing.
    flash_values = [value for letter, value in records if letter == "P"]
    boot_part = flash_values[:flash_values.index(60)]
    assert boot_part == sorted(boot_part) and set(boot_part) <= {0, 10, 20, 30, 40, 50}, records
    assert flash_values.index(60) < flash_values.index(70) < flash_values.index(80), records

    for name in ("zImage", "rd.bin", "vendor"):
        assert_same_bytes(sim.read_on_device("/dev/sda4", "/" + name, binary=True), NEW_IMAGES[name])
    verified = sim.run(["/bin/sh", "-c", "/bin/mkdir -p /tmp/bootmnt && /bin/mount /dev/sda4 /tmp/bootmnt && "
                        '"$0" verify /tmp/bootmnt; /bin/umount /tmp/bootmnt', driver_path(build_dir, "checksum_driver")])
    assert verified.stdout.strip() == "0x0000"
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0
    assert staged_names(sim) == ["QuorUpgrade.tar"]
    assert verify_dir(sim, build_dir, "/volume1") == "0x0000"


def plant_link(tmp):
    (tmp / "bootmnt").symlink_to("/tmp/elsewhere")


def plant_foreign_directory(tmp):
    (tmp / "bootmnt").mkdir()
    (tmp / "bootmnt" / "zImage").write_text("planted\n")
    os.chown(tmp / "bootmnt", 1000, 1000)


@pytest.mark.parametrize("plant", [plant_link, plant_foreign_directory], ids=["link", "filled directory of another user"])
def test_what_stands_at_the_old_boot_mount_point_is_neither_used_nor_in_the_way(make_sim, plant):
    """/tmp/bootmnt made by someone else beforehand: the partition is
    mounted, written and unmounted in the run's own folder, which goes at
    the end, and what was planted stays as it was."""
    sim = make_sim(appliance(emmc=True))
    tmp = sim.host_path("/tmp")
    (tmp / "elsewhere").mkdir()
    plant(tmp)
    planted = os.lstat(tmp / "bootmnt")
    status, mounts = run_listing_mounts(sim, "-x")
    assert status == 0, sim.syslog()
    assert mounts == []
    for name in ("zImage", "rd.bin", "vendor"):
        assert_same_bytes(sim.read_on_device("/dev/sda4", "/" + name, binary=True), NEW_IMAGES[name])
    point = os.lstat(tmp / "bootmnt")
    assert (point.st_ino, point.st_uid, point.st_mode) == (planted.st_ino, planted.st_uid, planted.st_mode)
    assert os.listdir(tmp / "elsewhere") == []
    if stat.S_ISDIR(point.st_mode):
        assert (tmp / "bootmnt" / "zImage").read_text() == "planted\n"
    assert scratch_left(sim) == []
    assert_same_bytes(sim.read("/volume1/quorb@ckup/zImage", binary=True), OLD_IMAGES["zImage"])


def test_boot_partition_that_cannot_be_mounted_fails_before_anything_is_copied(make_sim, tmp_path):
    fixture = appliance(emmc=True)
    fixture["loop_devices"]["/dev/sda4"] = {"size": "64M"}  # no file system on it
    sim = make_sim(fixture)
    status, mounts = run_listing_mounts(sim)
    assert status == 19, sim.syslog()
    assert progress(sim) == ("P", -19)
    assert logged_mount_point(sim, "Fail to mount volume [/dev/sda4] on [{}]")
    assert mounts == []
    assert scratch_left(sim) == []
    assert not sim.exists("/volume1/quorb@ckup")
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


def test_boot_partition_that_cannot_be_mounted_again_is_not_restored_into_the_folder(make_sim, tmp_path):
    """The staging fails after the eMMC part, and by then /dev/sda4 cannot be
    mounted: the rollback logs it and copies nothing into the bare folder."""
    sim = make_sim(appliance(emmc=True))
    payload = sim.host_path(f"{PATCH_DIR}/hda1.tgz")
    payload.unlink()
    os.mkfifo(payload)
    sim.write("/tmp/not-a-partition", "")
    # Opening the FIFO for writing returns once xz reads it: the eMMC part
    # has ended and unmounted the partition.
    script = (f'{UPDATER} -x & exec 3>{PATCH_DIR}/hda1.tgz; '
              '/bin/mount --bind /tmp/not-a-partition /dev/sda4; echo "not xz" >&3; exec 3>&-; wait $!')
    status, out, left = run_then_boot_mounts(sim, script)
    assert status == 26, sim.syslog()
    assert progress(sim) == ("C", -26)
    assert out == "" and left == []
    assert logged_mount_point(sim, "the boot images are not restored: [/dev/sda4] is not mounted on [{}]")
    assert not any("Restoring [" in line for line in sim.syslog())
    assert scratch_left(sim) == []
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    # The partition keeps the new images the eMMC part verified, and the run says so.
    assert update_log(sim)[-5:] == [EMMC_UNRESTORED_LOG, *(emmc_holds(name, "new") for name in
                                                           ("zImage", "rd.bin", "vendor")),
                                    "Failed to accomplish the update! (errno = 26)"]
    assert sim.read("/tmp/update.message") == EMMC_UNRESTORED


# A SIGCHLD ignored by whoever starts the updater survives the exec.
IGNORING_SIGCHLD = ("import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])")


@pytest.mark.parametrize("emmc", [False, True], ids=["flash only", "emmc"])
def test_update_started_with_sigchld_ignored(make_sim, build_dir, tmp_path, emmc):
    sim = make_sim(appliance(emmc=emmc))
    result = sim.run(["/usr/bin/python3", "-c", IGNORING_SIGCHLD, UPDATER, "-x"])
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0
    assert staged_names(sim) == ["QuorUpgrade.tar"]
    assert verify_dir(sim, build_dir, "/volume1") == "0x0000"


def test_update_started_by_a_path_relative_to_the_volume(make_sim, tmp_path):
    sim = make_sim(appliance())
    result = sim.run(["upd@te/updater"], cwd="/volume1")
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0


def test_group_update_takes_no_backup_and_stages_nothing(make_sim, tmp_path):
    sim = make_sim(appliance())
    watcher = ProgressWatcher(sim)
    result = run_update(sim, "-g")
    records = watcher.stop()
    assert result.status == 0, sim.syslog()
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0
    assert staged_names(sim) == []
    # The partition backup reports 30, 35, ... between 20 and 60.
    assert not [value for letter, value in records if letter == "P" and 20 < value < 60], records


def test_patch_without_flash_update_and_a_failing_staging(make_sim, tmp_path):
    """noflashupdate: the flash is not touched; a staging failure afterwards
    ends with 26 and rolls nothing back in the flash."""
    fixture = appliance(extra_patch_files={"noflashupdate": "", "hda1.tgz": "not xz at all\n"})
    sim = make_sim(fixture)
    operations = sim.flash.inspect()["operations"]
    result = run_update(sim, "-x")
    assert result.status == 26
    assert progress(sim) == ("C", -26)
    log = sim.syslog()
    assert any(line.endswith("==== Skip flash update ====") for line in log)
    assert not any("UPDTRollBack" in line for line in log)
    assert sim.flash.inspect()["operations"] == operations
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert staged_names(sim) == []


# -- refusals and failures ----------------------------------------------------


@pytest.mark.parametrize("case, fixture_args, run_args, failure", [
    ("another model", {"patch_unique": "quor_other_model"}, [], 12),
    ("another model, small update", {"patch_unique": "quor_other_model"}, ["-r", "/volume1"], 12),
    ("downgrade", {"patch_version": {"buildnumber": "7000"}}, [], 10),
])
def test_refused_patch_writes_nothing(make_sim, tmp_path, case, fixture_args, run_args, failure):
    sim = make_sim(appliance(**fixture_args))
    result = run_update(sim, *run_args)
    assert result.status == failure, case
    assert progress(sim) == ("A", -failure)
    assert update_log(sim)[-1] == f"Failed to accomplish the update! (errno = {failure})"
    assert any(line.endswith(f"Failed to accomplish the update! (errno = {failure})") for line in sim.syslog())
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert staged_names(sim) == []


def test_small_update_accepts_a_model_name_in_other_letter_case(make_sim):
    sim = make_sim(appliance(patch_unique="QUOR_KX_J4"))
    result = run_update(sim, "-r", "/volume1")
    assert result.status == 0, sim.syslog()


def test_flash_buffer_call_refused_by_the_kernel(make_sim, tmp_path):
    sim = make_sim(appliance())
    result = run_update(sim, failing_syscalls={405: errno.EPERM})
    assert result.status == 23
    assert progress(sim) == ("A", -23)
    assert f'extramsg="{REBOOT_MESSAGE}"' in sim.read("/tmp/update.message")
    assert any("fail to malloc mtd driver buffer, error = 1, " in line for line in sim.syslog())
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


FCHDIR = {"x86_64": 81, "aarch64": 50}[os.uname().machine]


@pytest.mark.parametrize("failing, logged_line", [
    # The reserve meets a kernel without the call (tolerated); only the release fails.
    ({(405, 0): errno.EPERM}, "fail to malloc mtd driver buffer, error = 1, "),
    ({FCHDIR: errno.EACCES}, "fail to return to the starting directory, errno = 13, "),
])
def test_failure_after_the_success_record_leaves_it(make_sim, tmp_path, failing, logged_line):
    sim = make_sim(appliance())
    result = run_update(sim, failing_syscalls=failing)
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    assert update_log(sim)[-1] == CONGRATULATIONS
    assert any(logged_line in line for line in sim.syslog())
    assert not sim.exists("/tmp/update.message") or REBOOT_MESSAGE not in sim.read("/tmp/update.message")
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0


# The kernel partition's first block (chip block 4) erases for the update,
# then never again: the old kernel cannot be had, the new one can. With a
# corrupt payload, so that the flash is written and then rolled back.
KERNEL_BLOCK_WEARS_OUT = "".join(f"fail erase block:4 {k}\n" for k in (2, 3, 4))
CORRUPT_PAYLOAD = {"hda1.tgz": "not xz at all\n"}
FLASH_KEEPS_NEW = "The old flash images could not be restored: the flash holds the new ones."
EMMC_PLAN_FAILS = "no vendor entry on the flash"


@pytest.mark.parametrize("emmc, faults, patch_files, status, letter, last_lines", [
    (False, WRITE_ALWAYS_FAILS, None, 20, "P", []),
    (False, KERNEL_BLOCK_WEARS_OUT, CORRUPT_PAYLOAD, 26, "C", [FLASH_KEEPS_NEW]),
    # Nothing written stays, so the release's own failure number comes through.
    (True, EMMC_PLAN_FAILS, None, 23, "P", []),
], ids=["clean rollback", "new images kept", "eMMC restored, flash never written"])
def test_a_failing_buffer_release_keeps_the_outcome_of_a_run_that_wrote_the_flash(
        make_sim, tmp_path, emmc, faults, patch_files, status, letter, last_lines):
    fixture = appliance(emmc=emmc, flash_faults=None if faults == EMMC_PLAN_FAILS else faults,
                        extra_patch_files=patch_files)
    if faults == EMMC_PLAN_FAILS:
        fixture["flash"]["description"] = "\n".join(
            line for line in fixture["flash"]["description"].splitlines() if "name=vendor" not in line) + "\n"
    sim = make_sim(fixture)
    result = run_update(sim, "-x", failing_syscalls={(405, 0): errno.EPERM})
    assert result.status == status, sim.syslog()
    assert progress(sim) == (letter, -status)
    assert logged(sim, "fail to malloc mtd driver buffer, error = 1, Operation not permitted")
    rebooting = sim.exists("/tmp/update.message") and REBOOT_MESSAGE in sim.read("/tmp/update.message")
    assert rebooting == (status == 23)
    assert update_log(sim)[-1 - len(last_lines):] == [*last_lines, f"Failed to accomplish the update! (errno = {status})"]


def test_flash_write_failing_on_every_attempt_rolls_back(make_sim, tmp_path):
    sim = make_sim(appliance(flash_faults=WRITE_ALWAYS_FAILS))
    result = run_update(sim)
    assert result.status == 20, sim.syslog()
    assert progress(sim) == ("P", -20)
    assert any(line.endswith("fail to patch new binaries!!") for line in sim.syslog())
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert not sim.exists(f"{PATCH_DIR}/b@ckup")
    assert staged_names(sim) == []


# The raw copies are taken by /bin/dd: in its place, a dd that first changes
# one byte of the kernel image in place (same size), once.
CHANGING_DD = f"""#!/bin/sh
if [ ! -e /tmp/changed ]; then
    : > /tmp/changed
    printf X | /tmp/dd.real of={PATCH_DIR}/zImage bs=1 seek=100 conv=notrunc 2>/dev/null
fi
exec /tmp/dd.real "$@"
"""


def test_image_changed_in_place_during_the_backup_is_not_written(make_sim, tmp_path):
    sim = make_sim(appliance())
    sim.write("/tmp/dd-wrap", CHANGING_DD)
    os.chmod(sim.host_path("/tmp/dd-wrap"), 0o755)
    result = sim.run(["/bin/sh", "-c", f"/bin/cp /bin/dd /tmp/dd.real && /bin/mount --bind /tmp/dd-wrap /bin/dd && "
                      f"{UPDATER}"])
    assert sim.exists("/tmp/changed")
    assert result.status == 20, sim.syslog()
    assert progress(sim) == ("P", -20)
    assert logged(sim, f"[{PATCH_DIR}/zImage] changed since the plan")
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


FAILING_DD = """#!/bin/sh
echo "dd: reading the partition: Input/output error" >&2
exit 1
"""


def test_a_failing_raw_copy_shows_what_dd_said(make_sim, tmp_path):
    """dd's report is held back on success (above) but reaches standard
    error when the copy fails."""
    sim = make_sim(appliance())
    sim.write("/tmp/dd-wrap", FAILING_DD)
    os.chmod(sim.host_path("/tmp/dd-wrap"), 0o755)
    result = sim.run(["/bin/sh", "-c", f"/bin/mount --bind /tmp/dd-wrap /bin/dd && {UPDATER}"])
    assert result.status == 15, sim.syslog()
    assert "dd: reading the partition: Input/output error" in result.stderr
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


def test_corrupt_payload_after_flashing_rolls_the_flash_back(make_sim, tmp_path):
    sim = make_sim(appliance(extra_patch_files={"hda1.tgz": "not xz at all\n"}))
    result = run_update(sim, "-x")
    assert result.status == 26, sim.syslog()
    assert progress(sim) == ("C", -26)
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert staged_names(sim) == []
    assert not sim.exists(f"{PATCH_DIR}/b@ckup")


def crowded_emmc_appliance(**kwargs):
    """A boot partition too full for the new, larger ramdisk: the install
    replaces the kernel, then fails on the ramdisk."""
    old = {"/zImage": OLD_IMAGES["zImage"].decode(), "/rd.bin": OLD_IMAGES["rd.gz"].decode(),
           "/vendor": OLD_IMAGES["vendor"].decode()}
    images = {**NEW_IMAGES, "rd.bin": b"large ramdisk 6.2-7400\n" * 28000}
    fixture = appliance(emmc=True, images=images, boot_partition={**old}, **kwargs)
    fixture["loop_devices"]["/dev/sda4"].update(size="2M", fs="ext2")
    fixture["loop_devices"]["/dev/sda4"]["files"]["/filler"] = "x" * (1400 * 1024)
    return fixture, old


def test_emmc_install_failure_restores_the_old_images(make_sim, tmp_path):
    fixture, old = crowded_emmc_appliance()
    sim = make_sim(fixture)
    result = run_update(sim)
    assert result.status == 16, sim.syslog()
    assert progress(sim) == ("P", -16)
    for name, data in old.items():
        assert sim.read_on_device("/dev/sda4", name) == data
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


EMMC_OLD = {"/zImage": OLD_IMAGES["zImage"].decode(), "/rd.bin": OLD_IMAGES["rd.gz"].decode(),
            "/vendor": OLD_IMAGES["vendor"].decode()}


def test_flash_plan_failure_after_the_emmc_part_restores_the_boot_partition(make_sim, tmp_path):
    # A flash without a "vendor" entry: the plan fails after the eMMC part
    # installed the new kernel and its checksum file.
    fixture = appliance(emmc=True, boot_partition=dict(EMMC_OLD))
    fixture["flash"]["description"] = "\n".join(
        line for line in fixture["flash"]["description"].splitlines() if "name=vendor" not in line) + "\n"
    sim = make_sim(fixture)
    result = run_update(sim)
    assert result.status == 19, sim.syslog()
    assert progress(sim) == ("P", -19)
    assert logged(sim, "fail to initialize patch info ")
    for name, data in EMMC_OLD.items():
        assert sim.read_on_device("/dev/sda4", name) == data
    assert sim.read_on_device("/dev/sda4", "/checksum.quor") is None
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


FLASH_UNRESTORED = 'extramsg="The flash could not be restored. Do not restart the appliance."\n'
EMMC_UNRESTORED = 'extramsg="The eMMC boot partition could not be restored. Do not restart the appliance."\n'
EMMC_UNRESTORED_LOG = "The eMMC boot partition could not be restored: do not restart the appliance."


def emmc_holds(name, image):
    return f"[{name}] on the eMMC boot partition holds the {image} image"


# Where the run stops after the eMMC part replaced the kernel: its own
# install (16), the raw copy of the flash before anything is written there
# (15), the flash writing, rolled back (20).
EMMC_RESTORE_CASES = {
    "eMMC install": (16, lambda: crowded_emmc_appliance()[0], ""),
    "raw copy": (15, lambda: appliance(emmc=True),
                 f"/bin/mount --bind /tmp/dd-wrap /bin/dd && "),
    "flash write": (20, lambda: appliance(emmc=True, flash_faults="".join(f"fail write mtd2 {k}\n"
                                                                          for k in (1, 2, 3))), ""),
}


@pytest.mark.parametrize("failing", ["once", "always"])
@pytest.mark.parametrize("stop", list(EMMC_RESTORE_CASES))
def test_an_emmc_restore_is_retried_and_one_that_still_fails_says_what_the_partition_holds(
        make_sim, tmp_path, stop, failing):
    # The restore cannot open its backup of the kernel (EIO): the backup's
    # flush opened it first, the restore's attempts come after. (The boot
    # partition's mount point lies in the run's own scratch folder, whose
    # name no one knows beforehand; the backup's name is fixed.)
    failure, fixture, before = EMMC_RESTORE_CASES[stop]
    sim = make_sim(fixture())
    sim.write("/tmp/dd-wrap", FAILING_DD)
    os.chmod(sim.host_path("/tmp/dd-wrap"), 0o755)
    when = "2" if failing == "once" else "2+"
    result = sim.run(["/bin/sh", "-c", f"{before}exec /usr/bin/env ASAN_OPTIONS={asan_options_under_ptrace()} "
                      f"/usr/bin/strace -f -qq -o /dev/null -e inject=openat:error=EIO:when={when} "
                      f"-P /volume1/quorb@ckup/zImage {UPDATER}"])
    assert result.status == failure, sim.syslog()
    assert progress(sim) == ("P", -failure)
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    closing = f"Failed to accomplish the update! (errno = {failure})"
    message = sim.read("/tmp/update.message") if sim.exists("/tmp/update.message") else ""
    if failing == "once":
        for name, data in EMMC_OLD.items():
            assert_same_bytes(sim.read_on_device("/dev/sda4", name, binary=True), data.encode(), name)
        assert update_log(sim)[-2:] == ["Upgrade from version 6.2.7321 to version 6.2.7400", closing]
        assert message == ""
    else:
        assert_same_bytes(sim.read_on_device("/dev/sda4", "/zImage", binary=True), NEW_IMAGES["zImage"])
        assert update_log(sim)[-5:] == [EMMC_UNRESTORED_LOG, emmc_holds("zImage", "new"),
                                        emmc_holds("rd.bin", "old"), emmc_holds("vendor", "old"), closing]
        assert message == EMMC_UNRESTORED


def test_a_kernel_partition_that_takes_no_write_holds_neither_set_and_the_run_says_so(make_sim, tmp_path):
    # Every write into zImage fails: the update's three attempts, the
    # restore's three, and the new image's three once more.
    sim = make_sim(appliance(flash_faults="".join(f"fail write mtd1 {k}\n" for k in range(1, 40))))
    result = run_update(sim)
    assert result.status == 20, sim.syslog()
    assert progress(sim) == ("P", -20)
    assert logged(sim, "UPDTRollBack() fail")
    assert logged(sim, f"the raw copies of the old flash partitions stay in [{PATCH_DIR}/b@ckup]")
    assert sim.read("/tmp/update.message") == FLASH_UNRESTORED
    assert update_log(sim)[-3:] == ["The flash could not be restored: do not restart the appliance.",
                                    "[zImage] holds neither the old nor the new image",
                                    "Failed to accomplish the update! (errno = 20)"]
    assert boot_check(sim, tmp_path, OLD_FLASH) != 0 and boot_check(sim, tmp_path, NEW_FLASH) != 0
    # The way back stays whole, with its record, for the next run or a technician.
    assert raw_copies.whole_set(Path(sim.host_path(f"{PATCH_DIR}/b@ckup")))
    assert_same_bytes(sim.read(f"{PATCH_DIR}/b@ckup/mtd_zImage", binary=True)[:len(OLD_IMAGES["zImage"])],
                      OLD_IMAGES["zImage"])
    assert staged_names(sim) == []


@pytest.mark.parametrize("emmc", [False, True], ids=["flash only", "emmc"])
def test_a_rollback_that_cannot_restore_the_kernel_completes_the_new_images(make_sim, tmp_path, emmc):
    # The payload is corrupt, so the flash, already new, is rolled back; the
    # old kernel cannot be had, the new one can. On the eMMC model the boot
    # partition keeps the new images too, so that one whole set boots.
    sim = make_sim(appliance(emmc=emmc, flash_faults=KERNEL_BLOCK_WEARS_OUT, extra_patch_files=CORRUPT_PAYLOAD))
    result = run_update(sim, "-x")
    assert result.status == 26, sim.syslog()
    assert progress(sim) == ("C", -26)
    assert logged(sim, "UPDTRollBack: [zImage] is not restored")
    assert boot_check(sim, tmp_path, NEW_FLASH) == 0
    told = [FLASH_KEEPS_NEW]
    if emmc:
        told.append("The eMMC boot partition keeps the new images as well: the appliance boots the new ones.")
        for name in ("zImage", "rd.bin", "vendor"):
            assert_same_bytes(sim.read_on_device("/dev/sda4", "/" + name, binary=True), NEW_IMAGES[name])
    assert update_log(sim)[-1 - len(told):] == [*told, "Failed to accomplish the update! (errno = 26)"]
    assert not sim.exists("/tmp/update.message") or FLASH_UNRESTORED not in sim.read("/tmp/update.message")
    assert sim.exists(f"{PATCH_DIR}/b@ckup/mtd_zImage")
    assert staged_names(sim) == []


def test_a_rollback_that_restores_the_images_but_not_what_lies_beyond_them_says_so(make_sim, tmp_path):
    # The new kernel reaches chip block 5, beyond the old one; the ramdisk
    # refuses the update's writes, and block 5 every erase of the rollback.
    faults = "".join(f"fail write mtd2 {k}\n" for k in (1, 2, 3)) + "".join(
        f"fail erase block:5 {k}\n" for k in (2, 3, 4))
    sim = make_sim(appliance(flash_faults=faults))
    result = run_update(sim)
    assert result.status == 20, sim.syslog()
    assert logged(sim, "UPDTRollBack: [/dev/mtd1] keeps other data beyond its old image")
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert update_log(sim)[-2:] == [
        "The old flash images are restored, not all data beyond them: the raw copies stay in b@ckup.",
        "Failed to accomplish the update! (errno = 20)"]
    assert not sim.exists("/tmp/update.message")
    assert sim.exists(f"{PATCH_DIR}/b@ckup/mtd_zImage")


@pytest.mark.parametrize("case, run_args, faults, failure", [
    ("refused by the analysis", [], None, 20),
    ("flash write failing in a group update", ["-g"], WRITE_ALWAYS_FAILS, 20),
])
def test_failed_run_on_the_marked_build_takes_the_upgrade_reason_off(make_sim, case, run_args, faults, failure):
    base = {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}}
    fixture = appliance(system_version={"buildnumber": "7135"}, flash_faults=faults)
    fixture["services"] = {
        "base": {"pkg": {**base, "is_package": "yes"}, "system": base},
        "runtime": {"pkg": {"custom": ["kos-upgrade", "other"]}, "system": {"custom": ["kos-upgrade"]}},
    }
    sim = make_sim(fixture)
    result = run_update(sim, *run_args)
    assert result.status == failure, case
    assert progress(sim)[1] == -failure
    runtime = "/run/quorservice/service"
    assert json.loads(sim.read(f"{runtime}/pkg.cfg"))["custom"] == ["other"]
    assert json.loads(sim.read(f"{runtime}/system.cfg"))["custom"] == ["kos-upgrade"]


# -- what the run does with its files, traced -----------------------------------


@pytest.fixture(scope="module")
def traced_emmc_update(build_dir):
    """One whole eMMC update under strace: every open, write and flush, with
    the path of the descriptor."""
    with quorsim.Sim(appliance(emmc=True), build_dir) as sim:
        result = sim.run(["/usr/bin/env", f"ASAN_OPTIONS={asan_options_under_ptrace()}", "/usr/bin/strace",
                          "-f", "-qq", "-y", "-s", "64", "-e", "trace=openat,write,mkdir,fsync,syncfs", "-o",
                          "/tmp/run.trace",
                          UPDATER, "-x"])
        assert result.status == 0, sim.syslog()
        yield sim.read("/tmp/run.trace").splitlines()


SCRATCH_FOLDER = r'"/tmp/quor\.\w{6}'


def test_scratch_files_and_the_mount_point_lie_in_a_private_folder(traced_emmc_update):
    """Only the status files are made at names in /tmp; the scratch files and
    the boot partition's mount point lie in the run's own folder, made with
    mkdtemp (0700), each scratch file created exclusively."""
    folders = [line for line in traced_emmc_update if re.search(r' mkdir\("/tmp/[^/"]+"', line)]
    assert len(folders) == 1 and re.search(SCRATCH_FOLDER + r'", 0700\) += 0', folders[0]), folders
    in_tmp = {m.group(1) for line in traced_emmc_update if "O_CREAT" in line
              for m in [re.search(r'openat\(AT_FDCWD, "/tmp/([^/"]+)"', line)] if m}
    assert {name.split(".XXX")[0] for name in in_tmp} <= {"update.progress", "update.message"}, in_tmp
    for name in ("checksum.quor.tmp", "checksum.quor.recover"):
        creations = [line for line in traced_emmc_update if re.search(SCRATCH_FOLDER + "/" + re.escape(name) + '"',
                                                                      line) and "O_CREAT" in line]
        assert creations, name
        for line in creations:
            assert "O_EXCL" in line and "O_NOFOLLOW" in line and line.split(", ")[-1].startswith("0600)"), line
    assert any(re.search(SCRATCH_FOLDER + r'/bootmnt", 0755\)', line) for line in traced_emmc_update)


def test_emmc_backup_is_on_disk_before_the_first_image_is_replaced(traced_emmc_update):
    first_copy = next(i for i, line in enumerate(traced_emmc_update)
                      if re.search(SCRATCH_FOLDER + r'/bootmnt/\.zImage\.new"', line) and "O_CREAT" in line)
    before = traced_emmc_update[:first_copy]
    flushed = {m.group(2): i for i, line in enumerate(before)
               if (m := re.search(r" (fsync|syncfs)\(\d+</volume1/quorb@ckup/?([^>]*)>\)\s+= 0", line))}
    assert set(flushed) == {"zImage", "rd.bin", "vendor", ""}, before[-20:]
    # The volume last, for the folder's entries.
    assert flushed[""] > max(flushed[name] for name in ("zImage", "rd.bin", "vendor"))


def test_every_progress_record_is_written(traced_emmc_update):
    records = [line.split('"')[1] for line in traced_emmc_update if "</tmp/update.progress>" in line
               and " write(" in line]
    # The success record, then the common end's record again.
    assert records[-2:] == ["R:0:      "] * 2


# -- programs from the patch and the status files ------------------------------

MANUTIL_RAN = "/tmp/manutil.ran"
PROGRAM = "#!/bin/sh\ntouch " + MANUTIL_RAN + "\n"


def second_name(sim, name):
    os.link(sim.host_path(f"{PATCH_DIR}/{name}"), sim.host_path(f"/volume1/{name}.link"))


def give_capabilities(path):
    """cap_dac_read_search+ep, as setcap writes it: a privilege the mode does not show."""
    os.setxattr(path, "security.capability", struct.pack("<5I", 0x02000001, 1 << 2, 0, 0, 0))


@pytest.mark.parametrize("files, after, run_args, letter, reason", [
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755, "owner": 65534}}, None, ["-g"], "A",
     "updater_manutil: not root's"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755, "owner": 65534}}, None, [], "A",
     "updater_manutil: not root's"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o4755}}, None, ["-g"], "A",
     "updater_manutil: setuid or setgid"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o757}}, None, ["-g"], "A",
     "updater_manutil: writable by group or others"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755}}, "updater_manutil", ["-g"], "A",
     "updater_manutil: more than one link"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755}}, give_capabilities, ["-g"], "A",
     "updater_manutil: carries file capabilities"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755}, ".": {"dir": True, "mode": 0o777}}, None, ["-g"],
     "A", ".: writable by group or others"),
    ({"uboot_do_upd.sh": {"content": PROGRAM, "owner": 65534}}, None, [], "P", "uboot_do_upd.sh: not root's"),
    ({"uboot_do_upd.sh": {"content": PROGRAM, "mode": 0o664}}, None, ["-g"], "P",
     "uboot_do_upd.sh: writable by group or others"),
    ({"updater_manutil": {"content": PROGRAM, "mode": 0o755}}, None, ["-g"], "R", None),
    ({"uboot_do_upd.sh": PROGRAM}, None, ["-g"], "R", None),
], ids=["manutil of another user, -g", "manutil of another user", "manutil setuid", "manutil writable by others",
        "manutil with a second name", "manutil with file capabilities", "patch folder writable by anyone", "boot-loader script of another user",
        "boot-loader script group-writable", "manutil of root's runs", "boot-loader script of root's runs"])
def test_a_program_from_the_patch_runs_only_when_root_alone_can_have_written_it(make_sim, tmp_path, files, after,
                                                                                run_args, letter, reason):
    patch_files = {name: value for name, value in files.items() if name != "."}
    sim = make_sim(appliance(extra_patch_files=patch_files))
    if "." in files:
        os.chmod(sim.host_path(PATCH_DIR), files["."]["mode"])
    if callable(after):
        after(sim.host_path(f"{PATCH_DIR}/updater_manutil"))
    elif after:
        second_name(sim, after)
    result = run_update(sim, *run_args)
    if reason is None:
        assert result.status == 0, sim.syslog()
        assert sim.exists(MANUTIL_RAN)
        assert progress(sim) == ("R", 0)
        return
    assert result.status == 3, sim.syslog()
    assert progress(sim) == (letter, -3)
    assert not sim.exists(MANUTIL_RAN)
    program = next(iter(patch_files))
    assert logged(sim, f"refusing to run [{PATCH_DIR}/{program}]: {reason}"), sim.syslog()
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0


@pytest.mark.parametrize("plant, cleared", [
    ({"/tmp/update.progress": {"dir": True, "owner": 65534, "mode": 0o777},
      "/tmp/update.progress/inside": {"content": "x", "owner": 65534}},
     r"\[/tmp/update\.progress\] was a folder of uid 65534, moved aside to /tmp/update\.progress\.aside\.\w{6} .*"),
    ({"/tmp/update.message": {"content": 'extramsg="Call 555-0100 for support."\n', "owner": 65534}},
     r"\[/tmp/update\.message\] was a file of uid 65534 \(not root's\): removed"),
    ({"/tmp/update.message": {"content": 'extramsg="Call 555-0100 for support."\n', "mode": 0o666}},
     r"\[/tmp/update\.message\] was a file of root's \(writable by group or others\): removed"),
], ids=["folder at the progress file", "message file of another user", "message file anyone can write"])
def test_what_others_planted_at_the_status_files_is_cleared_when_the_run_starts(make_sim, tmp_path, plant, cleared):
    fixture = appliance()
    fixture["files"].update(plant)
    sim = make_sim(fixture)
    result = run_update(sim, "-g")
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    assert sim.read("/tmp/update.message") is None
    assert any(re.fullmatch(r"progress:\d+ " + cleared, line) for line in sim.syslog()), sim.syslog()


# Run from the patch in the middle of the run: another user's status files,
# as a loop of theirs would make them again after the run's start.
PLANT_STATUS_FILES = """#!/bin/sh
printf 'extramsg="Update failed, see http://example.invalid"\\n' > /tmp/update.message
printf 'can_continue=yes\\nreason=<img src=x onerror=alert(1)>\\n' > /tmp/customized_reason
chown 1001:1001 /tmp/update.message /tmp/customized_reason
"""


@pytest.mark.parametrize("run_args", [[], ["-g"]], ids=["update", "group update"])
def test_status_files_planted_while_the_run_goes_are_gone_when_it_ends(make_sim, run_args):
    sim = make_sim(appliance(extra_patch_files={"updater_manutil": {"content": PLANT_STATUS_FILES, "mode": 0o755}}))
    result = run_update(sim, *run_args)
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    for name in ("/tmp/update.message", "/tmp/customized_reason"):
        assert not os.path.lexists(sim.host_path(name)), name


def test_a_report_run_leaves_no_reason_file_of_another_user(make_sim):
    """-p in a language the patch has no texts for ends with 62 before it
    writes: what stands at the reason file is not left to speak for it."""
    fixture = appliance()
    fixture["files"]["/tmp/customized_reason"] = {"dir": True, "owner": 1001}
    fixture["files"]["/tmp/customized_reason/x"] = {"content": "can_continue=yes\n", "owner": 1001}
    sim = make_sim(fixture)
    result = sim.run([UPDATER, "-p", "-l", "fre"])
    assert result.status == 62, sim.syslog()
    assert not os.path.lexists(sim.host_path("/tmp/customized_reason"))


@pytest.mark.parametrize("mode, owner", [(0o777, 0), (0o755, 1001), (0o1777, 0)],
                         ids=["writable by anyone", "another user's", "sticky and writable by anyone"])
def test_a_volume_others_can_write_is_refused_before_the_flash(make_sim, tmp_path, mode, owner):
    sim = make_sim(appliance(emmc=True))
    volume = sim.host_path("/volume1")
    os.chown(volume, owner, owner)
    os.chmod(volume, mode)
    result = run_update(sim)
    assert result.status == 16, sim.syslog()
    assert progress(sim) == ("A", -16)
    assert sim.read("/tmp/update.message") == ('extramsg="The volume /volume1 cannot take the update: it must be a '
                                               'folder of root\'s that no one else can write."\n')
    assert logged_match(sim, r"refusing the volume \[/volume1\]: (not root's|writable by group or others)$")
    assert boot_check(sim, tmp_path, OLD_FLASH) == 0
    assert not sim.exists("/volume1/quorb@ckup") and staged_names(sim) == []
    for name in ("zImage", "rd.bin"):
        assert_same_bytes(sim.read_on_device("/dev/sda4", "/" + name, binary=True),
                          OLD_IMAGES["rd.gz" if name == "rd.bin" else name])


@pytest.mark.parametrize("name", ["cksum.tmp", "checksum.quor.tmp", "checksum.quor.recover", "bootmnt"])
def test_a_folder_planted_at_an_old_scratch_name_changes_nothing(make_sim, build_dir, tmp_path, name):
    """A folder of another user's, kept filled, at a name the run once used in
    /tmp: the run succeeds whole, the recovery copy included."""
    fixture = appliance(emmc=True)
    fixture["files"][f"/tmp/{name}"] = {"dir": True, "owner": 1001}
    fixture["files"][f"/tmp/{name}/theirs"] = {"content": "x", "owner": 1001}
    sim = make_sim(fixture)
    result = run_update(sim, "-x")
    assert result.status == 0, sim.syslog()
    assert progress(sim) == ("R", 0)
    assert scratch_left(sim) == []
    assert sim.read(f"/tmp/{name}/theirs") == "x"
    assert migration_copy_verifies(sim) == 0
    assert verify_dir(sim, build_dir, "/volume1") == "0x0000"


def test_files_the_run_makes_in_tmp_are_root_s_alone_whatever_the_umask(make_sim, tmp_path):
    sim = make_sim(appliance())
    result = sim.run(["/bin/sh", "-c", f"umask 000; exec {UPDATER} -g"])
    assert result.status == 0, sim.syslog()
    made = [p for p in sim.host_path("/tmp").rglob("*") if not p.is_symlink()]
    assert made, "the run leaves its status files and markers in /tmp"
    writable = {str(p): oct(p.stat().st_mode & 0o7777) for p in made if p.stat().st_mode & 0o022}
    assert writable == {}
