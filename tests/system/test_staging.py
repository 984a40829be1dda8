"""The post-action inside the simulated appliance: the payload staged on a
real volume (moved or unpacked, chosen by its real free space), its checksum
line checked by the verifier, the companions, the removal after a failure,
and the system-migration copy on a real system partition mounted at /tmpRoot."""

import errno
import lzma
import os
import random
import re
import stat
import subprocess

import pytest

from conftest import asan_options_under_ptrace, assert_same_bytes, driver_path

VOLUME = "/volume1"
PATCH = VOLUME + "/upd@te"
SYSTEM_DEVICE = "/dev/sda1"
DEFAULTS_INFO = "/etc.defaults/quorinfo.conf"

RNG = random.Random(13)
# Half noise, half text: xz has something to do in both directions.
TAR = RNG.randbytes(200_000) + b"root:x:0:0:root:/root:/bin/sh\n" * 8000
PAYLOAD = lzma.compress(TAR, format=lzma.FORMAT_XZ)
IMAGES = {"zImage": RNG.randbytes(40_000), "rd.bin": RNG.randbytes(9_000)}


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "staging_driver")


def description(sizes=(2048, 0, 0, 0), payload=PAYLOAD, companions=(), files=()):
    keys = ("extractsize", "packageextractsize", "indexdbextractsize", "quorhdpackimgextractsize")
    desc = {
        "version": {"unique": "quor_x86_64_q7", "majorversion": 7, "minorversion": 1, "buildphase": "GM",
                    "buildnumber": 42218, **dict(zip(keys, sizes))},
        "images": [{"name": name, "content": content} for name, content in IMAGES.items()],
        "companions": list(companions),
        "files": list(files),
    }
    if payload is not None:
        desc["payload"] = {"name": "hda1.tgz", "content": payload}
    return desc


def appliance(desc, volume=None, system=True, patch=PATCH, info=None, files=None):
    fixture = {
        "volumes": [volume or {"mount": VOLUME, "fs": "ext4", "size": "64M"}],
        "patch_tree": {patch: desc},
        "files": dict(files or {}),
    }
    if system:
        fixture["loop_devices"] = {SYSTEM_DEVICE: {"size": "64M", "fs": "ext4",
                                                   "files": {"/etc.defaults/VERSION": 'buildnumber="1"\n'}}}
    if info:
        fixture["files"][DEFAULTS_INFO] = info
    return fixture


def run(sim, driver, *args, patch=PATCH, failing_syscalls=None):
    result = sim.run([driver, *args, patch], failing_syscalls=failing_syscalls)
    assert result.status == 0, result.stderr
    out = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert out["tmpRoot"] == "unmounted"
    return int(out["result"])


def updater_lines(sim):
    return [m.split(" ", 1)[1] for m in sim.syslog() if re.match(r"updater:\d+ ", m)]


def verify_volume(sim, build_dir):
    result = sim.run([driver_path(build_dir, "checksum_driver"), "verify", VOLUME])
    return result.stdout.strip()


def free_kib(sim):
    st = os.statvfs(sim.host_path(VOLUME))
    return st.f_bsize * st.f_bavail // 1024


def set_sizes(sim, sizes):
    """Rewrites the sizes in the patch's VERSION (same length class: the
    file keeps its one page on tmpfs)."""
    path = sim.host_path(PATCH + "/VERSION")
    text = path.read_text()
    for key, value in zip(("extractsize", "packageextractsize", "indexdbextractsize",
                           "quorhdpackimgextractsize"), sizes):
        text = re.sub(rf'^{key}=.*$', f'{key}="{value}"', text, flags=re.M)
    path.write_text(text)


# --------------------------------------------------------------------------
# Payload staging


