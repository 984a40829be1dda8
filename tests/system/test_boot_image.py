"""The eMMC boot-image installer inside the simulated appliance, on a real
ext4 boot partition at /dev/sda4 mounted at /tmp/bootmnt, with patches built
by quor-mkpatch on the upgrade volume: which images a patch carries, their
backup, their install with the partition's checksum file, its verification,
and the restore of the previous partition."""

import json
import os
import random
import re
import stat
import subprocess

import pytest

from conftest import assert_same_bytes, driver_path

PATCH = "/volume1/upd@te"
BOOT = "/dev/sda4"
BACKUP = "/volume1/quorb@ckup"
SYSTEM_FILES = {"/etc.defaults/quorinfo.conf": "unique=quor_x86\n",
                "/etc.defaults/VERSION": "majorversion=6\nminorversion=2\nbuildphase=0\nproductversion=6.2\n"
                                         "buildnumber=25556\n"}
VERSION = {"unique": "quor_x86", "majorversion": 7, "minorversion": 1, "buildphase": 0,
           "productversion": "7.1", "buildnumber": 42218, "extractsize": 1024, "packageextractsize": 0,
           "indexdbextractsize": 0, "quorhdpackimgextractsize": 0}

# Run inside: mount the boot partition as the update run does, run the
# driver, then list what the partition holds.
SCRIPT = """mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt || exit 99
"$@"
status=$?
echo "== partition"
ls -A /tmp/bootmnt
umount /tmp/bootmnt
exit $status
"""


def images(seed, *names, sizes=None):
    rng = random.Random(seed)
    sizes = sizes or {}
    return {name: rng.randbytes(sizes.get(name, rng.randrange(3, 50_000))) for name in names}


def description(files, version=VERSION):
    entries = [{"name": name, "content": data, **({"partition": "rd.gz"} if name == "rd.bin" else {})}
               for name, data in files.items()]
    return {"version": version, "images": entries}


def checksum_lines(checksum_text, names):
    """The file lines of `names`, in that order."""
    by_name = {line.split()[2]: line + "\n" for line in checksum_text.splitlines() if not line.startswith("#")}
    return "".join(by_name[name] for name in names)


@pytest.fixture
def old_partition(build_dir, tmp_path):
    """Files of a boot partition as an earlier update left it: images and a
    checksum file (the earlier patch's lines) that verifies them."""

    def make(files):
        sources = tmp_path / "old-sources"
        sources.mkdir()
        entries = []
        for name, data in files.items():
            (sources / name).write_bytes(data)
            entries.append({"source": str(sources / name)})
        desc = tmp_path / "old.json"
        desc.write_text(json.dumps({"version": VERSION, "images": entries}))
        out = tmp_path / "old-patch"
        subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), str(desc), str(out)], check=True,
                       capture_output=True)
        lines = checksum_lines((out / "checksum.quor").read_text(), list(files))
        return {**{"/" + name: data for name, data in files.items()}, "/checksum.quor": lines}

    return make


def appliance(boot_files, patches, volume="/volume1", size="16M", files=None, volume_fs=("ext4", "96M")):
    return {
        "volumes": [{"mount": volume, "fs": volume_fs[0], "size": volume_fs[1]}],
        "loop_devices": {BOOT: {"size": size, "fs": "ext4", "files": boot_files}},
        "patch_tree": patches,
        "files": {**SYSTEM_FILES, **(files or {})},
    }


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "boot_image_driver")


def run(sim, driver, *args, patch=PATCH):
    """Results of the steps ("init 0 flags 1 1 1", "backup 0", ...) and the
    names on the boot partition afterwards."""
    result = sim.run(["/bin/sh", "-c", SCRIPT, "sh", driver, patch, *args])
    assert result.status == 0, result.stderr
    out, listing = result.stdout.split("== partition\n")
    return out.splitlines(), sorted(set(listing.splitlines()) - {"lost+found"})


def on_partition(sim, name):
    return sim.read_on_device(BOOT, "/" + name.lstrip("/"), binary=True)


def assert_holds(sim, files):
    """The boot partition holds these files ({"/name": str or bytes}) byte for byte."""
    for name, data in files.items():
        assert_same_bytes(on_partition(sim, name), (data.encode() if isinstance(data, str) else data), name)


def boot_logs(sim):
    return [line for line in sim.syslog() if line.startswith(("updater:", "QUORBoot"))]


def matches(patterns, lines):
    return len(patterns) == len(lines) and all(re.fullmatch(p, line) for p, line in zip(patterns, lines))


COLLECTING = "/tmp/checksum.quor.tmp"


def logged(text):
    """A "%s:%d " line of the updater; COLLECTING stands for the collecting
    file, which lies in the process's own scratch folder."""
    return r"updater:\d+ " + re.escape(text).replace(re.escape(COLLECTING), r"/tmp/quor\.\w{6}/checksum\.quor\.tmp")


