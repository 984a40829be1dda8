"""The flash plan, backup, write, verify and rollback inside the simulated
appliance, against the flash simulator at /dev/mtd0../dev/mtd5, called the
way the update run calls them (through the test driver).  What the chip holds
afterwards is checked with the simulator's inspector and boot check."""

import os
import random
import re
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pytest

import raw_copies
from conftest import assert_same_bytes, driver_path

K = 1024
BLOCK = 64 * K

# A 2 MiB chip: RedBoot 2 blocks, zImage 8, rd.gz 19, then one block each.
LAYOUT = """\
chip size=2M erasesize=64K
part mtd0 name=RedBoot offset=0 size=128K image=redboot.bin
part mtd1 name=zImage offset=128K size=512K image=zimage.bin
part mtd2 name=rd.gz offset=640K size=1216K image=rd.bin
part mtd3 name=vendor offset=1856K size=64K image=vendor.bin
part mtd4 name="RedBoot config" offset=1920K size=64K image=config.bin
part mtd5 name="FIS directory" offset=1984K size=64K
"""
OLD = {
    "redboot.bin": bytes(range(256)) * 160,  # 40 KiB
    "zimage.bin": b"\x11" * (300 * K),
    "rd.bin": b"\x22" * (600 * K),
    "vendor.bin": b"\x33" * (64 * K),
    "config.bin": b"config\n" * 100,
}
PATCH_DIR = "/patch"
_rng = random.Random(1234)
NEW_ZIMAGE = _rng.randbytes(450 * K)   # 8 blocks: fits
BIG_ZIMAGE = _rng.randbytes(600 * K)   # 10 blocks: 2 more than its partition
NEW_RD = _rng.randbytes(700 * K)       # 11 of 19 blocks


def fixture(patch, description=LAYOUT, faults=None, images=None):
    files = {f"{PATCH_DIR}/{name}": data for name, data in patch.items()}
    return {
        "flash": {"description": description, "images": OLD if images is None else images, "faults": faults},
        "trees": {PATCH_DIR: None},
        "files": files,
    }


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "flash_driver")


def run(sim, driver, *steps):
    result = sim.run([driver, "patchdir", PATCH_DIR, "read", *steps])
    assert result.status == 0, result.stderr
    return result.stdout.splitlines()


def results(lines):
    """{"plan": 0, ...} from the driver's "STEP result=R" lines."""
    return {m.group(1): int(m.group(2)) for m in (re.match(r"(\w+) result=(-?\d+)", l) for l in lines) if m}


def chip(sim):
    return (sim.flash.state / "chip.img").read_bytes()


def fis(sim):
    return {e["name"]: e for e in sim.flash.inspect()["fis"]}


def windows(sim):
    return {p["file"]: (p["offset"], p["size"]) for p in sim.flash.inspect()["partitions"]}


def entry(sim, name):
    e = fis(sim)[name]
    return e["flash_base"], e["size"], e["data_length"]


def host_file(sim, name, data):
    """A file on the host holding `data`, for boot-check --compare."""
    path = sim.work / f"compare-{name}"
    path.write_bytes(data)
    return path


def boot_check(sim, **images):
    compare = {name.replace("_", "."): host_file(sim, name, data) for name, data in images.items()}
    return sim.flash.boot_check(compare)


def logged(sim, pattern):
    return [line for line in sim.syslog() if re.search(pattern, line)]


# ---------------------------------------------------------------------------
# A whole run