@pytest.mark.parametrize("margin_kib, decompress, unpacked", [
    (10240, False, True),   # free space exactly need + 10240 KiB
    (10239, False, False),  # one KiB less
    (10239, True, True),    # -x unpacks regardless
])
def test_free_space_decides_between_unpack_and_move(make_sim, driver, build_dir, margin_kib, decompress,
                                                     unpacked):
    sim = make_sim(appliance(description(), volume={"mount": VOLUME, "fs": "tmpfs", "size": "48M"}, system=False))
    free = free_kib(sim)
    need = free - margin_kib
    # The need is split over all four sizes: each of them counts.
    set_sizes(sim, (need - 300, 100, 100, 100))
    assert free_kib(sim) == free

    assert run(sim, driver, *(["-x"] if decompress else []), "stage") == 0
    log = updater_lines(sim)
    require = f"Require {need + 10240} KB > free space {free} KB"
    if unpacked:
        assert "Decompress hda1.tgz to QuorUpgrade.tar" in log
        assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)
        assert not sim.exists(VOLUME + "/QuorUpgrade.tar.gz")
        assert require not in log
    else:
        assert log[:2] == [require, "Move hda1.tgz to QuorUpgrade.tar.gz"], log
        assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar.gz", binary=True), PAYLOAD)
        assert not sim.exists(PATCH + "/hda1.tgz")
        assert not sim.exists(VOLUME + "/QuorUpgrade.tar")
    staged = "QuorUpgrade.tar" if unpacked else "QuorUpgrade.tar.gz"
    assert f"checksum of {VOLUME}/{staged} is written" in log
    assert verify_volume(sim, build_dir) == "0x0000"
    line = sim.read(VOLUME + "/checksum.quor").split()
    assert line[1:3] == [str(len(TAR) if unpacked else len(PAYLOAD)), staged]
    assert sim.read("/tmp/update.progress").startswith("C:70:")


# A negative size never gets this far: the VERSION reader refuses it.
def test_unusable_sizes_move_the_payload(make_sim, driver, build_dir):
    sim = make_sim(appliance(description(sizes=(0, 0, 0, 0)), system=False))
    assert run(sim, driver, "stage") == 0
    assert updater_lines(sim)[:2] == ["Bad parameters 0", "Move hda1.tgz to QuorUpgrade.tar.gz"]
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar.gz", binary=True), PAYLOAD)
    assert verify_volume(sim, build_dir) == "0x0000"


def test_unpack_with_unknown_size_reports_no_progress_and_succeeds(make_sim, driver, build_dir):
    sim = make_sim(appliance(description(sizes=(0, 0, 0, 0)), system=False))
    assert run(sim, driver, "-x", "stage") == 0
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)
    assert verify_volume(sim, build_dir) == "0x0000"


def test_failing_decompressor_fails_and_leaves_no_tar(make_sim, driver):
    # The stream breaks near its end: xz has written most of the tar by then.
    corrupt = bytearray(PAYLOAD)
    corrupt[-40] ^= 0xFF
    sim = make_sim(appliance(description(payload=bytes(corrupt),
                                         companions=[{"name": "indexdb.txz", "content": b"idx"}]),
                             system=False))
    assert run(sim, driver, "-x", "stage") == 26
    log = updater_lines(sim)
    command = f"/usr/bin/xz -cd {PATCH}/hda1.tgz > {VOLUME}/QuorUpgrade.tar"
    assert f"UPDTExecute({command}) fail." in log
    assert log[-1] == "Fail to move/extract hda1 and packages!!"
    assert not sim.exists(VOLUME + "/QuorUpgrade.tar")
    assert not sim.exists(VOLUME + "/checksum.quor")
    # The companions stay in the patch: the staging stopped before them.
    assert sim.exists(PATCH + "/indexdb.txz")