NEW = images(2, "zImage", "rd.bin", "vendor")
OLD = images(1, "zImage", "rd.bin")


def test_install_writes_the_images_and_their_checksum_lines(make_sim, driver, old_partition):
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(NEW)}))
    out, names = run(sim, driver, "init", "backup", "install", "verify")
    assert out == ["init 0 flags 1 1 1", "backup 0", "install 0", "verify 0"]
    assert names == ["checksum.quor", "rd.bin", "vendor", "zImage"]
    for name, data in NEW.items():
        assert_same_bytes(on_partition(sim, name), data, name)
    patch_checksums = sim.read(PATCH + "/checksum.quor")
    assert on_partition(sim, "checksum.quor").decode() == checksum_lines(patch_checksums,
                                                                         ["zImage", "rd.bin", "vendor"])
    # The previous images and checksum file are backed up under the names they had.
    for name, data in OLD.items():
        assert sim.read(f"{BACKUP}/{name}", binary=True) == data
    assert sim.read(f"{BACKUP}/checksum.quor") == old["/checksum.quor"]
    assert not sim.exists(f"{BACKUP}/vendor")

    grep = "/bin/grep -i {} checksum.quor >> " + COLLECTING
    expected = []
    for part, file in [("zImage", "zImage"), ("rd.gz", "rd.bin"), ("vendor", "vendor")]:
        expected += [logged(f"checksum generated by [{grep.format(part)}]"),
                     logged(f"file [{file}] is being copied to [/tmp/bootmnt]"),
                     logged(f"file [/tmp/bootmnt/{file}] process done.")]
    expected.append(logged(f"checksum file updated by [/bin/cp -f {COLLECTING} /tmp/bootmnt/checksum.quor]"))
    assert matches(expected, boot_logs(sim)), boot_logs(sim)


def test_patch_without_vendor_leaves_the_vendor_image_alone(make_sim, driver, old_partition):
    old_files = images(1, "zImage", "rd.bin", "vendor")
    sim = make_sim(appliance(old_partition(old_files), {PATCH: description(images(2, "zImage", "rd.bin"))}))
    out, names = run(sim, driver, "init", "backup", "install", "restore", "verify")
    assert out == ["init 0 flags 1 1 0", "backup 0", "install 0", "restore 0", "verify 0"]
    assert names == ["checksum.quor", "rd.bin", "vendor", "zImage"]
    assert_holds(sim, old_files)
    assert not sim.exists(f"{BACKUP}/vendor")
    logs = boot_logs(sim)
    assert not any("[vendor]" in line for line in logs if "Skip restoring" not in line), logs
    assert any(re.fullmatch(logged("Skip restoring [vendor]"), line) for line in logs), logs


def test_patch_without_rd_bin_is_refused_before_anything_is_copied(make_sim, driver, old_partition):
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(images(2, "zImage", "vendor"))}))
    out, _ = run(sim, driver, "init")
    assert out == ["init -1 flags 1 0 0"]
    assert matches([logged("Lake of rd.bin for upgrade")], boot_logs(sim)), boot_logs(sim)
    assert not sim.exists(BACKUP)
    assert_holds(sim, old)


def test_image_without_a_checksum_line_is_not_copied(make_sim, driver, old_partition):
    sim = make_sim(appliance(old_partition(OLD), {PATCH: description(NEW)}))
    checksum = sim.host_path(PATCH + "/checksum.quor")
    checksum.write_text("".join(line for line in checksum.read_text().splitlines(keepends=True)
                                if " vendor " not in line))
    out, names = run(sim, driver, "init", "install")
    assert out == ["init 0 flags 1 1 1", "install -1"]
    assert "vendor" not in names
    logs = boot_logs(sim)
    assert re.fullmatch(logged(f"Fail to get checksum. [/bin/grep -i vendor checksum.quor >> {COLLECTING}]"),
                        logs[-1]), logs
    assert not any("[vendor]" in line for line in logs), logs


@pytest.mark.parametrize("missing, result, message", [
    ("/etc.defaults/VERSION", 6, "Failed to get sys (/) info"),
    (PATCH + "/VERSION", 7, f"Failed to get patch ({PATCH}) info"),
])
def test_unreadable_version_record_stops_the_install(make_sim, driver, old_partition, missing, result, message):
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(NEW)}))
    sim.host_path(missing).unlink()
    out, names = run(sim, driver, "init", "install")
    assert out == ["init 0 flags 1 1 1", f"install {result}"]
    assert names == ["checksum.quor", "rd.bin", "zImage"]
    assert_same_bytes(on_partition(sim, "zImage"), OLD["zImage"])
    assert re.fullmatch(logged(message), boot_logs(sim)[-1]), boot_logs(sim)


