"""quor-plan beside the updater: for the patches of the flash tests and of the
power-cut sweep, its rows as planned are the PATCHINFO lines the updater
logs, its new starts and sizes are the FIS entries the updater writes, and
its verdict is the updater's outcome.  quor-plan reads a flash simulator's
state directory on the host, or, on the appliance, a dump made by
concatenating /dev/mtd0../dev/mtd5 as a support engineer would.  Then the
inputs it must refuse."""

import hashlib
import json
import os
import random
import re
import struct
import subprocess

import pytest

import test_flash_update as fu
from appliance import PATCH_DIR as APPLIANCE_PATCH
from appliance import appliance
from conftest import driver_path
from reliability import PATCHES, JournalLine, matrix_fixture

PATCHINFO = re.compile(
    r"PATCHINFO: part\[(?P<part>[^\]]*)\] file\[(?P<file>[^\]]*)\] start = \[0x(?P<start>[0-9A-F]+)\] "
    r"size\[0x(?P<size>-?\d+)\] datalen=\[0x(?P<length>[0-9A-F]+)\] nblock\[(?P<blocks>-?\d+)\] "
    r"balance\[(?P<balance>-?\d+)\] fneedupdate\[(?P<written>\d+)\]$")


def patchinfo(sim):
    """The updater's PATCHINFO rows, in the JSON names of quor-plan."""
    rows = []
    for line in sim.syslog():
        m = PATCHINFO.search(line)
        if m:
            rows.append({"partition": m["part"], "file": m["file"], "start": int(m["start"], 16),
                         "size": int(m["size"]), "length": int(m["length"], 16), "blocks": int(m["blocks"]),
                         "balance": int(m["balance"]), "written": int(m["written"])})
    return rows


def planned(plan):
    keys = ("partition", "file", "start", "size", "length", "blocks", "balance", "written")
    return [{k: row[k] for k in keys} for row in plan["rows"]]


def fis_entries(sim):
    return {e["name"].lower(): (e["flash_base"], e["size"], e["data_length"]) for e in sim.flash.inspect()["fis"]}


def logged_verdict(sim, plan):
    """The updater's log line that quor-plan's verdict names."""
    verdict = plan["verdict"]
    return [line for line in sim.syslog()
            if verdict["operation"] in line and line.endswith(verdict["message"])]


def agree(sim, plan, status, updater_ok, host_patch=None):
    """quor-plan (its JSON and exit status) says what the updater did."""
    assert status in (0, 1), plan
    assert (status == 0) == updater_ok == plan["verdict"]["fits"], (plan["verdict"], sim.syslog())
    assert patchinfo(sim)[:len(plan["rows"])] == planned(plan)
    if updater_ok:
        written = fis_entries(sim)
        for row in plan["rows"]:
            start, size, length = written[row["partition"].lower()]
            assert (start, size) == (row["new_start"], row["new_size"]), row
            if row["action"] != "keep":
                assert length == row["new_length"], row
    else:
        if host_patch:  # the updater names the patch directory as it sees it
            plan["verdict"]["message"] = plan["verdict"]["message"].replace(str(host_patch), fu.PATCH_DIR)
        assert logged_verdict(sim, plan), (plan["verdict"], sim.syslog())


def quor_plan(build_dir, *args):
    done = subprocess.run([str(build_dir / "bin" / "quor-plan"), *map(str, args)], capture_output=True, text=True,
                          timeout=60)
    return done.returncode, done.stdout, done.stderr


_rng = random.Random(25)

# The flash test's chip with a block of the ramdisk given to an entry the
# device map does not know; and with the vendor partition on a device other
# than the map's /dev/mtd3.
NO_DEVICE_LAYOUT = fu.LAYOUT.replace("rd.gz offset=640K size=1216K", "rd.gz offset=640K size=1152K") + \
    "part mtd6 name=spare offset=1792K size=64K\n"
NO_WINDOW_LAYOUT = fu.LAYOUT.replace("part mtd3 name=vendor", "part mtd6 name=vendor")