def test_decompressor_that_cannot_be_waited_for_is_killed(make_sim, driver):
    """The parent's first wait fails (injected by strace, which traces the
    driver alone): the decompressor, blocked on a payload FIFO that nobody
    writes, must not outlive the failed staging."""
    sim = make_sim(appliance(description(), system=False))
    payload = sim.host_path(PATCH + "/hda1.tgz")
    payload.unlink()
    os.mkfifo(payload)
    script = (f'ASAN_OPTIONS={asan_options_under_ptrace()} /usr/bin/strace -qq -o /dev/null '
              '-e trace=wait4 -e inject=wait4:error=EIO:when=1 "$@"; '
              'for comm in /proc/[0-9]*/comm; do /bin/cat "$comm"; done 2>/dev/null')
    result = sim.run(["/bin/sh", "-c", script, "sh", driver, "-x", "stage", PATCH])
    assert "result 26" in result.stdout.splitlines(), result.stderr
    assert "xz" not in result.stdout.splitlines()
    assert not sim.exists(VOLUME + "/QuorUpgrade.tar")


STALE_ENTRIES = {
    "a link": {"symlink": "/etc/victim"},
    "a file of another user's": {"content": "theirs\n", "owner": 1001},
    "a folder": {"dir": {"inner": "in the way\n"}},
}


@pytest.mark.parametrize("entry", STALE_ENTRIES.values(), ids=STALE_ENTRIES.keys())
def test_whatever_stands_at_the_staged_names_is_replaced_by_fresh_files_of_roots(make_sim, driver, build_dir,
                                                                                 tmp_path, entry):
    """Nothing found at a staged name is written through, appended to, kept
    or moved into: each name ends as a fresh file (or folder) of root's."""
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "a.spk").write_bytes(b"spk")
    names = ("QuorUpgrade.tar", "checksum.quor", "QuorUpgradePackages", "QuorUpgradeIndexdb.txz")
    sim = make_sim(appliance(description(companions=[{"name": "packages", "source": str(packages)},
                                                     {"name": "indexdb.txz", "content": b"idx"}]),
                             system=False, files={"/etc/victim": "keep\n"}))
    for name in names:
        plant(sim.host_path(f"{VOLUME}/{name}"), entry)
    assert run(sim, driver, "-x", "stage") == 0
    assert sim.read("/etc/victim") == "keep\n"
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)
    assert verify_volume(sim, build_dir) == "0x0000"
    assert sorted(os.listdir(sim.host_path(VOLUME + "/QuorUpgradePackages"))) == ["a.spk"]
    assert sim.read(VOLUME + "/QuorUpgradeIndexdb.txz") == "idx"
    for name in names:
        st = os.lstat(sim.host_path(f"{VOLUME}/{name}"))
        assert (st.st_uid, st.st_mode & 0o022) == (0, 0), name
        assert stat.S_ISDIR(st.st_mode) == (name == "QuorUpgradePackages"), name


def plant(path, entry):
    if "symlink" in entry:
        path.symlink_to(entry["symlink"])
    elif "dir" in entry:
        path.mkdir()
        for name, content in entry["dir"].items():
            (path / name).write_text(content)
    else:
        path.write_text(entry["content"])
        os.chown(path, entry["owner"], entry["owner"])
        path.chmod(0o666)


def test_without_payload_only_the_companions_move(make_sim, driver, tmp_path):
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "a.spk").write_bytes(b"spk")
    companions = [{"name": "packages", "source": str(packages)},
                  {"name": "indexdb.txz", "content": b"idx"},
                  {"name": "quorhdpack_img.txz", "content": b"img"}]
    sim = make_sim(appliance(description(payload=None, companions=companions), system=False))
    assert run(sim, driver, "stage") == 0
    assert sim.read(VOLUME + "/QuorUpgradePackages/a.spk") == "spk"
    assert sim.read(VOLUME + "/QuorUpgradeIndexdb.txz") == "idx"
    assert sim.read(VOLUME + "/QuorUpgradeQuorhdpackImg.txz") == "img"
    for name in ("QuorUpgrade.tar", "QuorUpgrade.tar.gz", "checksum.quor"):
        assert not sim.exists(f"{VOLUME}/{name}")
    assert sim.read("/tmp/update.progress").startswith("C:70:")