def test_whole_run_on_the_default_chip(make_sim, driver):
    zimage, rd = _rng.randbytes(1024 * K + 5), _rng.randbytes(2 * 1024 * K)
    # The default chip is erased: a boot loader of 0xFF bytes is what mtd0 holds once padded.
    sim = make_sim(fixture({"zImage": zimage, "rd.bin": rd, "RedBoot.msys": b"\xff" * 1000}, description=None))
    before = fis(sim)
    original = chip(sim)
    lines = run(sim, driver, "plan", "backup", "patch")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": 0}

    after = fis(sim)
    z, r = before["zImage"], before["rd.gz"]
    assert entry(sim, "zImage") == (z["flash_base"], z["size"], len(zimage))
    assert entry(sim, "rd.gz") == (r["flash_base"], r["size"], len(rd))
    for untouched in ("RedBoot", "vendor", "RedBoot config", "FIS directory"):
        assert after[untouched] == before[untouched]
    data = chip(sim)
    assert_same_bytes(data[z["flash_base"]:z["flash_base"] + z["size"]], zimage + b"\xff" * (z["size"] - len(zimage)))
    assert_same_bytes(data[r["flash_base"]:r["flash_base"] + len(rd)], rd)
    assert_same_bytes(data[:before["RedBoot"]["size"]], b"\xff" * before["RedBoot"]["size"])

    assert "Skipping RedBoot.msys due to the checksum matches" in sim.syslog()
    assert "UPDTDoPatch: skip updating [RedBoot]" in sim.syslog()
    assert "UPDTDoPatch: skip updating [vendor]" in sim.syslog()
    assert not sim.exists("/tmp/imgbuff.tmp")
    # The boot loader is erased on this chip, so the chip as a whole does not boot.
    report = boot_check(sim, zImage=zimage, rd_gz=rd).stdout
    assert re.search(r"^zImage: .* ok$", report, re.M) and re.search(r"^rd\.gz: .* ok$", report, re.M), report

    # Raw copies of every partition, names with blanks included, root's
    # alone, and their record: the directory they came from, each copy's
    # size and CRC.
    folder = Path(sim.host_path(f"{PATCH_DIR}/b@ckup"))
    assert sorted(os.listdir(folder)) == sorted([f"mtd_{name}" for name in before] + ["record"])
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    for p in sim.flash.inspect()["partitions"]:
        copy = folder / f"mtd_{p['name']}"
        assert stat.S_IMODE(copy.stat().st_mode) == 0o600
        assert_same_bytes(copy.read_bytes(), original[p["offset"]:p["offset"] + p["size"]], copy.name)
    record = raw_copies.parse_record((folder / "record").read_text(encoding="latin-1"))
    assert [e[:16].rstrip(b"\0").decode() for e in record["directory"]] == list(before)
    assert raw_copies.whole_set(folder)


@pytest.mark.parametrize("redboot, written", [
    (OLD["redboot.bin"], False),
    (OLD["redboot.bin"] + b"\xff" * 100, False),
    (OLD["redboot.bin"][:-1] + b"\x00", True),
    (b"\xff" + OLD["redboot.bin"][1:], True),
], ids=["identical", "identical once padded", "last byte differs", "first byte differs"])
def test_boot_loader_is_written_only_when_it_differs(make_sim, driver, redboot, written):
    sim = make_sim(fixture({"RedBoot.msys": redboot}))
    old_chip = chip(sim)
    lines = run(sim, driver, "plan", "rows", "patch")
    assert results(lines)["patch"] == 0
    assert f"row RedBoot start=0x0 size=0x20000 datalen={len(redboot) if written else 40960} balance=1 " \
           f"extra=0 fneedupdate={int(written)}" in lines
    if written:
        assert_same_bytes(chip(sim)[:len(redboot)], redboot)
    else:
        assert_same_bytes(chip(sim)[:128 * K], old_chip[:128 * K])
    assert ("Skipping RedBoot.msys due to the checksum matches" in sim.syslog()) != written
    # Compared block by block with mtd0: no scratch copy in /tmp.
    assert not sim.exists("/tmp/imgbuff.tmp")


def test_an_image_that_grows_takes_blocks_from_its_neighbour(make_sim, driver):
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}))
    lines = run(sim, driver, "plan", "backup", "patch", "rows")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": 0}
    assert "row zImage start=0x20000 size=0xA0000 datalen=614400 balance=0 extra=2 fneedupdate=1" in lines
    assert "row rd.gz start=0xC0000 size=0x110000 datalen=716800 balance=6 extra=-2 fneedupdate=1" in lines
    assert logged(sim, r"^UPDTDoPatch\(\d+\): NEED RESIZE THE PARTITION$")
    w = windows(sim)
    assert (w["mtd1"], w["mtd2"], w["mtd3"]) == ((0x20000, 0xA0000), (0xC0000, 0x110000), (0x1D0000, 0x10000))
    assert entry(sim, "zImage") == (0x20000, 0xA0000, len(BIG_ZIMAGE))
    assert entry(sim, "rd.gz") == (0xC0000, 0x110000, len(NEW_RD))
    assert boot_check(sim, zImage=BIG_ZIMAGE, rd_gz=NEW_RD, RedBoot=OLD["redboot.bin"]).returncode == 0


@pytest.mark.parametrize("rd_blocks, result", [(24, 0), (25, -1)])
def test_images_up_to_the_flash_size(make_sim, driver, rd_blocks, result):
    # 8 blocks of zImage and the ramdisk's; kept partitions do not count. The flash has 32.
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": bytes(rd_blocks * BLOCK)}))
    assert results(run(sim, driver, "plan")) == {"plan": result}
    limit = logged(sim, r"^UPDTInitPatchInfo\(\d+\): the binary size exceeds flash size limit\(total = 33\)$")
    assert len(limit) == (result != 0)


# ---------------------------------------------------------------------------
# Faults injected by the flash simulator


