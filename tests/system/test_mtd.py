"""The MTD device operations inside the simulated appliance, against the
flash simulator bound at /dev/mtd0../dev/mtd5: results, what the chip holds
afterwards, and the one syslog line each failure writes."""

import re
import syslog
from dataclasses import dataclass, field
from typing import Callable, Optional

import pytest

from conftest import assert_same_bytes, driver_path
import quorsim

K = 1024
BLOCK = 64 * K

# A 1 MiB chip: mtd0 2 blocks, mtd1 4, mtd2 7, then one block each. vendor is
# full of bytes that never end a directory, so reading it as one runs off
# its end.
LAYOUT = """\
chip size=1M erasesize=64K
part mtd0 name=RedBoot offset=0 size=128K image=redboot.bin
part mtd1 name=zImage offset=128K size=256K image=zimage.bin
part mtd2 name=rd.gz offset=384K size=448K image=rd.bin
part mtd3 name=vendor offset=832K size=64K image=vendor.bin
part mtd4 name="RedBoot config" offset=896K size=64K
part mtd5 name="FIS directory" offset=960K size=64K
"""
IMAGES = {
    "redboot.bin": bytes(range(256)) * 160,  # 40 KiB
    "zimage.bin": b"\x12\x34" * (50 * K),    # 100 KiB
    "rd.bin": b"\x56" * (300 * K),
    "vendor.bin": b"\x5a" * (64 * K),
}
ENTRIES = [
    "entry name=RedBoot flash_base=0x00000000 size=0x00020000 data_length=0x0000A000",
    "entry name=zImage flash_base=0x00020000 size=0x00040000 data_length=0x00019000",
    "entry name=rd.gz flash_base=0x00060000 size=0x00070000 data_length=0x0004B000",
    "entry name=vendor flash_base=0x000D0000 size=0x00010000 data_length=0x00010000",
    "entry name=RedBoot config flash_base=0x000E0000 size=0x00010000 data_length=0x00000000",
    "entry name=FIS directory flash_base=0x000F0000 size=0x00010000 data_length=0x00000000",
]


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "mtd_driver")


def flash_fixture(description=LAYOUT, faults=None):
    return {"flash": {"description": description, "images": IMAGES, "faults": faults}}


def chip_bytes(sim):
    return (sim.flash.state / "chip.img").read_bytes()


def part(state, file):
    return next(p for p in state["partitions"] if p["file"] == file)


def op(name, message):
    """A "%s(%d): " message of operation `name`."""
    return re.escape(name) + r"\(\d+\): " + re.escape(message)


def unchanged(sim):
    data = chip_bytes(sim)
    assert_same_bytes(data[128 * K:228 * K], IMAGES["zimage.bin"])
    assert all(p["locked"] == [0] * len(p["locked"]) for p in sim.flash.inspect()["partitions"])


def erased(start, end):
    def check(sim):
        data = chip_bytes(sim)
        assert_same_bytes(data[start:end], b"\xff" * (end - start))
        before = IMAGES["zimage.bin"] + b"\xff" * (156 * K)
        assert_same_bytes(data[128 * K:start], before[:start - 128 * K])
    return check


def locks(expected):
    def check(sim):
        assert part(sim.flash.inspect(), "mtd1")["locked"] == expected
        assert part(sim.flash.inspect(), "mtd0")["locked"] == [0, 0]
    return check


def window(file, offset, size):
    def check(sim):
        p = part(sim.flash.inspect(), file)
        assert (p["offset"], p["size"]) == (offset, size)
    return check


def fis(name, flash_base, mem_base, size, data_length):
    def check(sim):
        entry = next(e for e in sim.flash.inspect()["fis"] if e["name"] == name)
        assert (entry["flash_base"], entry["mem_base"], entry["size"], entry["data_length"]) == \
            (flash_base, mem_base, size, data_length)
    return check


@dataclass
class Case:
    name: str
    steps: list
    out: list
    logs: list = field(default_factory=list)
    check: Optional[Callable] = None
    description: str = LAYOUT
    faults: Optional[str] = None

    def __str__(self):
        return self.name


