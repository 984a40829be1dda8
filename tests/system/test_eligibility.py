"""Upgrade eligibility inside the simulated appliance: the disk check (-d) of
the installer environment, the analysis of an update run (through a test
driver until the run calls it), and the command and system-partition mount
helpers they rest on."""

import re

import pytest

from conftest import driver_path

INFO = "/etc.defaults/quorinfo.conf"
MESSAGE = "/tmp/update.message"
UPDATE_LOG = "/var/log/quorupdate.log"
RAID_INFO = "supportraid=yes\nunique=quor_x86\n"


def version(major=6, minor=2, build=7321, product="6.2"):
    return (f"majorversion={major}\nminorversion={minor}\nbuildphase=0\nproductversion={product}\n"
            f"buildnumber={build}\n")


def patch_version(build=7400, major=6, unique="quor_x86", extract=300000, package=102400):
    return (f"unique={unique}\n{version(major=major, build=build)}extractsize={extract}\n"
            f"packageextractsize={package}\nindexdbextractsize=0\nquorhdpackimgextractsize=0\n")


def disk(files=None, size="2G", fs="ext4"):
    """The system partition at /dev/md0; files None gives an empty file system."""
    device = {"size": size}
    if fs:
        device["fs"] = fs
        device["files"] = files or {}
    return {"/dev/md0": device}


def disk_system(build=7321, unique="quor_x86"):
    return {"/etc.defaults/VERSION": version(build=build), "/etc.defaults/quorinfo.conf": f"unique={unique}\n"}


def appliance(installed, patch=None, devices=None, system=None, volumes=None):
    fixture = {
        "installed": installed,
        "trees": {"/patch": None},
        "files": {INFO: RAID_INFO, "/etc.defaults/VERSION": system or version(build=7321)},
        "loop_devices": devices if devices is not None else disk(disk_system()),
    }
    if patch is not None:
        fixture["files"]["/patch/VERSION"] = patch
    if volumes:
        fixture["volumes"] = volumes
    return fixture


def logged(sim, message):
    pattern = re.compile(r"updater:\d+ " + re.escape(message))
    return any(pattern.fullmatch(line) for line in sim.syslog())


def run_then_mounts(sim, argv):
    """Runs argv inside, then reads /proc/mounts in the same private root:
    (exit status, stdout of argv, whether /tmpRoot is still mounted)."""
    script = '"$@"; status=$?; echo "status=$status"; cat /proc/mounts'
    result = sim.run(["/bin/sh", "-c", script, "sh", *argv])
    out, _, mounts = result.stdout.partition("status=")
    status, _, mounts = mounts.partition("\n")
    return int(status), out, any(line.split()[1] == "/tmpRoot" for line in mounts.splitlines())


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "eligibility_driver")


def named(rows):
    """Parameter rows whose first field, the case's name, is its test id."""
    return [pytest.param(*row, id=row[0]) for row in rows]


def message(sim):
    return sim.read(MESSAGE)


# --------------------------------------------------------------------------
# updater -d


@pytest.mark.parametrize("name, patch, devices, status", named([
    ("equal build accepted on disk", patch_version(build=7321), disk(disk_system(build=7321)), 0),
    ("older patch", patch_version(build=7300), disk(disk_system(build=7321)), 10),
    ("patch major 1", patch_version(build=7400, major=1), disk(disk_system()), 13),
    ("patch VERSION without its sizes", "unique=quor_x86\n" + version(), disk(disk_system()), 7),
    ("disk without a system", patch_version(build=7300), disk(None), 0),
    ("device that cannot be mounted", patch_version(), disk(fs=None), 5),
]))
def test_disk_check_in_installer(make_sim, name, patch, devices, status):
    sim = make_sim(appliance(False, patch, devices))
    got, _, mounted = run_then_mounts(sim, ["updater", "-d", "/patch"])
    assert got == status
    assert not mounted
    if status == 5:
        assert logged(sim, "fail to mount root partition at /tmpRoot")
    if name.startswith("equal"):
        assert sim.read(UPDATE_LOG).endswith("\tUpgrade from version 6.2.7321 to version 6.2.7321\n")


def test_disk_check_on_installed_system_mounts_nothing(make_sim):
    sim = make_sim(appliance(True, patch_version()))
    status, _, mounted = run_then_mounts(sim, ["updater", "-d", "/patch"])
    assert (status, mounted) == (255, False)
    assert logged(sim, "Bad parameters: is network install: 0")
    assert not any("/tmpRoot" in line for line in sim.syslog())


# --------------------------------------------------------------------------
# UpgradeAnalyze


def analyze(sim, driver, installer=0):
    status, out, mounted = run_then_mounts(sim, [driver, "analyze", "/patch", str(installer)])
    assert status == 0
    return int(re.search(r"result=(-?\d+)", out).group(1)), mounted