def test_packages_that_cannot_move_are_only_logged(make_sim, driver, tmp_path):
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "a.spk").write_bytes(b"spk")
    companions = [{"name": "packages", "source": str(packages)}, {"name": "indexdb.txz", "content": b"idx"}]
    sim = make_sim(appliance(description(companions=companions), system=False,
                             files={VOLUME + "/QuorUpgradePackages": "in the way"}))
    # A file in the way that not even root may remove.
    stuck = sim.host_path(VOLUME + "/QuorUpgradePackages")
    subprocess.run(["/usr/bin/chattr", "+i", str(stuck)], check=True)
    try:
        assert run(sim, driver, "stage") == 0
    finally:
        subprocess.run(["/usr/bin/chattr", "-i", str(stuck)], check=True)
    assert f"mv packages to {VOLUME}/QuorUpgradePackages fail." in updater_lines(sim)
    assert sim.read(VOLUME + "/QuorUpgradeIndexdb.txz") == "idx"
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)


SYNCFS = {"x86_64": 306, "aarch64": 267}[os.uname().machine]


@pytest.mark.parametrize("args, extract_kib, staged", [
    (["-x"], 2048, "QuorUpgrade.tar"),
    ([], 900000, "QuorUpgrade.tar.gz"),  # no room to unpack: moved
])
def test_volume_that_cannot_be_flushed_fails_and_keeps_nothing_staged(make_sim, driver, tmp_path, args,
                                                                      extract_kib, staged):
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "a.spk").write_bytes(b"spk")
    companions = [{"name": "packages", "source": str(packages)}, {"name": "indexdb.txz", "content": b"idx"}]
    sim = make_sim(appliance(description(sizes=(extract_kib, 0, 0, 0), companions=companions), system=False))
    assert run(sim, driver, *args, "stage", failing_syscalls={SYNCFS: errno.EIO}) == 26
    log = updater_lines(sim)
    assert f"checksum of {VOLUME}/{staged} is written" in log
    assert log[-2:] == [f"failed to flush {VOLUME} to disk [Input/output error]",
                        "Fail to move/extract hda1 and packages!!"]
    assert sorted(p.name for p in sim.host_path(VOLUME).iterdir() if p.name.startswith("QuorUpgrade")) == []


def test_removal_takes_every_staged_item_but_the_checksum_file(make_sim, driver):
    staged = {VOLUME + "/QuorUpgrade.tar": "t", VOLUME + "/QuorUpgrade.tar.gz": "g",
              VOLUME + "/QuorUpgradePackages/x/y": "p", VOLUME + "/QuorUpgradeIndexdb.txz": "i",
              VOLUME + "/QuorUpgradeQuorhdpackImg.txz": "h", VOLUME + "/checksum.quor": "c"}
    sim = make_sim(appliance(description(), system=False, files=staged))
    assert run(sim, driver, "remove") == 0
    assert [p for p in staged if sim.exists(p)] == [VOLUME + "/checksum.quor"]
    assert updater_lines(sim) == []


# --------------------------------------------------------------------------
# Post-action and the system-migration copy


def patch_lines(sim, names):
    lines = sim.read(PATCH + "/checksum.quor").splitlines()
    return sorted(line for line in lines if line.split()[2] in names)


def test_post_action_copies_system_files_that_verify(make_sim, driver, build_dir):
    sim = make_sim(appliance(description()))
    assert run(sim, driver, "post") == 0
    names = {"zImage", "rd.bin", "VERSION"}
    for name in names:
        assert_same_bytes(sim.read_on_device(SYSTEM_DEVICE, f"/.quor/patch/{name}", binary=True),
                          sim.host_path(f"{PATCH}/{name}").read_bytes(), name)
    assert sim.read_on_device(SYSTEM_DEVICE, "/.quor/patch/hda1.tgz") is None
    copied = sim.read_on_device(SYSTEM_DEVICE, "/.quor/patch/checksum.quor").splitlines()
    assert sorted(copied) == patch_lines(sim, names)
    assert "successfully backup image for System Migration in path (/tmpRoot/.quor/patch)." in updater_lines(sim)
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)

    check = sim.run(["/bin/sh", "-c", f"mkdir -p /tmpRoot && mount {SYSTEM_DEVICE} /tmpRoot && "
                     "updater -a /tmpRoot; s=$?; umount /tmpRoot; exit $s"])
    assert check.status == 0, sim.syslog()


