"""What an update leaves on the disks when it is stopped at a bad moment or
when the power goes just after it reported success: the eMMC boot partition
after a kill in the middle of its install (a sample of
bench/emmc_kill_sweep.py), and the order of the flushes of the staged payload
and the system-migration copy against the success record, seen with strace."""

import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
from appliance import PATCH_DIR, appliance  # noqa: E402
from emmc_kill import plan, run_kill  # noqa: E402


@pytest.fixture(scope="module")
def install_plan(build_dir):
    return plan(build_dir)


@pytest.mark.parametrize("name, syscall, n, expected", [
    # In the middle of the ramdisk: the kernel is new already, the ramdisk still old.
    ("rd.bin", "write", 2, {"zImage": "new", "rd.bin": "old", "vendor": "old", "checksum.quor": "old"}),
    # Every image in place, the checksum file not yet: it never runs ahead of them.
    ("checksum.quor", "rename", 1, {"zImage": "new", "rd.bin": "new", "vendor": "new", "checksum.quor": "old"}),
])
def test_kill_during_emmc_install_leaves_whole_files(build_dir, install_plan, name, syscall, n, expected):
    assert install_plan.status == 0
    assert (name, syscall) in {(f, s) for f, s, _ in install_plan.points}, install_plan.points
    outcome = run_kill(name, syscall, n, install_plan, build_dir)
    assert outcome.killed
    assert outcome.states == expected


# -- flushes before the success record ------------------------------------------

STRACE = ["/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-y", "-s", "8",
          "-e", "signal=none", "-o", "/tmp/flush.trace",
          "-e", "trace=write,writev,pwrite64,rename,renameat,renameat2,fsync,fdatasync,syncfs,sync"]
LINE = re.compile(r"\s*\d+\s+(\w+)\((.*)")


def trace_lines(sim):
    return [(m.group(1), m.group(2)) for m in map(LINE.match, sim.read("/tmp/flush.trace").splitlines()) if m]


def changes(call, args, path):
    """Whether a traced call writes into `path` (a file or a folder's tree) or
    renames something to it."""
    if call in ("write", "writev", "pwrite64"):
        return bool(re.match(r"\d+<" + re.escape(path) + r"[/>]", args))
    if call.startswith("rename"):
        target = re.findall(r'"([^"]*)"', args)[-1]
        return target == path or target.startswith(path + "/")
    return False


def flushes(call, args, root):
    """Whether a traced call flushes the file system mounted at `root`: a sync
    of everything, or a syncfs through a descriptor on it."""
    return call == "sync" or call == "syncfs" and bool(re.match(r"\d+<" + re.escape(root) + r"[/>]", args))


@pytest.mark.parametrize("options, version, staged, letter", [
    ([], {}, "QuorUpgrade.tar", "R"),
    # Too little room to unpack: the payload is moved as it is.
    (["-s"], {"extractsize": "900000"}, "QuorUpgrade.tar.gz", "S"),
])
def test_staged_files_reach_the_disk_before_the_success_record(make_sim, tmp_path, options, version, staged,
                                                               letter):
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "list").write_text("package list\n")
    fixture = appliance(patch_version=version)
    fixture["patch_tree"][PATCH_DIR]["companions"] = [{"name": "packages", "source": str(packages)}]
    sim = make_sim(fixture)
    result = sim.run([*STRACE, PATCH_DIR + "/updater", *options])
    assert result.status == 0, sim.syslog()
    assert sim.read("/tmp/update.progress").startswith(f"{letter}:0:")
    lines = trace_lines(sim)
    record = next(i for i, (call, args) in enumerate(lines)
                  if call == "write" and re.match(r'\d+</tmp/update\.progress>, "' + letter + ":0:", args))
    for path, root in ((f"/volume1/{staged}", "/volume1"), ("/volume1/QuorUpgradePackages", "/volume1"),
                       ("/volume1/checksum.quor", "/volume1"), ("/tmpRoot/.quor/patch", "/tmpRoot")):
        last = max((i for i, (call, args) in enumerate(lines) if changes(call, args, path)), default=None)
        assert last is not None and last < record, path
        assert any(flushes(call, args, root) for call, args in lines[last + 1:record]), \
            (path, lines[last:record + 1])
