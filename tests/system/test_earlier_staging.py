"""A rerun's staging after an earlier run of the same patch was cut in its
staging: what the volume holds counts as staged only when its checksum line
holds; a moved payload without its line, or half of an unpacked one, is
staged again whole; a patch whose payload is gone fails."""

import lzma
import os
import random
import re

import pytest

from conftest import assert_same_bytes, driver_path

VOLUME = "/volume1"
PATCH = VOLUME + "/upd@te"
MOVED = VOLUME + "/QuorUpgrade.tar.gz"
UNPACKED = VOLUME + "/QuorUpgrade.tar"
LINE_FILE = VOLUME + "/checksum.quor"

RNG = random.Random(45)
TAR = RNG.randbytes(150_000) + b"root:x:0:0:root:/root:/bin/sh\n" * 6000
PAYLOAD = lzma.compress(TAR, format=lzma.FORMAT_XZ)
# A line of another file, as a staging long before this one left it.
STALE_LINE = "1234567 99 QuorUpgrade.tar.gz 150 17\n"


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "staging_driver")


def fixture(extract_kib=2048, volume=None):
    return {
        "volumes": [volume or {"mount": VOLUME, "fs": "ext4", "size": "64M"}],
        "patch_tree": {PATCH: {
            "version": {"unique": "quor_x86_64_q7", "majorversion": 7, "minorversion": 1, "buildphase": "GM",
                        "buildnumber": 42218, "extractsize": extract_kib, "packageextractsize": 0,
                        "indexdbextractsize": 0, "quorhdpackimgextractsize": 0},
            "images": [{"name": "zImage", "content": "kernel\n" * 100}],
            "payload": {"name": "hda1.tgz", "content": PAYLOAD},
        }},
    }


def stage(sim, driver):
    result = sim.run([driver, "stage", PATCH])
    assert result.status == 0, result.stderr
    return int(dict(line.split(" ", 1) for line in result.stdout.splitlines())["result"])


def volume_verifies(sim, build_dir) -> bool:
    return sim.run([driver_path(build_dir, "checksum_driver"), "verify", VOLUME]).stdout.strip() == "0x0000"


def log(sim):
    return [m.split(" ", 1)[1] for m in sim.syslog() if re.match(r"updater:\d+ ", m)]


def move_payload_out(sim):
    """What the first run's move left: hda1.tgz renamed onto the volume."""
    os.rename(sim.host_path(PATCH + "/hda1.tgz"), sim.host_path(MOVED))


@pytest.mark.parametrize("line_file", [None, "", STALE_LINE], ids=["no line file", "empty line file", "stale line"])
def test_a_moved_payload_without_its_line_is_staged_again_whole(make_sim, driver, build_dir, line_file):
    sim = make_sim(fixture())
    move_payload_out(sim)
    if line_file is not None:
        sim.write(LINE_FILE, line_file)
    assert stage(sim, driver) == 0
    assert f"{MOVED} is this patch's hda1.tgz without its checksum line: staged again" in log(sim)
    # Back in the folder, then staged as a first run stages it: unpacked here, the volume having room.
    assert_same_bytes(sim.read(UNPACKED, binary=True), TAR)
    assert not sim.exists(MOVED)
    assert_same_bytes(sim.read(PATCH + "/hda1.tgz", binary=True), PAYLOAD)
    assert volume_verifies(sim, build_dir)


def test_a_staged_payload_whose_line_holds_is_left_as_it_is(make_sim, driver, build_dir):
    # Sizes of 0 make the first staging move the payload.
    sim = make_sim(fixture(extract_kib=0))
    assert stage(sim, driver) == 0
    line, inode = sim.read(LINE_FILE), os.stat(sim.host_path(MOVED)).st_ino
    assert stage(sim, driver) == 0
    # A line written again would sample another position.
    assert (sim.read(LINE_FILE), os.stat(sim.host_path(MOVED)).st_ino) == (line, inode)
    assert f"{MOVED} is staged already, its checksum line holds" in log(sim)
    assert volume_verifies(sim, build_dir)


def test_half_an_unpacked_payload_is_cleared_before_the_payload_is_staged_again(make_sim, driver, build_dir):
    """The half tar a cut left takes room: counted, it would turn the unpack
    into a move and stay beside the moved payload, where the next boot looks
    first."""
    sim = make_sim(fixture(volume={"mount": VOLUME, "fs": "tmpfs", "size": "48M"}))
    sim.write(LINE_FILE, STALE_LINE)
    free = os.statvfs(sim.host_path(VOLUME))
    free_kib = free.f_bsize * free.f_bavail // 1024
    version = sim.host_path(PATCH + "/VERSION")
    version.write_text(re.sub(r'^extractsize=.*$', f'extractsize="{free_kib - 10240}"', version.read_text(),
                              flags=re.M))
    # Room for the payload exactly, once the half tar is gone.
    sim.write(UNPACKED, TAR[:len(TAR) // 2])
    assert stage(sim, driver) == 0
    assert f"removing {UNPACKED}, staged by an earlier run" in log(sim)
    assert_same_bytes(sim.read(UNPACKED, binary=True), TAR)
    assert not sim.exists(MOVED)
    assert volume_verifies(sim, build_dir)


@pytest.mark.parametrize("on_volume", [None, b"not the payload\n" * 100], ids=["nothing staged", "another file"])
def test_a_payload_gone_from_the_patch_fails_the_staging(make_sim, driver, on_volume):
    """The patch's checksum.quor lists hda1.tgz: a rerun that found it gone
    and staged nothing would report a success without a payload."""
    sim = make_sim(fixture())
    os.unlink(sim.host_path(PATCH + "/hda1.tgz"))
    if on_volume is not None:
        sim.write(MOVED, on_volume)
    assert stage(sim, driver) == 26
    assert log(sim)[-2:] == ["hda1.tgz of the patch is gone, and nothing staged holds it",
                             "Fail to move/extract hda1 and packages!!"]
    assert not sim.exists(MOVED)