def test_backup_replaces_an_old_copy_as_a_whole(make_sim, driver):
    fixture = appliance(description())
    fixture["loop_devices"][SYSTEM_DEVICE]["files"]["/.quor/patch/stale"] = "old"
    sim = make_sim(fixture)
    assert run(sim, driver, "post") == 0
    assert sim.read_on_device(SYSTEM_DEVICE, "/.quor/patch/stale") is None
    assert sim.read_on_device(SYSTEM_DEVICE, "/.quor/patch/zImage") is not None


@pytest.mark.parametrize("case, args, info, system, result, backup, staged", [
    ("dual head, backup fails", [], 'support_dual_head="yes"\n', False, 61, False, False),
    ("single head, backup fails", [], None, False, 0, False, True),
    ("usbbox", [], 'usbbox="yes"\n', True, 0, False, True),
    ("small update", ["-r"], None, True, 0, False, False),
    ("small update with -i", ["-r", "-i"], None, True, 0, True, False),
])
def test_post_action_paths(make_sim, driver, case, args, info, system, result, backup, staged):
    sim = make_sim(appliance(description(), system=system, info=info))
    assert run(sim, driver, *args, "post") == result, case
    log = updater_lines(sim)
    if system:
        made = sim.read_on_device(SYSTEM_DEVICE, "/.quor/patch/zImage") is not None
        assert made == backup, case
    if not system:
        assert "fail to mount root partition at /tmpRoot" in log
        assert "Failed to backup image" in log
    assert sim.exists(VOLUME + "/QuorUpgrade.tar") == staged, case


def test_dual_head_marker_of_another_user_does_not_make_a_failed_backup_fatal(make_sim, driver):
    marker = {"/tmp/.dualhead": {"content": "", "owner": 1234}}
    sim = make_sim(appliance(description(), system=False, files=marker))
    assert run(sim, driver, "post") == 0
    assert "Failed to backup image" in updater_lines(sim)
    assert any(re.fullmatch(r"platform:\d+ ignoring \[/tmp/\.dualhead\]: not a regular file of root's", line)
               for line in sim.syslog())
    assert sim.exists(VOLUME + "/QuorUpgrade.tar")


def test_system_file_without_checksum_line_fails_the_backup(make_sim, driver):
    sim = make_sim(appliance(description(), files={PATCH + "/extra.bin": "not listed"}))
    assert run(sim, driver, "backup") == -1
    log = updater_lines(sim)
    assert "failed to get checksum, file(extra.bin), Error[1]" in log
    assert log[-1] == "fail to back up image to /tmpRoot/.quor/patch"


def test_names_with_shell_metacharacters_stay_plain_names(make_sim, driver, build_dir):
    patch = VOLUME + "/upd@te $(touch pwned);touch pwned"
    odd = "z$(touch${IFS}pwned);`touch${IFS}pwned`"
    sim = make_sim(appliance(description(files=[{"name": odd, "content": "odd"}]), patch=patch))
    assert run(sim, driver, "-x", "post", patch=patch) == 0
    assert sim.read_on_device(SYSTEM_DEVICE, f"/.quor/patch/{odd}") == "odd"
    assert "successfully backup image for System Migration in path (/tmpRoot/.quor/patch)." in updater_lines(sim)
    assert_same_bytes(sim.read(VOLUME + "/QuorUpgrade.tar", binary=True), TAR)
    assert verify_volume(sim, build_dir) == "0x0000"
    found = [os.path.join(d, f) for d, _, fs in os.walk(sim.host_path(VOLUME)) for f in fs if f == "pwned"]
    assert found == []
    assert not sim.exists("/tmp/pwned")