@dataclass
class FaultCase:
    name: str
    faults: Optional[str]
    result: int
    logs: list = field(default_factory=list)   # patterns, in order
    description: str = LAYOUT
    steps: tuple = ()                          # driver steps between plan and patch
    untouched: bool = False                    # the chip must be as before
    patch: dict = field(default_factory=lambda: {"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD})

    def __str__(self):
        return self.name


def erase_try(device, attempt):
    return re.escape(f"(UPDTDoPatch) Try to Erase MTD Partition({device}), [{attempt}/3]...")


def failed_after(device, count):
    return re.escape(f"(UPDTDoPatch) Try to Update [{device}] {count} counts failed ...")


BIG_BLOCKS = """\
chip size=8M erasesize=1M
part mtd0 name=RedBoot offset=0 size=1M
part mtd1 name=zImage offset=1M size=2M
part mtd2 name=rd.gz offset=3M size=2M
part mtd3 name=vendor offset=5M size=1M
part mtd4 name="RedBoot config" offset=6M size=1M
part mtd5 name="FIS directory" offset=7M size=1M
"""
ODD_BLOCKS = """\
chip size=2304K erasesize=192K
part mtd0 name=RedBoot offset=0 size=192K
part mtd1 name=zImage offset=192K size=576K
part mtd2 name=rd.gz offset=768K size=960K
part mtd3 name=vendor offset=1728K size=192K
part mtd4 name="RedBoot config" offset=1920K size=192K
part mtd5 name="FIS directory" offset=2112K size=192K
"""
# The kernel lies after vendor, away from the ramdisk that gives it blocks.
KERNEL_AFTER_VENDOR = """\
chip size=2M erasesize=64K
part mtd0 name=RedBoot offset=0 size=128K image=redboot.bin
part mtd2 name=rd.gz offset=128K size=1216K image=rd.bin
part mtd3 name=vendor offset=1344K size=64K image=vendor.bin
part mtd1 name=zImage offset=1408K size=512K image=zimage.bin
part mtd4 name="RedBoot config" offset=1920K size=64K image=config.bin
part mtd5 name="FIS directory" offset=1984K size=64K
"""
# The boot loader has the most spare blocks, so it gives zImage one and moves.
DONOR_LAYOUT = """\
chip size=2M erasesize=64K
part mtd0 name=RedBoot offset=0 size=256K image=redboot.bin
part mtd1 name=zImage offset=256K size=512K image=zimage.bin
part mtd2 name=rd.gz offset=768K size=1088K image=rd.bin
part mtd3 name=vendor offset=1856K size=64K image=vendor.bin
part mtd4 name="RedBoot config" offset=1920K size=64K image=config.bin
part mtd5 name="FIS directory" offset=1984K size=64K
"""

FAULT_CASES = [
    # The old kernel fills blocks 0-4; blocks 5-7 read as erased and are erased all the same.
    FaultCase("a failing erase ends the attempt; the next one writes", "fail erase mtd1 1\n", 0,
              [re.escape("UPDTDoPatch: QUORMTDErasePartitionRange() 0 - 524288 fail"),
               erase_try("/dev/mtd1", 1), re.escape("(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd1), [1/3]..."),
               re.escape("UPDTDoPatch: Finish updating [zImage]")]),
    FaultCase("a write failing once succeeds on the second attempt", "fail write mtd2 3\n", 0,
              [re.escape("(UPDTCopyFile) write file [/dev/mtd2] error: (5) Input/output error."),
               erase_try("/dev/mtd2", 1), re.escape("UPDTDoPatch: Finish updating [rd.gz]")]),
    FaultCase("a bit flipped after a write is found and the next attempt erases again",
              "flip write mtd1 1 at=8300 bit=3\n", 0,
              [re.escape("(UPDTVerifyFile) compare file [/patch/zImage] vs [/dev/mtd1] error at offset 0x2000"),
               erase_try("/dev/mtd1", 1), re.escape("UPDTDoPatch: Finish updating [zImage]")]),
    FaultCase("a bit flipped in the last, partial chunk is found at that chunk's offset",
              "flip write mtd1 29 at=459000 bit=3\n", 0,
              [re.escape("(UPDTVerifyFile) compare file [/patch/zImage] vs [/dev/mtd1] error at offset 0x70000"),
               erase_try("/dev/mtd1", 1), re.escape("UPDTDoPatch: Finish updating [zImage]")]),
    FaultCase("a bit flipped after the image in its last block is found and erased again",
              "flip write mtd1 29 at=470000 bit=3\n", 0,
              [re.escape("(UPDTVerifyFile) [/dev/mtd1] holds data after its image at offset 0x72bf0"),
               erase_try("/dev/mtd1", 1), re.escape("UPDTDoPatch: Finish updating [zImage]")]),
    FaultCase("an unlock refused ends the attempt", "fail unlock mtd1 1\n", 0,
              [re.escape("UPDTDoPatch: unlock [/dev/mtd1] fail"), erase_try("/dev/mtd1", 1)]),
    FaultCase("a write failing three times fails the update", "fail write mtd2 1\nfail write mtd2 2\n"
              "fail write mtd2 3\n", -1,
              [erase_try("/dev/mtd2", 0), erase_try("/dev/mtd2", 1), erase_try("/dev/mtd2", 2),
               failed_after("/dev/mtd2", 3)]),
    FaultCase("erase blocks above 512 KiB: given up at once", None, -1,
              [re.escape("(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"),
               failed_after("/dev/mtd1", 1)], description=BIG_BLOCKS, untouched=True),
    FaultCase("erase blocks that do not divide the 512 KiB step: given up at once", None, -1,
              [re.escape("(UPDTDoPatch) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"),
               failed_after("/dev/mtd1", 1)], description=ODD_BLOCKS, untouched=True),
    FaultCase("an image cut short after the plan fails before anything is erased", None, -1,
              [re.escape("(UPDTDoPatch) [/patch/zImage] holds 100000 bytes, the plan 460800: changed since the plan")],
              steps=("truncate", "zImage", "100000"), untouched=True),
    FaultCase("an image grown after the plan fails before anything is erased", None, -1,
              [re.escape("(UPDTDoPatch) [/patch/rd.bin] holds 720000 bytes, the plan 716800: changed since the plan")],
              steps=("truncate", "rd.bin", "720000"), untouched=True),
    FaultCase("a kernel after vendor may not grow over the partition behind it", None, -1,
              [r"NEED RESIZE THE PARTITION$",
               re.escape("): partition [zImage] 0x00160000+0x00090000 overlaps [RedBoot config] 0x001E0000+0x00010000")],
              description=KERNEL_AFTER_VENDOR, untouched=True,
              patch={"zImage": _rng.randbytes(8 * BLOCK + 1), "rd.bin": NEW_RD}),
    FaultCase("an image emptied after the plan fails before anything is erased", None, -1,
              [re.escape("(UPDTDoPatch) nothing to write from [/patch/rd.bin]")],
              steps=("truncate", "rd.bin", "0"), untouched=True),
    FaultCase("a partition that must move without its image in the patch fails before anything is erased",
              None, -1,
              [r"NEED RESIZE THE PARTITION$",
               re.escape("(UPDTDoPatch) open [/patch/RedBoot.msys] error: (2) No such file or directory.")],
              description=DONOR_LAYOUT, untouched=True,
              patch={"zImage": BIG_ZIMAGE, "rd.bin": _rng.randbytes(1000 * K)}),
]


@pytest.mark.parametrize("case", FAULT_CASES, ids=str)
def test_write_faults(make_sim, driver, case):
    images = OLD if case.description in (LAYOUT, DONOR_LAYOUT, KERNEL_AFTER_VENDOR) else {}
    sim = make_sim(fixture(case.patch, case.description, case.faults, images))
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", *case.steps, "patch")
    assert results(lines) == {"plan": 0, "patch": case.result}, sim.syslog()
    log = sim.syslog()
    at = 0
    for pattern in case.logs:
        found = [i for i in range(at, len(log)) if re.search(pattern, log[i])]
        assert found, (pattern, log[at:])
        at = found[0] + 1
    if case.untouched:
        assert_same_bytes(chip(sim), old_chip)
        assert fis(sim) == old_fis
    if case.result == 0:
        assert boot_check(sim, zImage=NEW_ZIMAGE, rd_gz=NEW_RD).returncode == 0


def test_a_block_that_never_erases_is_never_programmed(make_sim, driver):
    # zImage's first block (chip block 2) refuses every erase. Programming it
    # anyway would leave old AND new there; it keeps its old bytes, so the
    # rollback has nothing to undo in it.
    faults = "".join(f"fail erase block:2 {k}\n" for k in range(1, 20))
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert not logged(sim, r"Try to Write MTD Partition\(/dev/mtd1\)")
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_image_that_is_no_regular_file_fails_before_anything_is_erased(make_sim, driver, kind):
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}))
    image = sim.host_path(f"{PATCH_DIR}/rd.bin")
    image.unlink()
    if kind == "directory":
        image.mkdir()
    else:
        os.mkfifo(image)
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", "patch")
    assert results(lines) == {"plan": 0, "patch": -1}, sim.syslog()
    assert logged(sim, re.escape("(UPDTDoPatch) nothing to write from [/patch/rd.bin]"))
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis


# ---------------------------------------------------------------------------
# Writing only what changes


def journaled(sim, faults=None):
    """Serves the chip again with a journal of its operations."""
    sim.flash.stop()
    sim.flash.serve(faults, journal=True)


def operations(sim, file=None):
    """(number, kind, file, chip address, length) of each counted operation."""
    ops = []
    for line in sim.flash.journal():
        n, kind, f, address, length, _ = line.split()
        if kind != "read" and file in (None, f):
            ops.append((int(n), kind, f, int(address, 16), int(length)))
    return ops


def expected_chip(old_chip, old_fis, rows, images):
    """The chip a whole update must leave, computed from the images and the
    plan's rows alone: each written partition holds its image, then 0xFF to
    its end, and its FIS entry the row's bounds and length."""
    chip = bytearray(old_chip)
    directory = len(chip) - BLOCK
    for row in rows:
        if not row["written"]:
            continue
        image = images[row["file"]]
        start, size = row["start"], row["size"]
        chip[start:start + size] = image + b"\xff" * (size - len(image))
        position = directory + 256 * list(old_fis).index(row["part"])
        chip[position + 16:position + 20] = row["start"].to_bytes(4, "little")
        chip[position + 24:position + 28] = row["size"].to_bytes(4, "little")
        chip[position + 32:position + 36] = len(image).to_bytes(4, "little")
    return bytes(chip)


