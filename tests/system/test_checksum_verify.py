"""The checksum-file verifier with the real tool record (/tmp/cksum.tmp) and
our cksum at /usr/bin/cksum, inside the simulated appliance: the code of each
way a listed file can fail, the records of files the tool is not run on, the
tool-record comparison, and lines from the line generator verifying again."""

import os
import re
import stat
import subprocess

import pytest

from conftest import driver_path

DATA = "/data"
TEN = bytes(range(1, 11))
SAMPLE_AT_5 = sum(TEN[5:9])  # key 19: position 9, moved to 5 away from the end


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "checksum_driver")


@pytest.fixture
def sim(make_sim, build_dir):
    sim = make_sim({"trees": {DATA: None},
                    "files": {f"{DATA}/ten": TEN, f"{DATA}/empty": "", f"{DATA}/sub/x": "x"}})
    host = sim.host_path(DATA)
    os.symlink("ten", host / "link")
    os.mkfifo(host / "fifo")
    os.mknod(host / "blk", 0o600 | 0o060000, os.makedev(7, 200))
    return sim


def run(sim, driver, *steps):
    result = sim.run([driver, *steps])
    assert result.status == 0, result.stderr
    return result.stdout.splitlines()


def crc_of(build_dir, data):
    out = subprocess.run([str(build_dir / "bin" / "cksum")], input=data, capture_output=True, check=True)
    return int(out.stdout.split()[0])


def test_each_failure_has_its_code(sim, driver, build_dir):
    crc = crc_of(build_dir, TEN)
    good = f"{crc} 10 ../ten 19 {SAMPLE_AT_5}\n"
    cases = [
        ("good line", good, "0x0000"),
        ("no checksum file", None, "0x0900"),
        ("empty checksum file", "", "0x3800"),
        ("listed file missing", "1 1 ../nothing 2 3\n", "0x2700"),
        ("checksum differs", f"{crc + 1} 10 ../ten 19 {SAMPLE_AT_5}\n", "0x3800"),
        ("size differs", f"{crc} 11 ../ten 19 {SAMPLE_AT_5}\n", "0x3800"),
        ("size equal as a number, not as text", f"{crc} 010 ../ten 19 {SAMPLE_AT_5}\n", "0x3800"),
        ("sample differs", f"{crc} 10 ../ten 19 {SAMPLE_AT_5 + 1}\n", "0x3800"),
        ("key below the size", f"{crc} 10 ../ten 9 {SAMPLE_AT_5}\n", "0x3200"),
        ("key far past the end", f"{crc} 10 ../ten 100 0\n", "0x0A00"),
        ("a folder: the tool fails", "0 0 ../sub 0 0\n", "0x8100"),
        ("character device", "0 0 ../../dev/null 5 1814\n", "0x0000"),
        ("block device", "0 0 ../blk 99 2552\n", "0x0000"),
        ("FIFO", "0 0 ../fifo 0 1824\n", "0x0000"),
        ("symbolic link: sample is the position", "0 3 ../link 5 2\n", "0x0000"),
        ("empty file", "4294967295 0 ../empty 7 2767\n", "0x0000"),
        ("trailer ends the list", good + f"#Quorcksum 10 19 {SAMPLE_AT_5}\n" + "junk\n", "0x0000"),
        ("trailer with a wrong sum", good + f"#Quorcksum 10 19 {SAMPLE_AT_5 + 1}\n", "0x3800"),
        ("a line after a good one fails", good + "1 1 ../nothing 2 3\n", "0x2700"),
    ]
    steps = []
    for index, (_, text, _) in enumerate(cases):
        folder = f"{DATA}/case{index}"
        os.makedirs(sim.host_path(folder))
        if text is not None:
            sim.write(f"{folder}/checksum.quor", text)
        steps += ["verify", folder]
    got = run(sim, driver, "verify", "", *steps)
    assert got[0] == "0x3100"
    assert dict(zip((c[0] for c in cases), got[1:])) == {what: code for what, _, code in cases}


