"""The entry point as the management software sees it: exit status, the
progress record, the update log and the system log."""

import os
import re
import stat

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


# -- files another user planted in /tmp ---------------------------------------

ROOM_REFUSED = ("System volume is insufficient to extract upgrade patch, please backup all files and restore "
                "to factory default.")
RESULTS = {"/tmp/update.progress": "A:-16:      ", "/tmp/update.message": f'extramsg="{ROOM_REFUSED}"\n'}


def room_refusing_appliance(files=None):
    """A patch in /patch that the analysis refuses at once (a RAID model
    without /dev/md0), writing both the progress and the message file."""
    version = ("unique=quor_x86\nmajorversion=7\nminorversion=1\nbuildphase=0\nbuildnumber=42218\n"
               "extractsize=1\npackageextractsize=0\nindexdbextractsize=0\nquorhdpackimgextractsize=0\n")
    return {"trees": {"/patch": None},
            "files": {"/etc.defaults/quorinfo.conf": "supportraid=yes\n", "/patch/VERSION": version,
                      "/tmp/victim": "keep\n", **(files or {})}}


def fill_fifo(path):
    """A FIFO at path, held open and full: whoever writes to it, or waits
    for its end, blocks."""
    os.mkfifo(path)
    fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"R:0:" * 1024)
    except BlockingIOError:
        pass
    return fd


@pytest.mark.parametrize("plant", ["fifo", "another user's file", "link"])
@pytest.mark.parametrize("path", RESULTS)
def test_status_files_planted_in_tmp_are_replaced(make_sim, build_dir, path, plant):
    planted = {"another user's file": {"content": "R:0:      ", "owner": 1234},
               "link": {"symlink": "/tmp/victim"}}
    sim = make_sim(room_refusing_appliance({path: planted[plant]} if plant in planted else None))
    os.symlink(build_dir / "bin" / "updater", sim.host_path("/patch/updater"))
    fd = fill_fifo(sim.host_path(path)) if plant == "fifo" else None
    try:
        result = sim.run(["/patch/updater"], timeout=60)
    finally:
        if fd is not None:
            os.close(fd)
    assert result.status == 16, sim.syslog()
    for name, content in RESULTS.items():
        st = os.lstat(sim.host_path(name))
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0, name
        assert sim.read(name) == content
    assert sim.read("/tmp/victim") == "keep\n"


# -- a patch found from the bare program name ---------------------------------

GROUP_PATCH = "/tmp/upd@te"
MANUTIL = {"content": "#!/bin/sh\ntouch /tmp/manutil.ran\n", "mode": 0o755}


@pytest.mark.parametrize("folder, taken", [
    ({"dir": True}, True),
    ({"dir": True, "owner": 1234}, False),
    ({"dir": True, "mode": 0o777}, False),
    ({"symlink": "/patch"}, False),
], ids=["root's", "another user's", "writable by anyone", "link to a folder of root's"])
def test_group_update_by_bare_name_takes_only_a_folder_only_root_can_write(make_sim, folder, taken):
    # -g on an eMMC model takes its patch from /tmp/upd@te, where anyone may
    # make the folder and put in it the program the run starts as root.
    files = {"/etc.defaults/quorinfo.conf": "support_emmc_boot=yes\n"}
    where = "/patch" if "symlink" in folder else GROUP_PATCH
    files.update({GROUP_PATCH: folder, f"{where}/updater_manutil": MANUTIL, f"{where}/noflashupdate": ""})
    sim = make_sim({"trees": {"/patch": None}, "files": files})
    result = sim.run(["updater", "-g"])
    assert sim.exists("/tmp/manutil.ran") == taken
    if taken:
        assert result.status == 0, sim.syslog()
        assert sim.read("/tmp/update.progress").rstrip(" ") == "R:0:"
    else:
        assert result.status == 3
        assert sim.read("/tmp/update.progress").rstrip(" ") == "A:-3:"
        assert any(re.fullmatch(r"updater:\d+ refusing the patch folder \[/tmp/upd@te\]: not a directory of "
                                r"root's that only root can write", line) for line in sim.syslog()), sim.syslog()