def plan_rows(lines, files):
    """The rows the driver printed last, with the file each writes."""
    rows = {}
    for line in lines:
        m = re.match(r"row (.+?) start=0x(\w+) size=0x(\w+) datalen=(-?\d+) .* fneedupdate=(\d)$", line)
        if m:
            rows[m.group(1)] = {"part": m.group(1), "start": int(m.group(2), 16), "size": int(m.group(3), 16),
                                "file": files.get(m.group(1)), "written": m.group(5) == "1"}
    return list(rows.values())


FILES = {"RedBoot": "RedBoot.msys", "zImage": "zImage", "rd.gz": "rd.bin"}


@pytest.mark.parametrize("description, patch", [
    (LAYOUT, {"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}),
    (LAYOUT, {"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}),
    (LAYOUT, {"zImage": OLD["zimage.bin"][:100 * K], "rd.bin": OLD["rd.bin"]}),
    (DONOR_LAYOUT, {"zImage": BIG_ZIMAGE, "rd.bin": _rng.randbytes(1000 * K), "RedBoot.msys": OLD["redboot.bin"]}),
], ids=["new images in place", "the kernel grows into rd.gz", "the kernel shrinks",
        "the boot loader gives blocks and moves"])
def test_the_chip_after_a_whole_update_is_the_expected_one(make_sim, driver, description, patch):
    sim = make_sim(fixture(patch, description=description))
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", "patch", "rows")
    assert results(lines) == {"plan": 0, "patch": 0}
    images = {name: data for name, data in patch.items()}
    rows = plan_rows(lines, FILES)
    assert_same_bytes(chip(sim), expected_chip(old_chip, old_fis, rows, images))
    assert {r["part"]: (r["start"], r["size"]) for r in rows if r["written"]} == \
        {name: (e["flash_base"], e["size"]) for name, e in fis(sim).items() if name in FILES and
         any(r["part"] == name and r["written"] for r in rows)}


def test_partitions_that_hold_their_image_are_only_verified(make_sim, driver):
    sim = make_sim(fixture({"zImage": OLD["zimage.bin"], "rd.bin": OLD["rd.bin"], "RedBoot.msys": OLD["redboot.bin"]}))
    old_chip, old_fis = chip(sim), fis(sim)
    journaled(sim)
    lines = run(sim, driver, "plan", "patch")
    assert results(lines) == {"plan": 0, "patch": 0}
    assert operations(sim) == []
    assert chip(sim) == old_chip and fis(sim) == old_fis
    for device, image in (("/dev/mtd1", "zImage"), ("/dev/mtd2", "rd.bin")):
        assert f"UPDTDoPatch: [{device}] already holds [/patch/{image}]: not erased, not written, only verified" \
            in sim.syslog()
    assert logged(sim, re.escape("Try to Verify")) == []


def test_only_the_blocks_that_change_are_erased_and_programmed(make_sim, driver):
    # The new kernel differs from the installed one in its fourth block only;
    # the ramdisk is the installed one.
    zimage = bytearray(OLD["zimage.bin"])
    zimage[3 * BLOCK + 10] ^= 0xFF
    sim = make_sim(fixture({"zImage": bytes(zimage), "rd.bin": OLD["rd.bin"]}))
    journaled(sim)
    lines = run(sim, driver, "plan", "patch")
    assert results(lines) == {"plan": 0, "patch": 0}
    block = 128 * K + 3 * BLOCK
    # The FIS entry already holds the kernel's bounds and length.
    assert [(kind, address, length) for _, kind, _, address, length in operations(sim)] == \
        [("resize", 128 * K, 512 * K), ("unlock", 128 * K, 512 * K), ("erase", block, BLOCK)] + \
        [("write", block + k * 16 * K, 16 * K) for k in range(4)]
    assert "UPDTDoPatch: FIS entry of [zImage] already holds its bounds and length" in sim.syslog()
    assert_same_bytes(chip(sim)[128 * K:128 * K + len(zimage)], bytes(zimage))


def test_blocks_beyond_the_image_are_erased_after_the_last_fis_entry(make_sim, driver):
    # The kernel shrinks from five blocks to two, and the ramdisk changes:
    # the kernel's old blocks 2-4 are erased only once both entries are new.
    zimage = _rng.randbytes(100 * K)
    sim = make_sim(fixture({"zImage": zimage, "rd.bin": NEW_RD}))
    journaled(sim)
    lines = run(sim, driver, "plan", "patch")
    assert results(lines) == {"plan": 0, "patch": 0}
    ops = operations(sim)
    last_entry = max(n for n, kind, *_ in ops if kind == "fis-update")
    tail = [(n, address, length) for n, kind, f, address, length in ops if kind == "erase" and
            address >= 128 * K + 2 * BLOCK and f == "mtd1"]
    assert [(address, length) for _, address, length in tail] == [(128 * K + 2 * BLOCK, 3 * BLOCK)]
    assert tail[0][0] > last_entry
    # rd.gz's blocks beyond its new image were erased already: none is erased again.
    assert not [op for op in ops if op[1] == "erase" and op[2] == "mtd2" and op[3] >= 640 * K + 11 * BLOCK]
    assert_same_bytes(chip(sim)[128 * K:640 * K], zimage + b"\xff" * (512 * K - len(zimage)))
    assert boot_check(sim, zImage=zimage, rd_gz=NEW_RD).returncode == 0


def test_a_tail_block_that_never_erases_leaves_the_new_images(make_sim, driver):
    # The kernel shrinks from five blocks to two; chip block 5 (its fourth)
    # refuses every erase.
    zimage = _rng.randbytes(100 * K)
    faults = "".join(f"fail erase block:5 {k}\n" for k in range(1, 5))
    sim = make_sim(fixture({"zImage": zimage, "rd.bin": NEW_RD}, faults=faults))
    lines = run(sim, driver, "plan", "backup", "patch")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": 0}, sim.syslog()
    assert logged(sim, re.escape("UPDTDoPatch: [/dev/mtd1] keeps data beyond its image at 196608 - 327680"))
    assert logged(sim, re.escape("UPDTDoPatch: [/dev/mtd1] keeps its new image; the blocks beyond it are left"))
    assert entry(sim, "zImage") == (128 * K, 512 * K, len(zimage))
    assert boot_check(sim, zImage=zimage, rd_gz=NEW_RD, RedBoot=OLD["redboot.bin"]).returncode == 0


# ---------------------------------------------------------------------------
# Rollback


def test_rollback_restores_every_partition_marked_for_update(make_sim, driver):
    config = b"new config\n" * 50
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n"
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD, "RedBoot Config": config}, faults=faults))
    old_chip, old_fis, old_windows = chip(sim), fis(sim), windows(sim)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    # zImage was written into rd.gz's first blocks before rd.gz failed;
    # "RedBoot config" was never reached, and is restored all the same.
    assert fis(sim) == old_fis
    assert windows(sim) == old_windows
    assert_same_bytes(chip(sim), old_chip)
    assert "UPDTRollBack: skip recoverying [RedBoot]" in sim.syslog()
    assert "UPDTRollBack: [/dev/mtd4] already holds [/patch/b@ckup/mtd_RedBoot config]" in sim.syslog()
    assert boot_check(sim, zImage=OLD["zimage.bin"], rd_gz=OLD["rd.bin"], RedBoot=OLD["redboot.bin"]).returncode == 0


def test_rollback_rewrites_only_the_blocks_that_differ_from_the_backup(make_sim, driver):
    # zImage is written and gets its new entry; rd.gz's image blocks are
    # erased and its three writes fail. Its blocks past the old image and
    # its entry never changed.
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n"
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}))
    old_chip, old_fis = chip(sim), fis(sim)
    journaled(sim, faults)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis
    ops = operations(sim)
    resizes = [i for i, op in enumerate(ops) if op[1] == "resize"]
    rollback = [(kind, f, address, length) for _, kind, f, address, length in ops[resizes[2]:]]
    changes = [(kind, f, address, length) for kind, f, address, length in rollback if kind in ("erase", "fis-update")]
    # zImage's five blocks of the old image and its entry, rd.gz's ten blocks
    # of the old image; then, with both old images back, zImage's three
    # blocks that the new image took past the old one.
    assert changes == [("erase", "mtd1", 128 * K, 320 * K), ("fis-update", "mtd5", 1984 * K, BLOCK),
                       ("erase", "mtd2", 640 * K, 640 * K), ("erase", "mtd1", 448 * K, 192 * K)], rollback


