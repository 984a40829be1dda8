"""The entry point as the management software sees it: exit status, the
progress record, the update log and the system log."""

import re

import pytest

USAGE = [
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to QuorUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
]

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*)$")


def log_messages(sim):
    text = sim.read("/var/log/quorupdate.log") or ""
    lines = text.splitlines()
    assert all(LOG_LINE.match(line) for line in lines), text
    return [LOG_LINE.match(line).group(1) for line in lines]


def test_help_prints_banner_and_usage_and_logs_the_start(make_sim):
    sim = make_sim()
    result = sim.run(["updater", "-h", "-k", "bogus"])  # -h ends option reading at once
    assert result.status == 0
    lines = result.stdout.split("\n")
    assert re.fullmatch(r".{19}\d{4}.{36}", lines[0]), lines[0]
    assert lines[1:] == USAGE + [""]
    assert log_messages(sim) == ["Start of the update..."]
    assert sim.read("/tmp/update.progress") is None
    assert re.fullmatch(r"updater:\d+ Start of the updater\.\.\.", sim.syslog()[0])


@pytest.mark.parametrize("argv, logged", [
    (["-k", "Pre"], "updater: invalid option for -k [pre/post]"),
    (["-k", "prepost"], "updater: invalid option for -k [pre/post]"),
    (["-f", "x"], "updater: invalid option [f]"),
    (["-b", "1"], "updater: invalid option [b]"),
    (["-z"], "updater: invalid option [?]"),
    (["-v"], "updater: invalid option [?]"),  # missing argument
    (["-v", "/volume2", "-q"], "updater: invalid option [?]"),
])
def test_rejected_command_line(make_sim, argv, logged):
    sim = make_sim()
    sim.write("/tmp/update.progress", "P:100:      ")
    result = sim.run(["updater"] + argv)
    assert result.status == 255
    assert sim.read("/tmp/update.progress") == "A:-21:      "
    assert any(re.fullmatch(r"updater:\d+ " + re.escape(logged), line) for line in sim.syslog()), sim.syslog()
    assert log_messages(sim) == ["Start of the update..."]


def test_disk_check_is_refused_on_an_installed_system(make_sim):
    sim = make_sim({"installed": True})
    result = sim.run(["updater", "-d", "/x"])
    assert result.status == 255
    assert any(re.fullmatch(r"updater:\d+ Bad parameters: is network install: 0", line) for line in sim.syslog())
    assert sim.read("/tmp/update.progress") is None


def test_installer_environment_runs_the_ncq_script(make_sim):
    script = "#!/bin/sh\necho ran >> /tmp/ncq.ran\nexit 0\n"
    sim = make_sim({
        "installed": False,
        "trees": {"/usr/quor/etc": None},
        "files": {"/usr/quor/etc/rc.d/J30DisableNCQ.sh": {"content": script, "mode": 0o755}},
    })
    sim.run(["updater", "-k", "pre"])  # -k is not honoured in the installer environment
    assert sim.read("/tmp/ncq.ran") == "ran\n"
    assert any(re.fullmatch(r"updater:\d+ Disable NCQ done", line) for line in sim.syslog())


def test_ncq_script_is_not_run_on_an_installed_system(make_sim):
    sim = make_sim({
        "installed": True,
        "trees": {"/usr/quor/etc": None},
        "files": {"/usr/quor/etc/rc.d/J30DisableNCQ.sh": {"content": "#!/bin/sh\ntouch /tmp/ncq.ran\n",
                                                          "mode": 0o755}},
    })
    sim.run(["updater", "-k", "pre"])
    assert not sim.exists("/tmp/ncq.ran")


def test_unbuilt_mode_fails_instead_of_pretending(make_sim):
    # The normal update run arrives with a later change; until then it must not report success.
    sim = make_sim()
    result = sim.run(["updater"])
    assert result.status != 0