@pytest.mark.parametrize("case, message", [
    ("backup folder cannot be made", "fail to create quorb@ckup."),
    ("partition lacks rd.bin", f"fail to backup images. cp -f /tmp/bootmnt/rd.bin {BACKUP}"),
    # An optional image that is there must be backed up whole: a restore
    # would otherwise bring back a torn or older copy.
    ("volume too small for vendor", f"fail to backup images. cp -f /tmp/bootmnt/vendor {BACKUP}"),
])
def test_failed_backup(make_sim, driver, old_partition, case, message):
    old = old_partition({**OLD, "vendor": bytes(300_000)})
    files, volume_fs, patch = {}, ("ext4", "96M"), PATCH
    if case == "backup folder cannot be made":
        files = {BACKUP: "a file not even root may remove"}
    elif case == "partition lacks rd.bin":
        del old["/rd.bin"]
    else:
        volume_fs, patch = ("tmpfs", "256K"), "/tmp/upd@te"
    sim = make_sim(appliance(old, {patch: description(NEW)}, files=files, volume_fs=volume_fs))
    if files:
        subprocess.run(["/usr/bin/chattr", "+i", str(sim.host_path(BACKUP))], check=True)
    try:
        out, _ = run(sim, driver, "init", "backup", patch=patch)
    finally:
        if files:
            subprocess.run(["/usr/bin/chattr", "-i", str(sim.host_path(BACKUP))], check=True)
    assert out == ["init 0 flags 1 1 1", "backup -1"]
    assert re.fullmatch(logged(message), boot_logs(sim)[-1]), boot_logs(sim)


def test_backup_folder_is_made_afresh(make_sim, driver, old_partition):
    """What an earlier run, or anyone while the volume was open, left in
    quorb@ckup is neither written through nor kept as a backup."""
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(NEW)},
                             files={"/etc/victim": "keep\n", BACKUP + "/vendor": "stale vendor",
                                    BACKUP + "/rd.bin": {"symlink": "/etc/victim"}}))
    os.chown(sim.host_path(BACKUP), 1001, 1001)
    out, _ = run(sim, driver, "init", "backup")
    assert out == ["init 0 flags 1 1 1", "backup 0"]
    assert sim.read("/etc/victim") == "keep\n"
    folder = os.lstat(sim.host_path(BACKUP))
    assert (folder.st_uid, stat.S_IMODE(folder.st_mode)) == (0, 0o755)
    assert sorted(os.listdir(sim.host_path(BACKUP))) == ["checksum.quor", "rd.bin", "zImage"]
    for name, data in OLD.items():
        assert sim.read(f"{BACKUP}/{name}", binary=True) == data


@pytest.mark.parametrize("failure", ["partition full", "after a complete install"])
def test_restore_brings_back_the_previous_partition(make_sim, driver, old_partition, failure):
    old = old_partition(OLD)
    if failure == "partition full":
        # The ramdisk does not fit: the kernel is in place, the ramdisk half copied.
        new, size, installed = images(2, "zImage", "rd.bin", "vendor", sizes={"rd.bin": 12 << 20}), "8M", -1
    else:
        new, size, installed = NEW, "16M", 0
    # A backup of an earlier update that had a vendor image must not come back.
    sim = make_sim(appliance(old, {PATCH: description(new)}, size=size,
                             files={BACKUP + "/vendor": b"stale vendor"}))
    out, names = run(sim, driver, "init", "backup", "install", "restore", "verify")
    assert out == ["init 0 flags 1 1 1", "backup 0", f"install {installed}", "restore 0", "verify 0"]
    assert names == ["checksum.quor", "rd.bin", "zImage"]
    assert_holds(sim, old)
    logs = boot_logs(sim)
    restore = logs[next(i for i, line in enumerate(logs) if "Restoring [zImage]" in line):]
    assert matches([
        logged("Restoring [zImage]"),
        logged(f"Copying file [{BACKUP}/zImage] as [/tmp/bootmnt/zImage], result[0]"),
        logged("Restoring [rd.gz]"),
        logged(f"Copying file [{BACKUP}/rd.bin] as [/tmp/bootmnt/rd.bin], result[0]"),
        logged("Restoring [vendor]"),
        logged("Removing file [/tmp/bootmnt/vendor], result[0]"),
        logged("Restoring [checksum.quor]"),
        logged(f"Copying file [{BACKUP}/checksum.quor] as [/tmp/bootmnt/checksum.quor], result[0]"),
    ], restore), restore