def test_a_refusal_before_the_first_erase_is_rolled_back_without_an_erase(make_sim, driver):
    # The kernel grows: zImage's window moves, then rd.gz's resize is refused.
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}))
    old_chip, old_fis, old_windows = chip(sim), fis(sim), windows(sim)
    journaled(sim, "fail resize mtd2 1\n")
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert {kind for _, kind, *_ in operations(sim)} <= {"resize", "unlock"}
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis
    assert windows(sim) == old_windows


def test_rollback_restores_a_partition_only_the_adjustment_marked(make_sim, driver):
    # The boot loader is unchanged, so the plan leaves it; then it gives two
    # blocks to the growing kernel, which marks it, and rd.gz fails.
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n"
    patch = {"zImage": BIG_ZIMAGE, "rd.bin": _rng.randbytes(1000 * K), "RedBoot.msys": OLD["redboot.bin"]}
    sim = make_sim(fixture(patch, description=DONOR_LAYOUT, faults=faults))
    old_chip, old_fis, old_windows = chip(sim), fis(sim), windows(sim)
    lines = run(sim, driver, "plan", "rows", "backup", "patch", "rows", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert "row RedBoot start=0x0 size=0x40000 datalen=40960 balance=3 extra=0 fneedupdate=0" in lines
    assert "row RedBoot start=0x0 size=0x20000 datalen=40960 balance=1 extra=-2 fneedupdate=1" in lines
    assert fis(sim) == old_fis
    assert entry(sim, "RedBoot") == (0, 0x40000, 40960)
    assert windows(sim) == old_windows
    assert_same_bytes(chip(sim), old_chip)


def test_a_partition_that_never_verifies_keeps_its_old_entry(make_sim, driver):
    # Every attempt's first write into zImage's first block (block 2 once the
    # kernel has grown) takes a flipped bit, so no verify passes.
    faults = "".join(f"flip write block:2 {k} at=100\n" for k in (1, 5, 9))
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    lines = run(sim, driver, "plan", "patch")
    assert results(lines) == {"plan": 0, "patch": -1}
    compare = re.escape("(UPDTVerifyFile) compare file [/patch/zImage] vs [/dev/mtd1] error at offset 0x0")
    assert len(logged(sim, compare)) == 3
    assert logged(sim, failed_after("/dev/mtd1", 3))
    assert entry(sim, "zImage") == (0x20000, 0x80000, len(OLD["zimage.bin"]))
    assert entry(sim, "rd.gz") == (0xA0000, 0x130000, len(OLD["rd.bin"]))


def test_rollback_reads_the_restored_partition_back_and_tries_again(make_sim, driver):
    # rd.gz fails its three writes; the restore's first write then takes a
    # flipped bit, which the read-back finds; the second attempt restores it.
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\nflip write mtd2 4 at=70000\n"
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert logged(sim, re.escape("(UPDTRollBack) compare file [/patch/b@ckup/mtd_rd.gz] vs [/dev/mtd2] error at "
                                 "offset 0x10000"))
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis


@pytest.mark.parametrize("faults", ["fail fis-update mtd5 1\n", "fail fis-update mtd5 2\n",
                                    "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n"
                                    "fail fis-update mtd5 2\n"],
                         ids=["kernel's entry", "ramdisk's entry", "an entry of the rollback"])
def test_a_directory_rewrite_that_fails_is_rolled_back_from_the_raw_copy(make_sim, driver, faults):
    # A failing entry update erases the directory's only block first, as the
    # kernel's does: every entry is gone, and the rollback puts the whole
    # directory back from its raw copy before it restores the partitions.
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    old_chip, old_fis = chip(sim), fis(sim)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": 0}
    assert_same_bytes(chip(sim), old_chip)
    assert fis(sim) == old_fis
    assert boot_check(sim, zImage=OLD["zimage.bin"], rd_gz=OLD["rd.bin"], RedBoot=OLD["redboot.bin"]).returncode == 0


def test_rollback_goes_on_with_the_other_partitions_after_one_that_fails(make_sim, driver):
    # The kernel grows into rd.gz's blocks and is written; rd.gz fails its
    # three writes, and every restore of the kernel's first block (chip
    # block 2) fails too. rd.gz, after it in the table, is restored all the same.
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n" + "".join(
        f"fail erase block:2 {k}\n" for k in range(2, 20))
    sim = make_sim(fixture({"zImage": BIG_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    old_chip = chip(sim)
    lines = run(sim, driver, "plan", "backup", "patch", "rollback")
    assert results(lines) == {"plan": 0, "backup": 0, "patch": -1, "rollback": -1}
    assert logged(sim, re.escape("UPDTRollBack: [zImage] is not restored"))
    assert entry(sim, "rd.gz") == (640 * K, 1216 * K, len(OLD["rd.bin"]))
    assert_same_bytes(chip(sim)[640 * K:1856 * K], old_chip[640 * K:1856 * K])


@pytest.mark.parametrize("name", ["a;touch /tmp/x", "../x", "$(touch /tmp/x)"])
def test_backup_refuses_names_outside_the_device_map(make_sim, driver, name):
    description = LAYOUT.replace("name=vendor", f'name="{name}"')
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE}, description=description))
    lines = run(sim, driver, "backup")
    assert results(lines) == {"backup": -1}
    assert logged(sim, r"^UPDTBackupOldPartition\(\d+\): fail to get device path$")
    assert not sim.exists("/tmp/x")
    assert sorted(os.listdir(sim.host_path(PATCH_DIR))) == ["b@ckup", "zImage"]
    assert sorted(os.listdir(sim.host_path(f"{PATCH_DIR}/b@ckup"))) == ["mtd_RedBoot", "mtd_rd.gz", "mtd_zImage"]