def test_tool_record_comparison(sim, driver, build_dir):
    crc = crc_of(build_dir, TEN)
    sim.write(f"{DATA}/checksum.quor", f"{crc} 10 ten 19 {SAMPLE_AT_5}\n")
    steps = ["record", "verify", DATA, "compare", str(crc), "10", "compare", str(crc), "1",
             "compare", str(crc + 1), "10"]
    expected = ["0x0000", "0x0000", "0x3800", "0x3800"]
    for content, code in [("", "0x3800"), (f"{crc}\n", "0x3800"), (f"\t{crc}  10\r\n", "0x3800"),
                          (f"\t{crc}  10 \n", "0x0000")]:
        steps += ["record-write", content, "compare", str(crc), "10"]
        expected += ["0", code]
    steps += ["record-remove", "compare", str(crc), "10", "verify", DATA]
    expected += ["0", "0x0900", "0x0000"]
    got = run(sim, driver, *steps)
    assert got[1:] == expected
    # The verifier leaves the tool's line in the record, in a folder of
    # root's that no one else can enter.
    record = sim.host_path(got[0])
    assert record.read_text() == f"{crc} 10 /data/ten\n"
    assert re.fullmatch(r"/tmp/quor\.\w{6}/cksum\.tmp", got[0])
    folder = record.parent.lstat()
    assert (folder.st_uid, stat.S_IMODE(folder.st_mode), stat.S_ISDIR(folder.st_mode)) == (0, 0o700, True)
    assert record.lstat().st_mode & 0o170777 == 0o100600


@pytest.mark.parametrize("planted", ["link", "file of another user", "folder"])
def test_what_is_planted_at_the_old_record_name_is_neither_used_nor_touched(sim, driver, build_dir, planted):
    old = sim.host_path("/tmp/cksum.tmp")
    victim = sim.host_path("/etc/victim")
    crc = crc_of(build_dir, TEN)
    victim.write_text(f"{crc} 10\n")
    if planted == "link":
        os.symlink("/etc/victim", old)
    elif planted == "folder":
        old.mkdir()
    else:
        old.write_text("planted\n")
        os.chown(old, 4321, 4321)
    sim.write(f"{DATA}/checksum.quor", f"{crc} 10 ten 19 {SAMPLE_AT_5}\n")
    assert run(sim, driver, "verify", DATA, "compare", str(crc), "10") == ["0x0000", "0x0000"]
    assert victim.read_text() == f"{crc} 10\n"
    if planted == "file of another user":
        assert (old.read_text(), old.lstat().st_uid) == ("planted\n", 4321)
    else:
        assert old.is_symlink() or old.is_dir()


def test_generated_lines_verify(sim, driver, build_dir):
    sim.write(f"{DATA}/#payload", os.urandom(100_003))
    got = run(sim, driver, "line", DATA, "ten", "512", "line", DATA, "#payload", "512",
              "line", DATA, "ten", "10", "line", DATA, "link", "512", "line", DATA, "nothing", "512")
    assert got[2:] == ["0x0B00", "0x3800", "0x2700"]
    lines = []
    for out in got[:2]:
        code, line = out.split(" ", 1)
        assert code == "0x0000"
        words = line.split()
        assert len(words) == 5
        size, key = int(words[1]), int(words[3])
        assert 0 <= key - size < size
        lines.append(line + "\n")
    assert lines[0].split()[:3] == [str(crc_of(build_dir, TEN)), "10", "ten"]
    sim.write(f"{DATA}/checksum.quor", "".join(lines))
    assert run(sim, driver, "verify", DATA) == ["0x0000"]
    # One changed byte of the payload fails the verification.
    payload = sim.host_path(f"{DATA}/#payload")
    data = bytearray(payload.read_bytes())
    data[50_000] ^= 0x80
    payload.write_bytes(bytes(data))
    assert run(sim, driver, "verify", DATA) == ["0x3800"]

