"""Capacity checks inside the simulated appliance: the system partition's size
from a real block device or from the partitioning tool, and free space on
real volumes of an exact size."""

import re

import pytest

from conftest import driver_path

INFO = "/etc.defaults/quorinfo.conf"
MESSAGE = "/tmp/update.message"


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "eligibility_driver")


def named(rows):
    """Parameter rows whose first field, the case's name, is its test id."""
    return [pytest.param(*row, id=row[0]) for row in rows]


def logged(sim, message):
    pattern = re.compile(r"updater:\d+ " + re.escape(message))
    return any(pattern.fullmatch(line) for line in sim.syslog())


def run(sim, driver, *steps):
    result = sim.run([driver, *steps])
    assert result.status == 0, result.stderr
    return result.stdout.splitlines()


# --------------------------------------------------------------------------
# System partition


@pytest.mark.parametrize("size, extract, result", [
    ("2G", 300000, 1),
    ("300M", 300000, 0),   # 307200 KiB < 310240
    ("300M", 296960, 1),   # exactly extractsize + 10240
    ("300M", 296961, 0),
])
def test_raid_system_device_size(make_sim, driver, size, extract, result):
    sim = make_sim({"files": {INFO: "supportraid=yes\n"}, "loop_devices": {"/dev/md0": {"size": size}}})
    assert run(sim, driver, "capacity", str(extract)) == [f"capacity result={result}"]
    if size == "300M" and extract == 300000:
        assert logged(sim, "System Partition is not sufficient. (307200 < 310240)")


def test_raid_without_device_fails_closed(make_sim, driver):
    sim = make_sim({"files": {INFO: "supportraid=yes\n"}})
    assert run(sim, driver, "capacity", "1") == ["capacity result=0"]
    assert logged(sim, "Failed to open [/dev/md0]")


def partitions(sectors1, start3):
    table = {}
    if sectors1 is not None:
        table["1"] = f"/dev/sda1 2048 {2048 + sectors1 - 1} {sectors1} fd Linux raid autodetect"
    if start3 is not None:
        table["3"] = f"/dev/sda3 {start3} {start3 + 999999} 1000000 fd Linux raid autodetect"
    return {"/dev/sda": table}


# With extractsize 400000 every case fails, and the log shows the size taken.
@pytest.mark.parametrize("sectors1, start3, size, message", [
    (530082, 1333332, 361431, None),
    (273042, 1333332, 361431, None),
    (530082, 1333331, 265041, "System Partition is not resizeable. (1333331)"),
    (530083, 1333332, 265041, None),
    (530082, None, 265041, "RCPartitionConfigs(/dev/sda3) failed"),
])
def test_partition_size_on_models_without_raid(make_sim, driver, sectors1, start3, size, message):
    sim = make_sim({"files": {INFO: "supportraid=no\n"}, "sfdisk": partitions(sectors1, start3)})
    assert run(sim, driver, "capacity", "400000", "resizable", str(sectors1)) == [
        "capacity result=0", f"resizable result={int(size == 361431)}"]
    assert logged(sim, f"System Partition is not sufficient. ({size} < 410240)")
    if message:
        assert logged(sim, message)


def test_grown_partition_size_is_enough_up_to_its_margin(make_sim, driver):
    sim = make_sim({"files": {INFO: "supportraid=no\n"}, "sfdisk": partitions(530082, 1333332)})
    assert run(sim, driver, "capacity", "351191", "capacity", "351192") == [
        "capacity result=1", "capacity result=0"]


def test_unreadable_partition_table_fails_closed(make_sim, driver):
    sim = make_sim({"files": {INFO: "supportraid=no\n"}, "sfdisk": partitions(None, 1333332)})
    assert run(sim, driver, "capacity", "1") == ["capacity result=0"]
    assert logged(sim, "RCPartitionConfigs(/dev/sda1) failed")


# --------------------------------------------------------------------------
# Volumes


def tmpfs(mount, size, ro=False):
    return {"mount": mount, "fs": "tmpfs", "size": size, "ro": ro}


INSUFFICIENT = ('extramsg="Insufficient capacity for update. Please make sure the volume has at least '
                '201.00 MB available."\n')


@pytest.mark.parametrize("name, volumes, result, found", named([
    ("exactly twice the packages is not enough", [tmpfs("/volume1", "200M")], -1, (1, 0)),
    ("a little more is", [tmpfs("/volume1", "201M")], 0, (1, 0)),
    ("external volume and a full internal one", [tmpfs("/volumeUSB1/usbshare", "300M"), tmpfs("/volume1", "1M")],
     -1, (2, 1)),
    ("only an external volume", [tmpfs("/volumeUSB1/usbshare", "1M")], 0, None),
    ("no volume at all", [], 0, None),
    ("a read-only volume does not help", [tmpfs("/volume1", "1M"), tmpfs("/volume2", "300M", ro=True)], -1, (1, 0)),
    ("the second internal volume has room", [tmpfs("/volume1", "1M"), tmpfs("/volume2", "300M")], 0, (2, 0)),
]))
def test_package_space_on_volumes(make_sim, driver, name, volumes, result, found):
    sim = make_sim({"volumes": volumes})
    assert run(sim, driver, "package", "102400") == [f"package result={result}"]
    assert sim.read(MESSAGE) == (INSUFFICIENT if result else None)
    finds = [line for line in sim.syslog() if "Find [" in line]
    if found:
        assert logged(sim, "[CheckPackageSize] Find [%d] internal volume, external volume count= [%d]" % found)
        assert len(finds) == 1
    else:
        assert finds == []
    assert logged(sim, f"CheckPackageSize, err={result}")