@pytest.mark.parametrize("name, patch, system, devices, failure", named([
    ("no patch VERSION", None, None, None, 7),
    ("patch without unique", patch_version().replace("unique=quor_x86\n", ""), None, None, 9),
    ("system partition too small", patch_version(extract=300000), None, disk(size="300M", fs=None), 16),
    ("another model", patch_version(unique="quor_arm"), None, None, 12),
    ("same model in other letters", patch_version(unique="QUOR_X86"), None, None, 0),
    ("older patch", patch_version(build=7000), None, None, 10),
    ("system too old", patch_version(), version(major=6, minor=0, build=7320), None, 20),
]))
def test_analysis_on_installed_system(make_sim, driver, name, patch, system, devices, failure):
    sim = make_sim(appliance(True, patch, devices, system))
    assert analyze(sim, driver)[0] == failure
    expected_message = {
        16: 'extramsg="System volume is insufficient to extract upgrade patch, please backup all files and '
            'restore to factory default."\n',
        20: 'extramsg="Please upgrade to KOS 6.0-7321 first."\n',
    }.get(failure)
    assert message(sim) == expected_message
    if failure == 12:
        assert logged(sim, "Org Unique = [quor_x86], New Unique=[quor_arm]")
    if failure == 0:
        assert sim.read(UPDATE_LOG).endswith("\tUpgrade from version 6.2.7321 to version 6.2.7400\n")
        # A system later than build 7277 gets no volume space test.
        assert not any("CheckPackageSize" in line for line in sim.syslog())


@pytest.mark.parametrize("name, devices, failure", named([
    ("disk system older than the patch", disk(disk_system(build=7321)), 0),
    ("disk system newer than the patch", disk(disk_system(build=7500)), 10),
    ("disk without a system", disk(None), 0),
    ("device that cannot be mounted", disk(fs=None), 5),
]))
def test_analysis_in_installer_checks_the_disk_and_unmounts(make_sim, driver, name, devices, failure):
    sim = make_sim(appliance(False, patch_version(build=7400), devices))
    result, mounted = analyze(sim, driver, installer=1)
    assert (result, mounted) == (failure, False)
    if failure == 5:
        assert logged(sim, "fail to mount root partition at /tmpRoot")


def test_analysis_in_installer_unmounts_after_an_early_refusal(make_sim, driver):
    # The running installer reports another model: the refusal comes before
    # the disk is looked at, and /tmpRoot, mounted beforehand, is released.
    sim = make_sim(appliance(False, patch_version(unique="quor_arm")))
    status, out, mounted = run_then_mounts(
        sim, [driver, "mount", "/dev/md0", "analyze", "/patch", "1"])
    assert "mount result=0" in out and "analyze result=12" in out
    assert not mounted


def test_analysis_tests_volume_space_for_old_systems(make_sim, driver):
    # Only the installer lets a system of build 7277 or older through the
    # rules, so only there does the volume test show.
    sim = make_sim(appliance(False, patch_version(package=102400), system=version(build=7000),
                             volumes=[{"mount": "/volume1", "fs": "tmpfs", "size": "1M"}]))
    assert analyze(sim, driver, installer=1) == (16, False)
    assert message(sim).startswith('extramsg="Insufficient capacity for update.')


# --------------------------------------------------------------------------
# Commands and the /tmpRoot mount


def test_execute_counts_non_zero_exits_and_signals_as_failures(make_sim, driver):
    sim = make_sim({})
    result = sim.run([driver, "execute", "exit 0", "execute", "exit 1", "execute", "kill -KILL $$",
                      "execute", "-"])
    assert result.stdout.splitlines() == ["execute result=0", "execute result=-1", "execute result=-1",
                                          "execute result=-1"]
    failures = [line for line in sim.syslog() if "failed to execute" in line]
    assert [re.sub(r"^updater:\d+ UPDTExecute\(\d+\)", "updater:N UPDTExecute(N)", line)
            for line in failures] == [
        "updater:N UPDTExecute(N): failed to execute cmd=[exit 1], ret = 1",
        "updater:N UPDTExecute(N): failed to execute cmd=[kill -KILL $$], ret = 9",
    ]


def test_mount_twice_is_accepted_and_a_bad_device_is_reported(make_sim, driver):
    sim = make_sim({"loop_devices": {**disk(disk_system()), "/dev/sdb1": {"size": "8M"}}})
    status, out, mounted = run_then_mounts(
        sim, [driver, "mount", "/dev/md0", "mount", "/dev/md0", "execute", "test -f /tmpRoot/etc.defaults/VERSION"])
    assert out.splitlines() == ["mount result=0", "mount result=0", "execute result=0"]
    assert mounted
    assert logged(sim, "already mounted. dev=/dev/md0, path=/tmpRoot")

    status, out, mounted = run_then_mounts(sim, [driver, "mount", "/dev/sdb1"])
    assert out.splitlines()[-1] != "mount result=0" and not mounted
    assert logged(sim, "mount root partition failed. devPath=/dev/sdb1, path=/tmpRoot")