LOCKED = LAYOUT.replace("image=zimage.bin", "image=zimage.bin lock=yes")
EMPTY = LAYOUT + "fis-directory empty\n"
GPI = "QUORMTDGetPartitionInfo"

CASES = [
    # Reading the FIS directory
    Case("count", ["partinfo", "/dev/mtd5", "count"], ["partinfo result=6 bytes=1536"]),
    Case("count empty directory", ["partinfo", "/dev/mtd5", "count"], ["partinfo result=0 bytes=0"],
         description=EMPTY),
    Case("copy into exact buffer", ["partinfo", "/dev/mtd5", "copy", "1536"],
         ["partinfo result=6 bytes=1536", *ENTRIES]),
    Case("copy one byte short", ["partinfo", "/dev/mtd5", "copy", "1535"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "not enough memory")]),
    Case("copy empty directory", ["partinfo", "/dev/mtd5", "copy", "256"], ["partinfo result=0 bytes=0"],
         description=EMPTY),
    Case("copy with size 0", ["partinfo", "/dev/mtd5", "copy", "0"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "parameter error")]),
    Case("copy with negative size", ["partinfo", "/dev/mtd5", "copy", "-256"],
         ["partinfo result=-1 bytes=-12345"], [op(GPI, "parameter error")]),
    Case("size without buffer", ["partinfo", "/dev/mtd5", "nobuf", "1536"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "parameter error")]),
    Case("no out-argument", ["partinfo", "/dev/mtd5", "noout"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "parameter error")]),
    Case("null device", ["partinfo", "null", "count"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "parameter error")]),
    Case("missing device", ["partinfo", "/dev/mtd9", "count"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "fail to open mtd device, errno = 2")]),
    Case("directory without end", ["partinfo", "/dev/mtd3", "count"], ["partinfo result=-1 bytes=-12345"],
         [op(GPI, "failed to read from /dev/mtd3(errno = 0)")]),
    # Geometry
    Case("info", ["info", "/dev/mtd1", "32"],
         ["info result=0 type=3 flags=0xC00 size=0x40000 erasesize=0x10000 writesize=1 oobsize=0"]),
    Case("info into a larger buffer", ["info", "/dev/mtd5", "64"],
         ["info result=0 type=3 flags=0xC00 size=0x10000 erasesize=0x10000 writesize=1 oobsize=0 rest=zero"]),
    Case("info 31-byte buffer", ["info", "/dev/mtd1", "31"], ["info result=-1"],
         [op("QUORMTDGetDeviceInfo", "parameter error")]),
    Case("info null buffer", ["info-nobuf", "/dev/mtd1"], ["info-nobuf result=-1"],
         [op("QUORMTDGetDeviceInfo", "parameter error")]),
    Case("info null device", ["info", "null", "32"], ["info result=-1"],
         [op("QUORMTDGetDeviceInfo", "parameter error")]),
    Case("info missing device", ["info", "/dev/mtd9", "32"], ["info result=-1"],
         [op("QUORMTDGetDeviceInfo", "fail to open mtd device, errno = 2")]),
    Case("info of a non-MTD file", ["info", "/dev/null", "32"], ["info result=-1"],
         [op("QUORMTDGetDeviceInfo", "fail to get mtd size, errno = 25")]),
    # Erasing
    Case("erase partition", ["erase", "/dev/mtd1"], ["erase result=0"], check=erased(128 * K, 384 * K)),
    Case("erase last block", ["erase-range", "/dev/mtd1", "0x30000", "0x10000"], ["erase-range result=0"],
         check=erased(320 * K, 384 * K)),
    Case("erase range starting at the size", ["erase-range", "/dev/mtd1", "0x40000", "0x10000"],
         ["erase-range result=-1"], [op("QUORMTDErasePartitionRange", "parameter error")], unchanged),
    Case("erase range one byte beyond", ["erase-range", "/dev/mtd1", "0x30000", "0x10001"],
         ["erase-range result=-1"], [op("QUORMTDErasePartitionRange", "parameter error")], unchanged),
    Case("erase range longer than the partition", ["erase-range", "/dev/mtd1", "0", "0x50000"],
         ["erase-range result=-1"], [op("QUORMTDErasePartitionRange", "parameter error")], unchanged),
    Case("erase range of length 0", ["erase-range", "/dev/mtd1", "0", "0"],
         ["erase-range result=-1"], [op("QUORMTDErasePartitionRange", "parameter error")], unchanged),
    Case("erase range misaligned", ["erase-range", "/dev/mtd1", "0x100", "0x10000"], ["erase-range result=-1"],
         [re.escape("Could not erase MTD device: /dev/mtd1, errno = 22")], unchanged),
    Case("erase locked partition", ["erase", "/dev/mtd1"], ["erase result=-1"],
         [re.escape("Could not erase MTD device: /dev/mtd1, errno = 30")], description=LOCKED),
    Case("erase missing device", ["erase", "/dev/mtd9"], ["erase result=-1"],
         [op("QUORMTDErasePartition", "fail to open mtd device /dev/mtd9, errno = 2")]),
    Case("erase of a non-MTD file", ["erase", "/dev/null"], ["erase result=-1"],
         [op("QUORMTDErasePartition", "Could not get MTD device info for /dev/null, errno = 25")]),
    Case("erase range of a non-MTD file", ["erase-range", "/dev/null", "0", "1"], ["erase-range result=-1"],
         [op("QUORMTDErasePartitionRange", "Could not get MTD device info for /dev/null, errno = 25")]),
    Case("erase range missing device", ["erase-range", "/dev/mtd9", "0", "0x10000"], ["erase-range result=-1"],
         [op("QUORMTDErasePartitionRange", "fail to open mtd device /dev/mtd9, errno = 2")]),
    Case("erase null device", ["erase", "null", "erase-range", "null", "0", "1"],
         ["erase result=-1", "erase-range result=-1"],
         [op("QUORMTDErasePartition", "parameter error"), op("QUORMTDErasePartitionRange", "parameter error")]),
    # Locking
    Case("lock", ["lock", "/dev/mtd1", "1"], ["lock result=0"], check=locks([1, 1, 1, 1])),
    Case("lock then unlock", ["lock", "/dev/mtd1", "1", "lock", "/dev/mtd1", "0"], ["lock result=0"] * 2,
         check=locks([0, 0, 0, 0])),
    Case("any other value unlocks", ["lock", "/dev/mtd1", "2"], ["lock result=0"], check=locks([0, 0, 0, 0]),
         description=LOCKED),
    Case("lock null device", ["lock", "null", "1"], ["lock result=-1"], [op("QUORMTDILock", "parameter error")]),
    Case("lock missing device", ["lock", "/dev/mtd9", "1"], ["lock result=-1"],
         [op("QUORMTDILock", "fail to open mtd device /dev/mtd9, errno = 2")]),
    Case("lock and unlock refused by the chip", ["lock", "/dev/mtd1", "1", "lock", "/dev/mtd1", "0"],
         ["lock result=-1"] * 2, [re.escape("Could not lock/unlock MTD device: /dev/mtd1, errno = 5")] * 2,
         unchanged, faults="fail lock mtd1 1\nfail unlock mtd1 1\n"),
    Case("lock of a non-MTD file", ["lock", "/dev/null", "1"], ["lock result=-1"],
         [op("QUORMTDILock", "Could not get MTD device info for /dev/null, errno = 25")]),
    # The appliance kernel's requests
    Case("resize", ["resize", "/dev/mtd2", "0x70000", "0x60000"], ["resize result=0"],
         check=window("mtd2", 0x70000, 0x60000)),
    Case("resize misaligned", ["resize", "/dev/mtd2", "0x70001", "0x60000"], ["resize result=-1"],
         [re.escape("Failed to set the mtd info of /dev/mtd2 by ioctl, errno = 22")],
         window("mtd2", 0x60000, 0x70000)),
    Case("resize null device", ["resize", "null", "0", "0x10000"], ["resize result=-1"],
         [op("QUORMTDModifyPartitionSize", "parameter error")]),
    Case("resize missing device", ["resize", "/dev/mtd9", "0", "0x10000"], ["resize result=-1"],
         [op("QUORMTDModifyPartitionSize", "fail to open mtd device /dev/mtd9, errno = 2")]),
    Case("fis entry update", ["fisentry", "/dev/mtd5", "RD.GZ", "0x70000", "0x60000", "0x1234"],
         ["fisentry result=0"], check=fis("rd.gz", 0x70000, 0x60000, 0x60000, 0x1234)),
    Case("fis entry of an unknown name", ["fisentry", "/dev/mtd5", "initrd", "0", "0x10000", "1"],
         ["fisentry result=-1"],
         [re.escape("QUORMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2")]),
    Case("fis entry null device", ["fisentry", "null", "zImage", "0", "0x10000", "1"], ["fisentry result=-1"],
         [op("QUORMTDModifyFISEntry", "parameter error")]),
    Case("fis entry null record", ["fisentry", "/dev/mtd5", "null", "0", "0", "0"], ["fisentry result=-1"],
         [op("QUORMTDModifyFISEntry", "parameter error")]),
    Case("fis entry missing device", ["fisentry", "/dev/mtd9", "zImage", "0", "0x10000", "1"],
         ["fisentry result=-1"], [op("QUORMTDModifyFISEntry", "fail to open mtd device /dev/mtd9, errno = 2")]),
    # Faults
    Case("second erase of mtd1 fails", ["erase", "/dev/mtd1", "erase", "/dev/mtd1"],
         ["erase result=0", "erase result=-1"], [re.escape("Could not erase MTD device: /dev/mtd1, errno = 5")],
         faults="fail erase mtd1 2\n"),
]