def test_second_update_backs_up_what_the_first_installed(make_sim, driver, old_partition):
    second = images(3, "zImage", "rd.bin", "vendor")
    sim = make_sim(appliance(old_partition(OLD), {PATCH: description(NEW),
                                                  "/volume1/upd@te2": description(second)}))
    steps = ("init", "backup", "install", "verify")
    assert run(sim, driver, *steps)[0] == ["init 0 flags 1 1 1", "backup 0", "install 0", "verify 0"]
    assert run(sim, driver, *steps, patch="/volume1/upd@te2")[0] == \
        ["init 0 flags 1 1 1", "backup 0", "install 0", "verify 0"]
    for name in second:
        assert_same_bytes(on_partition(sim, name), second[name])
        assert_same_bytes(sim.read(f"{BACKUP}/{name}", binary=True), NEW[name])
    assert sim.read(f"{BACKUP}/checksum.quor") == checksum_lines(sim.read(PATCH + "/checksum.quor"),
                                                                 ["zImage", "rd.bin", "vendor"])


def test_small_update_keeps_the_checksum_file(make_sim, driver, old_partition):
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(NEW)}))
    out, names = run(sim, driver, "init", "install-small")
    assert out == ["init 0 flags 1 1 1", "install-small 0"]
    assert names == ["checksum.quor", "rd.bin", "vendor", "zImage"]
    assert on_partition(sim, "checksum.quor").decode() == old["/checksum.quor"]
    for name, data in NEW.items():
        assert_same_bytes(on_partition(sim, name), data)
    assert not any("checksum" in line for line in boot_logs(sim)), boot_logs(sim)


def test_names_and_volume_path_reach_no_shell(make_sim, driver):
    volume = "/volume 1"
    patch = volume + "/upd@te"
    names = ["-rf", "$(touch x)"]
    old = {"/" + name: f"old {name}" for name in names}
    new = {name: f"new {name}".encode() for name in names}
    sim = make_sim(appliance(old, {patch: description(new)}, volume=volume))
    # Lines that only a grep taking the name as its pattern (not as options) selects.
    lines = "".join(f"1 2 {name} 3 4\n" for name in names)
    sim.write(patch + "/checksum.quor", sim.read(patch + "/checksum.quor") + lines)
    rows = [arg for name in names for arg in ("-row", name, name, "0")]
    out, listing = run(sim, driver, "-v", volume, *rows, "init", "backup", "install", patch=patch)
    assert out == ["init 0 flags 1 1", "backup 0", "install 0"]
    assert listing == sorted(["checksum.quor", *names])
    for name in names:
        assert_same_bytes(on_partition(sim, name), new[name])
        assert sim.read(f"{volume}/quorb@ckup/{name}") == f"old {name}"
    assert on_partition(sim, "checksum.quor").decode() == lines

    out, _ = run(sim, driver, "-v", volume, *rows, "init", "restore", patch=patch)
    assert out == ["init 0 flags 1 1", "restore 0"]
    assert_holds(sim, old)
    # The driver works from inside the patch directory, where a shell would have made x.
    assert not any(sim.exists(where + "/x") for where in (patch, volume, "/tmp"))
    assert on_partition(sim, "x") is None


KERNEL = 3584 << 10  # more than half of what an 8M partition holds


@pytest.mark.parametrize("case, kernel_size, installed, message", [
    # A killed run left its temporary copy behind: it is only in the way.
    ("stale copy", 50_000, 0, None),
    # Room for the new kernel in place of the old one, not beside it.
    ("no room for a second copy", KERNEL, 0, "no room for a temporary copy of /tmp/bootmnt/zImage, copying it in place"),
    # No room even in place: the old kernel is left whole.
    ("no room at all", 2 * KERNEL, -1, "no room for /tmp/bootmnt/zImage on its partition"),
])
def test_install_on_a_crowded_partition(make_sim, driver, old_partition, case, kernel_size, installed, message):
    old_files = {"zImage": images(5, "zImage", sizes={"zImage": KERNEL})["zImage"], "rd.bin": OLD["rd.bin"]}
    old = old_partition(old_files)
    if case == "stale copy":
        old["/.zImage.new"] = b"left by a killed run"
    new = images(6, "zImage", "rd.bin", sizes={"zImage": kernel_size})
    sim = make_sim(appliance(old, {PATCH: description(new)}, size="8M"))
    out, names = run(sim, driver, "init", "backup", "install", "verify")
    assert out == ["init 0 flags 1 1 0", "backup 0", f"install {installed}", "verify 0"]
    assert names == ["checksum.quor", "rd.bin", "zImage"]
    assert_holds(sim, {"/" + name: data for name, data in (new if installed == 0 else old_files).items()})
    logs = boot_logs(sim)
    if message:
        assert any(re.fullmatch(logged(message), line) for line in logs), logs
    else:
        assert not any("no room" in line for line in logs), logs