# Patches of the flash tests, on the flash test's 2 MiB chip (or another layout).
DRIVER_CASES = {
    "new kernel and ramdisk in place": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": fu.NEW_RD}, fu.LAYOUT),
    "grown kernel: two blocks move from the ramdisk": ({"zImage": fu.BIG_ZIMAGE, "rd.bin": fu.NEW_RD}, fu.LAYOUT),
    "images filling the flash to its last block": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": bytes(24 * fu.BLOCK)},
                                                   fu.LAYOUT),
    "one block over the flash": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": bytes(25 * fu.BLOCK)}, fu.LAYOUT),
    "boot loader equal once padded": ({"RedBoot.msys": fu.OLD["redboot.bin"] + b"\xff" * 100,
                                       "zImage": fu.NEW_ZIMAGE}, fu.LAYOUT),
    "boot loader that differs": ({"RedBoot.msys": fu.OLD["redboot.bin"][:-1] + b"\0"}, fu.LAYOUT),
    "the boot loader must move without its image": ({"zImage": fu.BIG_ZIMAGE, "rd.bin": _rng.randbytes(1000 * fu.K)},
                                                    fu.DONOR_LAYOUT),
    "erase blocks above 512 KiB": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": fu.NEW_RD}, fu.BIG_BLOCKS),
    # Images that are no regular file: refused before anything is erased, and never waited for.
    "a kernel that is a directory": ({"zImage": "directory", "rd.bin": fu.NEW_RD}, fu.LAYOUT),
    "a ramdisk that is a FIFO": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": "fifo"}, fu.LAYOUT),
    "a boot loader that is a FIFO": ({"RedBoot.msys": "fifo", "zImage": fu.NEW_ZIMAGE}, fu.LAYOUT),
    # The raw backup of every FIS entry fails on an entry without a device.
    "a FIS entry outside the device map": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": fu.NEW_RD}, NO_DEVICE_LAYOUT),
    "a FIS entry whose device the flash lacks": ({"zImage": fu.NEW_ZIMAGE, "rd.bin": fu.NEW_RD},
                                                 NO_WINDOW_LAYOUT),
    "a kernel after vendor growing over its neighbour": ({"zImage": _rng.randbytes(8 * fu.BLOCK + 1),
                                                          "rd.bin": fu.NEW_RD}, fu.KERNEL_AFTER_VENDOR),
}


def plant(sim, patch):
    """Puts a folder or a FIFO where the patch description says so."""
    for name, data in patch.items():
        if data in ("directory", "fifo"):
            path = sim.host_path(f"{fu.PATCH_DIR}/{name}")
            path.unlink()
            path.mkdir() if data == "directory" else os.mkfifo(path)


@pytest.mark.parametrize("case", DRIVER_CASES)
def test_plan_of_a_flash_test_patch_is_what_the_updater_does(make_sim, build_dir, case):
    patch, layout = DRIVER_CASES[case]
    images = fu.OLD if "image=" in layout else {}
    sim = make_sim(fu.fixture({k: b"" if v in ("directory", "fifo") else v for k, v in patch.items()}, layout,
                              images=images))
    plant(sim, patch)
    state = sim.flash.state
    before = {p.name: hashlib.sha256(p.read_bytes()).digest() for p in state.iterdir() if p.is_file()}
    status, out, err = quor_plan(build_dir, "--json", sim.host_path(fu.PATCH_DIR), state)
    assert not err
    plan = json.loads(out)
    # It reads and writes nothing.
    assert {p.name: hashlib.sha256(p.read_bytes()).digest() for p in state.iterdir() if p.is_file()} == before

    driver = driver_path(build_dir, "flash_driver")
    ok = fu.results(fu.run(sim, driver, "plan"))["plan"] == 0
    if ok:
        # The plan's PATCHINFO lines are the first ones; the writer's run plans again.
        steps = fu.results(fu.run(sim, driver, "plan", "backup", "patch"))
        ok = steps["backup"] == 0 and steps["patch"] == 0
    agree(sim, plan, status, ok, sim.host_path(fu.PATCH_DIR))


def test_text_report_and_the_device_time_of_a_chip_with_its_own_timing(make_sim, build_dir):
    timing = "erase-time=1s program-time=20us program-unit=64 read-time=100ns read-unit=4"
    layout = fu.LAYOUT.replace("chip size=2M erasesize=64K", f"chip size=2M erasesize=64K {timing}")
    sim = make_sim(fu.fixture({"zImage": fu.BIG_ZIMAGE, "rd.bin": fu.NEW_RD}, layout, images=fu.OLD))
    patch, state = sim.host_path(fu.PATCH_DIR), sim.flash.state
    status, out, _ = quor_plan(build_dir, patch, state)
    assert status == 0, out
    lines = out.splitlines()
    rows = {line.split()[0]: line.split() for line in lines[2:8]}
    assert rows["zImage"][2:6] == ["0x00020000", "0x00080000", "0x00020000", "0x000A0000"]
    assert rows["zImage"][6:] == [str(len(fu.BIG_ZIMAGE)), "10", "-2", "move"]
    assert rows["rd.gz"][4:6] == ["0x000C0000", "0x00110000"] and rows["rd.gz"][-1] == "move"
    assert rows["RedBoot"][-1] == "keep" and rows["vendor"][-1] == "keep"
    assert "blocks moved: 2" in lines
    assert "b@ckup: 2097152 bytes in 6 raw copies" in lines
    assert "timing: erase 1000.000 ms a block, program 20.000 us per 64 bytes, read 100 ns per 4 bytes" in lines
    assert lines[-1] == "verdict: fits"

    # The flash stage as the update runs it, on the chip's own figures.
    plan = json.loads(quor_plan(build_dir, "--json", patch, state)[1])
    sim.flash.stop()
    sim.flash.serve(journal=True)
    assert fu.results(fu.run(sim, driver_path(build_dir, "flash_driver"), "plan", "backup", "patch")) == \
        {"plan": 0, "backup": 0, "patch": 0}
    journal = [JournalLine.parse(line) for line in sim.flash.journal()]
    assert plan["time"]["whole_ns"] == sum(line.ns for line in journal)
    assert f"flash time: {plan['time']['whole_ns'] / 1e9:.3f} s (" in out
    assert f"rollback power-cut window: {plan['time']['rollback']['window_ns'] / 1e9:.3f} s (its operations " in out


