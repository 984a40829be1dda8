"""Upgrade hooks inside the simulated appliance: the -k mode of the updater
with the tables it ships, and tables of the test's own through a driver, on
systems of chosen builds."""

import re

import pytest

from conftest import driver_path

VERSION = "/etc.defaults/VERSION"


def version_files(build):
    return {} if build is None else {VERSION: f'buildnumber="{build}"\n'}


@pytest.mark.parametrize("mode", ["pre", "post"])
def test_updater_runs_the_shipped_hooks(make_sim, mode):
    sim = make_sim({"files": version_files("7321")})
    result = sim.run(["updater", "-k", mode])
    assert result.status == 0, result.stderr
    assert not any("not part of this build" in line for line in sim.syslog())


# (build, table, entries, result, entries that ran, syslog lines)
CASES = {
    "version equal to the build runs": ("7300", "pre", ["7300:ok:1"], 0, [0], []),
    "version below the build is skipped, version 0 runs": ("7301", "pre", ["7300:ok:1", "0:ok:1"], 0, [1], []),
    "unreadable build runs every versioned entry": (
        None, "pre", ["7300:ok:1", "1:ok:2"], 0, [0, 1], ["Failed to get buildnum from /etc.defaults/VERSION"]),
    "soft failure, then a hard one stops the flow": (
        "7000", "pre", ["0:fail3:1", "0:fail5:2", "0:ok:2"], 5, [0, 1],
        ["upgrade flow is interruptted by hard type pre-hook, err=5"]),
    "failing post-hooks are logged, whatever their type": (
        "7000", "post", ["0:fail3:2", "7300:fail4:1", "0:ok:1"], 0, [0, 1, 2],
        ["post-hook of version 0 failed, err=3", "post-hook of version 7300 failed, err=4"]),
    "a crashing action is a failure": (
        "7000", "pre", ["0:segv:2"], 128 + 11, [0],
        ["hook action killed by signal 11", "failed to execute action: 0"]),
}


@pytest.mark.parametrize("build,table,entries,expected,ran,lines", CASES.values(), ids=CASES.keys())
def test_hook_tables(make_sim, build_dir, build, table, entries, expected, ran, lines):
    sim = make_sim({"files": version_files(build)})
    result = sim.run([driver_path(build_dir, "hooks_driver"), table, *entries])
    assert result.status == 0, result.stderr
    assert result.stdout == f"result={expected}\n"
    assert (sim.read("/tmp/hooks.trail") or "").split() == [str(i) for i in ran]
    for line in lines:
        assert sum(bool(re.fullmatch(r"updater_hook:\d+ " + re.escape(line), m)) for m in sim.syslog()) == 1, line