@pytest.mark.parametrize("case", CASES, ids=str)
def test_mtd_operations(make_sim, driver, case):
    sim = make_sim(flash_fixture(case.description, case.faults))
    result = sim.run([driver, *case.steps])
    assert result.status == 0, result.stderr
    assert result.stdout.splitlines() == case.out
    logged = sim.syslog_entries()
    assert len(logged) == len(case.logs), logged
    for pattern, (priority, line) in zip(case.logs, logged):
        assert re.fullmatch(pattern, line), (pattern, line)
        assert priority & 7 == syslog.LOG_ERR, (priority, line)
    if case.check:
        case.check(sim)


def test_power_cut_keeps_the_chip_and_a_new_serve_serves_it(make_sim, driver):
    sim = make_sim(flash_fixture(faults="power-cut 2\n"))
    result = sim.run([driver, "erase-range", "/dev/mtd3", "0", "0x10000", "lock", "/dev/mtd1", "1",
                      "erase", "/dev/mtd2", "info", "/dev/mtd1", "32"])
    assert result.stdout.splitlines() == ["erase-range result=0", "lock result=0", "erase result=-1",
                                          "info result=-1"]
    cut, after = sim.syslog()
    assert cut == "Could not erase MTD device: /dev/mtd2, errno = 5"
    assert re.fullmatch(op("QUORMTDGetDeviceInfo", "fail to get mtd size, errno = 5"), after)

    sim.flash.stop()
    state = sim.flash.inspect()
    data = chip_bytes(sim)
    assert state["operations"] == 2
    assert_same_bytes(data[832 * K:896 * K], b"\xff" * BLOCK)
    assert_same_bytes(data[384 * K:684 * K], IMAGES["rd.bin"])
    assert part(state, "mtd1")["locked"] == [1, 1, 1, 1]

    # Reboot: the same state, powered again.
    sim.flash.serve()
    result = sim.run([driver, "partinfo", "/dev/mtd5", "count", "erase", "/dev/mtd1", "lock", "/dev/mtd1", "0",
                      "erase", "/dev/mtd1"])
    assert result.stdout.splitlines() == ["partinfo result=6 bytes=1536", "erase result=-1", "lock result=0",
                                          "erase result=0"]
    assert_same_bytes(chip_bytes(sim)[128 * K:384 * K], b"\xff" * (256 * K))


def test_a_failing_test_leaves_no_flash_behind(build_dir):
    with pytest.raises(RuntimeError):
        with quorsim.Sim(flash_fixture(), build_dir) as sim:
            mount, pid, work = str(sim.flash.mount), sim.flash.pid, sim.work
            raise RuntimeError("the test fails here")
    assert mount not in quorsim.mount_points()
    try:  # gone, or a zombie that its new parent has not reaped yet
        with open(f"/proc/{pid}/stat") as f:
            assert f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        pass
    assert not work.exists()
