"""The recovery-patch check (`updater -a ROOT`) over a copy built by
quor-mkpatch under /.quor/patch, with our cksum at /usr/bin/cksum: a good
copy verifies, one changed byte in any listed file fails it."""

import os
import random
import re

import pytest

PATCH = "/.quor/patch"
FAIL_LINE = re.compile(r"^updater:\d+ fail to verify recover patch at //\.quor/patch$")
VERIFY_LINE = re.compile(r"^QUORBootVerifyPatch\(\d+\): fail to copy checksum file\.$")


def description():
    rng = random.Random(4)
    return {
        "version": {"unique": "quor_x86_64_q7", "majorversion": 7, "minorversion": 1,
                    "buildphase": "GM", "buildnumber": 42218, "extractsize": 2048,
                    "packageextractsize": 0, "indexdbextractsize": 0, "quorhdpackimgextractsize": 0},
        "images": [
            {"name": "zImage", "content": rng.randbytes(300_000)},
            {"name": "rd.bin", "content": rng.randbytes(70_001), "partition": "rd.gz"},
            {"name": "vendor", "content": rng.randbytes(3)},
        ],
        "payload": {"name": "hda1.tgz", "content": rng.randbytes(1_000_003)},
        "companions": [{"name": "indexdb.txz", "content": rng.randbytes(5000)}],
        "control": [{"name": "noflashupdate", "content": ""}],
    }


def listed_names(sim):
    lines = sim.read(PATCH + "/checksum.quor").splitlines()
    assert lines[-1].startswith("#Quorcksum ")
    return [line.split()[2] for line in lines[:-1]]


def verify(sim):
    result = sim.run(["updater", "-a", "/"])
    return result.status, [m for m in sim.syslog() if "verify" in m or "checksum file" in m]


def test_builder_output_verifies(make_sim):
    sim = make_sim({"patch_tree": {PATCH: description()}})
    assert listed_names(sim) == ["zImage", "rd.bin", "vendor", "hda1.tgz", "indexdb.txz", "noflashupdate",
                                 "VERSION"]
    rd_line = next(line for line in sim.read(PATCH + "/checksum.quor").splitlines() if " rd.bin " in line)
    assert rd_line.split()[5:] == ["rd.gz"]
    status, logged = verify(sim)
    assert (status, logged) == (0, [])


@pytest.mark.parametrize("name, where", [
    ("zImage", 0), ("zImage", 150_000), ("rd.bin", 70_000), ("vendor", 1),
    ("hda1.tgz", 999_999), ("indexdb.txz", 2500), ("VERSION", 0),
])
def test_one_changed_byte_fails(make_sim, name, where):
    sim = make_sim({"patch_tree": {PATCH: description()}})
    host = sim.host_path(f"{PATCH}/{name}")
    data = bytearray(host.read_bytes())
    data[where] ^= 0x01
    host.write_bytes(bytes(data))
    status, logged = verify(sim)
    assert status == 255
    assert len(logged) == 2, logged
    assert VERIFY_LINE.match(logged[0]), logged
    assert FAIL_LINE.match(logged[1]), logged


@pytest.mark.parametrize("damage", ["missing file", "missing checksum file", "trailer changed",
                                    "line dropped"])
def test_damaged_copy_fails(make_sim, damage):
    sim = make_sim({"patch_tree": {PATCH: description()}})
    checksum = sim.host_path(PATCH + "/checksum.quor")
    lines = checksum.read_text().splitlines(keepends=True)
    if damage == "missing file":
        os.unlink(sim.host_path(PATCH + "/vendor"))
    elif damage == "missing checksum file":
        os.unlink(checksum)
    elif damage == "trailer changed":
        words = lines[-1].split()
        words[1] = str(int(words[1]) + 1)
        checksum.write_text("".join(lines[:-1]) + " ".join(words) + "\n")
    elif damage == "line dropped":
        checksum.write_text("".join(lines[1:]))
    status, logged = verify(sim)
    assert status == 255
    assert FAIL_LINE.match(logged[-1]), logged


@pytest.mark.parametrize("argv, path", [
    (["-a", "/"], "//.quor/patch"),
    # The root is cut to 31 characters and the suffix simply joined.
    (["-a", "/" + "r" * 40], "/" + "r" * 30 + "/.quor/patch"),
    # -a comes before the report and the hooks.
    (["-p", "-k", "pre", "-a", "/x"], "/x/.quor/patch"),
])
def test_missing_recovery_copy_fails(make_sim, argv, path):
    sim = make_sim()
    result = sim.run(["updater", *argv])
    assert result.status == 255
    assert sim.syslog()[-1].endswith(" fail to verify recover patch at " + path), sim.syslog()
    assert not any("not part of this build" in m for m in sim.syslog())


@pytest.mark.parametrize("planted", [{"symlink": "/etc/victim"}, {"dir": True}], ids=["link", "folder"])
def test_what_stands_at_the_old_tool_record_name_does_not_matter(make_sim, planted):
    """The tool record lives in the run's own scratch folder, which goes at
    the end: a link or a folder at /tmp/cksum.tmp is neither followed nor
    in the way, and nothing of the run is left in /tmp."""
    sim = make_sim({"patch_tree": {PATCH: description()}, "files": {"/etc/victim": "keep me\n"}})
    old = sim.host_path("/tmp/cksum.tmp")
    if "symlink" in planted:
        old.symlink_to(planted["symlink"])
    else:
        old.mkdir()
    assert verify(sim) == (0, [])
    assert sim.read("/etc/victim") == "keep me\n"
    assert not list(sim.host_path("/tmp").glob("quor.*"))