# ---------------------------------------------------------------------------
# Input it must refuse


def fis_entry(name, base, size):
    return (name.encode().ljust(16, b"\0") + struct.pack("<5I", base, base, size, 0, size // 2)).ljust(256, b"\0")


def raw_flash(block=4096, base=0, directory_blocks=1):
    """An 8-block flash at address `base`: RedBoot 2, zImage 2, rd.gz 1,
    vendor, config, FIS directory (which may take more blocks)."""
    layout = [("RedBoot", 2), ("zImage", 2), ("rd.gz", 1), ("vendor", 1), ("RedBoot config", 1),
              ("FIS directory", directory_blocks)]
    data = bytearray(b"\xff" * ((7 + directory_blocks) * block))
    directory, at = b"", 0
    for name, blocks in layout:
        directory += fis_entry(name, base + at * block, blocks * block)
        at += blocks
    data[7 * block:7 * block + len(directory)] = directory
    return bytes(data)


BAD_INPUT = {
    "a dump missing its first partition": (raw_flash()[4096:], "4K", True, "truncated"),
    "a dump cut inside an erase block": (raw_flash()[:-1000], "4K", True, "does not divide"),
    "an erase size that does not divide the dump": (raw_flash(), "12K", True, "does not divide"),
    "a dump without a FIS directory": (b"\xff" * 32768, "4K", True, "no FIS directory"),
    "an empty dump": (b"", "4K", True, "the dump is empty"),
    "a raw dump without its erase size": (raw_flash(), None, True, "needs --erase-size"),
    "a patch without images": (raw_flash(), "4K", False, "no flash image in the patch"),
    "a FIS entry whose end wraps the 32-bit addresses": (raw_flash(base=0xFFFF8000, directory_blocks=2), "4K", True,
                                                         "past the end of the 32-bit flash addresses"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_unusable_input_is_refused_with_exit_2(build_dir, tmp_path, case):
    data, erase, images, message = BAD_INPUT[case]
    patch = tmp_path / "patch"
    patch.mkdir()
    (patch / "VERSION").write_text('buildnumber="7400"\n')
    if images:
        (patch / "zImage").write_bytes(b"k" * 5000)
    dump = tmp_path / "flash.bin"
    dump.write_bytes(data)
    args = ["--erase-size", erase] if erase else []
    status, out, err = quor_plan(build_dir, *args, patch, dump)
    assert status == 2 and out == ""
    assert err.startswith("quor-plan: ") and message in err, err


def flash_state(build_dir, tmp_path, description):
    """A quor-flashsim state directory, made on the host: reading it needs no server."""
    text = tmp_path / "chip.txt"
    text.write_text(re.sub(r" image=\S+", "", description))
    state = tmp_path / "state"
    subprocess.run([str(build_dir / "bin" / "quor-flashsim"), "create", str(state), str(text)], check=True,
                   capture_output=True, timeout=60)
    return state


def wrap_mtd0(state):
    """A map line for mtd0 whose offset plus size is 2^64, that is 0."""
    lines = (state / "map").read_text().splitlines()
    (state / "map").write_text("".join((re.sub(r"^mtd0 \S+ \S+", "mtd0 0x10 0xFFFFFFFFFFFFFFF0", line)
                                        if line.startswith("mtd0 ") else line) + "\n" for line in lines))


STATE_CASES = {
    "a map line whose end wraps": (fu.LAYOUT, wrap_mtd0, "/map: bad line: mtd0 0x10 0xFFFFFFFFFFFFFFF0 RedBoot"),
    "erase blocks that do not divide the writer's 512 KiB step": (
        fu.ODD_BLOCKS, None, ": the erase size 196608 does not divide the updater's 524288-byte erase step"),
}


@pytest.mark.parametrize("case", STATE_CASES)
def test_unusable_simulator_state_is_refused_with_exit_2(build_dir, tmp_path, case):
    description, spoil, message = STATE_CASES[case]
    state = flash_state(build_dir, tmp_path, description)
    if spoil:
        spoil(state)
    patch = tmp_path / "patch"
    patch.mkdir()
    (patch / "RedBoot.msys").write_bytes(b"r" * 5000)
    (patch / "zImage").write_bytes(b"k" * 5000)
    status, out, err = quor_plan(build_dir, patch, state)
    assert status == 2 and out == ""
    assert err == f"quor-plan: {state}{message}\n"


def test_a_good_raw_dump_fits(build_dir, tmp_path):
    patch = tmp_path / "patch"
    patch.mkdir()
    (patch / "zImage").write_bytes(b"k" * 5000)
    dump = tmp_path / "flash.bin"
    dump.write_bytes(raw_flash())
    status, out, _ = quor_plan(build_dir, "--json", "--erase-size", "0x1000", patch, dump)
    plan = json.loads(out)
    assert status == 0 and plan["verdict"] == {"fits": True, "operation": "", "message": ""}
    assert [r["action"] for r in plan["rows"]] == ["keep", "write", "keep", "keep", "keep", "keep"]
    assert plan["backup"] == {"bytes": 32768, "copies": 6, "missing": None}


def test_images_past_the_flash_are_refused_in_erase_blocks(build_dir, tmp_path):
    """The updater's line keeps its words; the verdict says what it counts."""
    patch = tmp_path / "patch"
    patch.mkdir()
    (patch / "zImage").write_bytes(b"k" * (40 * 0x1000))
    dump = tmp_path / "flash.bin"
    dump.write_bytes(raw_flash())
    status, out, _ = quor_plan(build_dir, "--erase-size", "4K", patch, dump)
    flash_blocks = re.search(r"^images: \d+ of (\d+) blocks$", out, re.M).group(1)
    assert status == 1
    assert re.search(r"^verdict: refused: UPDTInitPatchInfo: the binary size exceeds flash size limit\(total = \d+\) "
                     rf"\(erase blocks of 4096 bytes; the flash holds {flash_blocks}\)$", out, re.M), out


# ---------------------------------------------------------------------------
# The power-cut sweep's patches on the whole appliance: planned from a dump
# taken on the appliance, run by the real updater with the simulator's journal


@pytest.mark.parametrize("number", sorted(PATCHES))
def test_plan_of_a_sweep_patch_is_what_the_updater_does(make_sim, number):
    _, images = PATCHES[number]
    sim = make_sim(matrix_fixture(images=images))
    done = sim.run(["/bin/sh", "-c", "cat /dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5 >/tmp/flash.bin;"
                    f" quor-plan --json --erase-size 64K {APPLIANCE_PATCH} /tmp/flash.bin"])
    plan = json.loads(done.stdout)
    assert plan["flash"]["bytes"] == 8 * 1024 * 1024 and plan["flash"]["base"] == 0
    # The dump's reads stay out of the update's journal.
    sim.flash.stop()
    sim.flash.serve(journal=True)
    result = sim.run([APPLIANCE_PATCH + "/updater"])
    agree(sim, plan, done.status, result.status == 0)

    # Partitions that already hold their image are the ones the writer only verifies.
    verified = {m.group(1) for m in (re.search(r"^UPDTDoPatch: \[/dev/mtd(\d)\] already holds", line)
                                     for line in sim.syslog()) if m}
    devices = {"RedBoot": "0", "zImage": "1", "rd.gz": "2", "vendor": "3"}
    assert {devices[r["partition"]] for r in plan["rows"] if r["action"] == "skip"} == verified

    # The simulator's device time of every request, as the sweep adds it up.
    journal = [JournalLine.parse(line) for line in sim.flash.journal()]
    kinds = [line.kind for line in journal]
    time = plan["time"]
    assert time["whole_ns"] == sum(line.ns for line in journal)
    assert (time["erases"], time["programs"], time["fis_updates"]) == \
        (kinds.count("erase"), kinds.count("write"), kinds.count("fis-update"))
    assert 0 <= time["window_ns"] <= time["whole_ns"]
    assert (time["window_ns"] == 0) == (time["erases"] + time["programs"] + time["fis_updates"] == 0)
    # The rollback puts back what the update changed, nothing when it changed nothing.
    back = time["rollback"]
    assert 0 <= back["window_ns"] <= back["whole_ns"]
    if time["erases"] == 0:
        assert back["erases"] == back["fis_updates"] == 0
    else:
        assert back["erases"] > 0