# ---------------------------------------------------------------------------
# Progress


def progress_records(sim, argv):
    """Runs argv under strace and returns every value written with letter P
    to the progress file, in order, a repeated value once: what a watcher
    of the file would see if it missed none.  Reading the file while the
    run goes on only samples it, and on a loaded machine misses records."""
    trace = "/tmp/progress.trace"
    # LeakSanitizer cannot work in a traced process.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    result = sim.run(["/usr/bin/env", f"ASAN_OPTIONS={asan}", "/usr/bin/strace", "-f", "-qq", "-y", "-s", "64",
                      "-e", "trace=write", "-e", "signal=none", "-o", trace, *argv])
    assert result.status == 0, result.stderr
    values = []
    for line in sim.read(trace).splitlines():
        m = re.search(r'write\(\d+</tmp/update\.progress>, "P:(-?\d+):', line)
        if m and (not values or values[-1] != int(m.group(1))):
            values.append(int(m.group(1)))
    return result.stdout.splitlines(), values


def test_progress_as_a_watcher_sees_it(make_sim, driver):
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}))
    sim.write("/tmp/update.progress", "")
    lines, values = progress_records(sim, [driver, "patchdir", PATCH_DIR, "read", "plan", "backup", "patch"])
    assert results(lines) == {"plan": 0, "backup": 0, "patch": 0}
    backup = [v for v in values if v < 60]
    writing = [v for v in values if v >= 60]
    assert set(backup) <= {30, 35, 40, 45, 50, 55} and backup[-1] == 55, values
    assert values == sorted(values), values
    assert writing[0] == 60 and writing[-1] == 100, values
    assert sim.read("/tmp/update.progress") == "P:100:      "


def test_checksum_of_a_device_and_of_a_missing_file(make_sim, driver, build_dir):
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE}))
    lines = run(sim, driver, "checksum", f"{PATCH_DIR}/zImage", "checksum", "/dev/mtd0", "checksum", "/nonexistent")
    expected = subprocess.run([build_dir / "bin" / "cksum", sim.host_path(PATCH_DIR + "/zImage")],
                              capture_output=True, text=True).stdout.split()
    assert lines[1] == f"checksum result=0 sum=[{expected[0]}] size=[{len(NEW_ZIMAGE)}]"
    assert re.fullmatch(r"checksum result=0 sum=\[\d+\] size=\[131072\]", lines[2])
    # A tool that printed nothing is no checksum: never "" that could equal another "".
    assert lines[3] == "checksum result=-1 sum=[] size=[]"
    assert logged(sim, r"^updater:\d+ Fail to get checksum, err=")


def test_rollback_without_a_backup_erases_nothing(make_sim, driver):
    faults = "fail write mtd2 1\nfail write mtd2 2\nfail write mtd2 3\n"
    sim = make_sim(fixture({"zImage": NEW_ZIMAGE, "rd.bin": NEW_RD}, faults=faults))
    lines = run(sim, driver, "plan", "patch")
    written = chip(sim)
    lines += run(sim, driver, "plan", "rollback")  # the backup never ran
    assert results(lines)["rollback"] == -1
    assert logged(sim, r"^UPDTRollBack\(\d+\): no usable backup \[/patch/b@ckup/mtd_zImage\] of 524288 bytes at most$")
    assert_same_bytes(chip(sim), written)
