"""System information inside the simulated appliance, against real mounts,
loop devices and marker files: the mount table and volume paths, platform
flags and their markers, the system device and partition layout, and the
messages of the version readers."""

import re

import pytest

from conftest import driver_path

DEFAULTS_INFO = "/etc.defaults/quorinfo.conf"


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "sysinfo_driver")


def run(sim, driver, *steps):
    result = sim.run([driver, *steps])
    assert result.status == 0, result.stderr
    return result.stdout.splitlines()


def fields(line):
    """'label k=v k=v' -> {'k': 'v', ...}"""
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def logged(sim, unit, message):
    pattern = re.compile(re.escape(unit) + r":\d+ " + re.escape(message))
    return any(pattern.fullmatch(line) for line in sim.syslog())


# --------------------------------------------------------------------------
# Mount table


def test_path_enum_filters_by_prefix_and_access(make_sim, driver):
    sim = make_sim({"volumes": [
        {"mount": "/volume1", "fs": "ext4"},
        {"mount": "/volume2", "fs": "ext4", "ro": True},
        {"mount": "/volumeUSB1/usbshare", "fs": "ext4"},
    ]})
    out = run(sim, driver, "fsenum", "/volume", "1", "fsenum", "/volume", "2", "fsenum", "/volume", "3",
              "fsenum", "/volumeUSB", "0", "fsenum", "-", "2")
    runs = "\n".join(out).split("fsenum ")[1:]
    paths = [[line.split(" ", 1)[1] for line in chunk.splitlines()[1:]] for chunk in runs]
    assert all(chunk.startswith("result=0") for chunk in runs), out
    assert paths[0] == ["/volume1", "/volumeUSB1/usbshare"]
    assert paths[1] == ["/volume2"]
    assert paths[2] == ["/volume1", "/volume2", "/volumeUSB1/usbshare"]
    assert paths[3] == ["/volumeUSB1/usbshare"]
    assert "/volume2" in paths[4] and "/usr/bin" in paths[4] and "/volume1" not in paths[4]


def test_records_give_type_access_and_sizes_of_real_mounts(make_sim, driver):
    sim = make_sim({"volumes": [
        {"mount": "/volumeT", "fs": "tmpfs", "size": "8M"},
        {"mount": "/volume1", "fs": "ext4", "size": "64M"},
        {"mount": "/volume2", "fs": "btrfs", "ro": True},
        {"mount": "/volume3", "fs": "xfs"},
    ]})
    # The list order differs from the mount order: the search goes round the list.
    out = run(sim, driver, "fsinfo", "5", "/volume2", "/volume1", "/volume3", "/volumeT", "/nowhere")
    assert out[0] == "fsinfo count=3"
    slots = {int(line.split()[1]): line for line in out[1:]}
    btrfs, ext4, tmpfs = fields(slots[0]), fields(slots[1]), fields(slots[3])
    assert slots[2] == "slot 2 null"  # xfs: a magic outside the type table
    assert slots[4] == "slot 4 null"

    assert (btrfs["mount"], btrfs["type"], btrfs["access"]) == ("/volume2", "3", "2")
    assert (ext4["mount"], ext4["type"], ext4["access"]) == ("/volume1", "2", "1")
    assert (tmpfs["mount"], tmpfs["type"], tmpfs["access"], tmpfs["device"]) == ("/volumeT", "1", "1", "tmpfs")
    assert re.fullmatch(r"/dev/loop\d+", ext4["device"])
    assert int(tmpfs["total"]) == 8 << 20 and int(tmpfs["avail"]) == 8 << 20
    assert 0 < int(ext4["ffree"]) < int(ext4["files"])

    # The same numbers the standard tool sees, through both functions.
    df = sim.run(["/bin/df", "-B1", "--output=avail,size", "/volume1", "/volume2", "/volumeT"])
    rows = [[int(v) for v in line.split()] for line in df.stdout.splitlines()[1:]]
    assert [(int(r["avail"]), int(r["total"])) for r in (ext4, btrfs, tmpfs)] == [tuple(row) for row in rows]
    expected = [row[0] for row in rows]
    out = run(sim, driver, "avail", "/volume1", "avail", "/volume2", "avail", "/volumeT",
              "avail", "/volume1/missing")
    assert out == [f"avail={n}" for n in expected] + ["avail=0"]


def test_a_mount_stacked_on_another_is_described_by_the_top_one(make_sim, driver):
    sim = make_sim({"volumes": [
        {"mount": "/volume1", "fs": "ext4"},
        {"mount": "/volume1", "fs": "tmpfs", "size": "4M"},
    ]})
    out = run(sim, driver, "fsinfo", "1", "/volume1")
    assert out[0] == "fsinfo count=2"  # both entries count, one record remains
    record = fields(out[1])
    assert (record["device"], record["type"], int(record["total"])) == ("tmpfs", "1", 4 << 20)


def test_search_goes_on_after_the_previous_match(make_sim, driver):
    # A point listed twice: each mount-table entry takes the next listed item
    # after the previous match, so both mounts of /volume1 keep a slot.
    sim = make_sim({"volumes": [
        {"mount": "/volume1", "fs": "ext4"},
        {"mount": "/volume1", "fs": "tmpfs", "size": "4M"},
    ]})
    out = run(sim, driver, "fsinfo", "3", "/volume1", "/nowhere", "/volume1")
    assert out[0] == "fsinfo count=2"
    lower, upper = fields(out[1]), fields(out[3])
    assert re.fullmatch(r"/dev/loop\d+", lower["device"]) and lower["type"] == "2"
    assert (upper["device"], upper["type"]) == ("tmpfs", "1")
    assert out[2] == "slot 1 null"


def test_info_get_of_a_directory_that_is_no_mount_point(make_sim, driver):
    sim = make_sim({
        "volumes": [{"mount": "/volume1", "fs": "ext4"}],
        "files": {"/tmp/sub": {"dir": True}},
    })
    out = run(sim, driver, "fsget", "/tmp/sub", "fsget", "/volume1")
    assert out[:2] == ["fsget result=0", "record null"]
    assert out[2] == "fsget result=1"
    assert fields(out[3])["mount"] == "/volume1" and fields(out[3])["type"] == "2"


# --------------------------------------------------------------------------
# Platform flags


@pytest.mark.parametrize("line, expected", [
    ("support_x=yes", 1),
    ("support_x=\"YES\"", 1),
    ("support_x = Yes ", 1),
    ("support_x=yesy", 0),       # "yes" and one more letter
    ("support_x=yes1234", 0),
    ("support_x=no", 0),
    ("support_x=y", 0),
    ("other=yes", 0),            # key absent
])
def test_defaults_flag(make_sim, driver, line, expected):
    sim = make_sim({"files": {DEFAULTS_INFO: line + "\n"}})
    assert run(sim, driver, "flag", "support_x") == [f"flag support_x={expected}"]


def test_defaults_flag_without_platform_file_is_not_set(make_sim, driver):
    assert run(make_sim(), driver, "flag", "usbbox", "raid", "dualhead") == \
        ["flag usbbox=0", "raid=0", "dualhead=0"]


def test_usb_box_and_raid_are_read_once_per_process(make_sim, driver):
    sim = make_sim({"files": {DEFAULTS_INFO: "usbbox=yes\nsupportraid=yes\n"}})
    out = run(sim, driver, "usbbox", "raid", "write", DEFAULTS_INFO, "usbbox=no\nsupportraid=no\n",
              "usbbox", "raid", "flag", "usbbox")
    assert out == ["usbbox=1", "raid=1", "usbbox=1", "raid=1", "flag usbbox=0"]


def test_dual_head_marker_is_created_and_outlives_the_configuration(make_sim, driver):
    sim = make_sim({"files": {DEFAULTS_INFO: "support_dual_head=YES\n"}})
    # Within the process, the first answer stands even without its marker.
    out = run(sim, driver, "dualhead", "rm", "/tmp/.dualhead",
              "write", DEFAULTS_INFO, "support_dual_head=no\n", "dualhead")
    assert out == ["dualhead=1", "dualhead=1"]
    assert not sim.exists("/tmp/.dualhead") and not sim.exists("/tmp/.not.dualhead")

    sim.write(DEFAULTS_INFO, "support_dual_head=yes\n")
    assert run(sim, driver, "dualhead") == ["dualhead=1"]
    assert sim.read("/tmp/.dualhead") == ""
    sim.write(DEFAULTS_INFO, "support_dual_head=no\n")
    assert run(sim, driver, "dualhead") == ["dualhead=1"]  # the marker answers until reboot
    assert not sim.exists("/tmp/.not.dualhead")


# A marker counts only as a regular file of root's that no one else can
# write; anything else is named in the log and the configuration decides.
ANOTHER_USERS = {"content": "", "owner": 1234}


def ignored(sim, markers):
    return all(logged(sim, "platform", f"ignoring [{path}]: not a regular file of root's")
               for path, value in markers.items() if value != "")


@pytest.mark.parametrize("markers, config, expected, created", [
    ({"/tmp/.not.dualhead": ""}, "yes", 0, None),
    ({"/tmp/.dualhead": {"dir": True}}, "no", 0, "/tmp/.not.dualhead"),
    ({"/tmp/.dualhead": {"symlink": DEFAULTS_INFO}}, "no", 0, "/tmp/.not.dualhead"),
    ({"/tmp/.dualhead": ANOTHER_USERS}, "no", 0, "/tmp/.not.dualhead"),
    ({"/tmp/.dualhead": {"content": "", "mode": 0o666}}, "no", 0, "/tmp/.not.dualhead"),
    ({"/tmp/.not.dualhead": ANOTHER_USERS}, "yes", 1, "/tmp/.dualhead"),
    ({}, "no", 0, "/tmp/.not.dualhead"),
])
def test_dual_head_markers(make_sim, driver, markers, config, expected, created):
    sim = make_sim({"files": {DEFAULTS_INFO: f"support_dual_head={config}\n", **markers}})
    assert run(sim, driver, "dualhead") == [f"dualhead={expected}"]
    others = {"/tmp/.dualhead", "/tmp/.not.dualhead"} - set(markers) - {created}
    assert not any(sim.exists(path) for path in others)
    if created:
        assert sim.read(created) == ""
    assert ignored(sim, markers), sim.syslog()


def test_ha_negative_answer_is_kept_and_later_configuration_ignored(make_sim, driver):
    sim = make_sim({"files": {DEFAULTS_INFO: "support_ha=yes\n", "/etc/quorinfo.conf": "runha=no\n"}})
    assert run(sim, driver, "ha-running", "ha-active") == ["ha-running=0", "ha-active=0"]
    assert sim.read("/tmp/.ha.not.running") == ""
    sim.write("/etc/quorinfo.conf", "runha=yes\n")
    sim.write("/tmp/ha_role_active", "")
    assert run(sim, driver, "ha-running", "ha-active") == ["ha-running=0", "ha-active=0"]
    # Only removing the marker lets the configuration speak again.
    assert run(sim, driver, "rm", "/tmp/.ha.not.running", "ha-running", "ha-active") == \
        ["ha-running=1", "ha-active=1"]
    assert not sim.exists("/tmp/.ha.not.running") and not sim.exists("/tmp/.ha.running")


@pytest.mark.parametrize("role, expected", [
    ({}, 0),
    ({"/tmp/ha_role_active": ""}, 1),
    ({"/tmp/ha_role_active": {"dir": True}}, 0),
    ({"/tmp/ha_role_active": ANOTHER_USERS}, 0),
])
def test_ha_running_by_configuration_is_never_persisted(make_sim, driver, role, expected):
    sim = make_sim({"files": {DEFAULTS_INFO: "support_ha=YES\n", "/etc/quorinfo.conf": "runha=Yes\n", **role}})
    out = run(sim, driver, "ha-running", "ha-running", "ha-active")
    assert out == ["ha-running=1", "ha-running=1", f"ha-active={expected}"]
    assert not sim.exists("/tmp/.ha.not.running") and not sim.exists("/tmp/.ha.running")
    assert ignored(sim, role), sim.syslog()


@pytest.mark.parametrize("markers, configured, expected", [
    ({"/tmp/.ha.running": ""}, "no", 1),
    ({"/tmp/.ha.running": {"dir": True}}, "no", 0),
    ({"/tmp/.ha.not.running": {"dir": True}, "/tmp/.ha.running": {"dir": True}}, "no", 0),
    ({"/tmp/.ha.running": ANOTHER_USERS}, "no", 0),
    ({"/tmp/.ha.running": {"symlink": DEFAULTS_INFO}}, "no", 0),
    ({"/tmp/.ha.not.running": ""}, "yes", 0),
    ({"/tmp/.ha.not.running": ANOTHER_USERS}, "yes", 1),
])
def test_ha_markers_count_only_as_regular_files_of_roots(make_sim, driver, markers, configured, expected):
    sim = make_sim({"files": {DEFAULTS_INFO: f"support_ha={configured}\n", "/etc/quorinfo.conf": f"runha={configured}\n",
                              **markers}})
    assert run(sim, driver, "ha-running") == [f"ha-running={expected}"]
    assert ignored(sim, markers), sim.syslog()


# --------------------------------------------------------------------------
# System device and partition layout


@pytest.mark.parametrize("raid, size, expected", [
    ("yes", "32", "sysdev result=0 path=/dev/md0"),
    ("no", "32", "sysdev result=0 path=/dev/sda1"),
    ("no", "5", "sysdev result=0 path=/dev"),
    ("yes", "0", "sysdev result=-1 path="),
])
def test_system_device_path(make_sim, driver, raid, size, expected):
    sim = make_sim({"files": {DEFAULTS_INFO: f"supportraid={raid}\n"}})
    assert run(sim, driver, "sysdev", size) == [expected]
    if size == "0":
        assert logged(sim, "disk_sys_device_path_get",
                      "out put szDevPath can not be NULL and path length can't be zero")


def test_raid_device_is_a_block_device_of_the_given_size(make_sim):
    sim = make_sim({"loop_devices": {"/dev/md0": {"size": "48M"}}})
    result = sim.run(["/usr/sbin/blockdev", "--getsize64", "/dev/md0"])
    assert (result.status, result.stdout.strip()) == (0, str(48 << 20))


SFDISK = {
    "/dev/sda": {
        "1": "/dev/sda1          2048   4982527   4980480  fd  Linux raid autodetect",
        "2": "/dev/sda2       4982528   9176831   4194304  82",            # no description
        "3": "Disk /dev/sda: header first\n/dev/sda3 9437184 19922943 10485760 fd Linux",
        "5": "  9437184 19922943 10485760 83 Linux",                      # no device column
    },
}


@pytest.mark.parametrize("partition, disk, expected", [
    ("1", "sda", "partition result=4980480 start=2048 type=0xFD"),
    ("1", "/dev/sda", "partition result=4980480 start=2048 type=0xFD"),
    ("5", "sda", "partition result=10485760 start=9437184 type=0x83"),
    ("2", "sda", "partition result=-1 start=0 type=0x0"),
    ("3", "sda", "partition result=-1 start=0 type=0x0"),   # only the first line counts
    ("4", "sda", "partition result=-1 start=0 type=0x0"),   # the tool prints nothing
    ("1", "sdb", "partition result=-1 start=0 type=0x0"),
])
def test_partition_layout_from_the_partitioning_tool(make_sim, driver, partition, disk, expected):
    sim = make_sim({"sfdisk": SFDISK})
    assert run(sim, driver, "partition", partition, disk) == [expected]
    device = disk if disk.startswith("/dev/") else "/dev/" + disk
    assert sim.read("/run/sfdisk.calls") == f"-l -uS -N{partition} {device}\n"


def test_partition_names_reach_the_tool_as_one_argument(make_sim, driver):
    sim = make_sim({"sfdisk": SFDISK})
    assert run(sim, driver, "partition", "1", "sda; touch /tmp/owned") == ["partition result=-1 start=0 type=0x0"]
    assert sim.read("/run/sfdisk.calls") == "-l -uS -N1 /dev/sda; touch /tmp/owned\n"
    assert not sim.exists("/tmp/owned")


# --------------------------------------------------------------------------
# Version readers: the messages as the system log receives them

VERSION = "majorversion=6\nminorversion=2\nbuildphase=0\nproductversion=6.2\nbuildnumber=25556\n"
PATCH = ("unique=quor_x86\nmajorversion=7\nminorversion=1\nbuildphase=0\nproductversion=7.1\nbuildnumber=42218\n"
         "extractsize=1\npackageextractsize=2\nindexdbextractsize=3\nquorhdpackimgextractsize=4\n")
SYSTEM_INFO = "/etc.defaults/VERSION"


@pytest.mark.parametrize("info, version, result, message", [
    ("os_name=KOS\n", VERSION, "result=-1 failure=8",
     "fail to read company in ///etc.defaults/quorinfo.conf"),
    ("unique=m\n", VERSION.replace("majorversion=6", "majorversion=123456"), "result=-1 failure=6",
     "fail to read major version in ///etc.defaults/VERSION"),
    ("unique=m\n", VERSION.replace("minorversion=2\n", ""), "result=-1 failure=6",
     "fail to read minor version in ///etc.defaults/VERSION"),
    ("unique=m\n", VERSION.replace("buildphase=0\n", ""), "result=-1 failure=6",
     "fail to read buildphase in ///etc.defaults/VERSION"),
    ("unique=m\n", VERSION.replace("buildnumber=25556\n", ""), "result=-1 failure=6",
     "fail to read buildnumber in ///etc.defaults/VERSION"),
    ("unique=m\n", VERSION.replace("buildnumber=25556", "buildnumber=0"), "result=-1 failure=6",
     "bad buildnumber or version of system in [/]: 0, 6, 2"),
    ("unique=m\n", VERSION.replace("productversion=6.2", "productversion=" + "9" * 33), "result=0 failure=0",
     "fail to read porduct version in ///etc.defaults/VERSION"),
])
def test_system_version_messages(make_sim, driver, info, version, result, message):
    sim = make_sim({"files": {DEFAULTS_INFO: info, SYSTEM_INFO: version}})
    out = run(sim, driver, "sysversion", "/")
    assert out[0].startswith("sysversion " + result), out
    assert logged(sim, "updater_util", message), sim.syslog()


def test_system_version_defaults_os_name_and_logs_nothing(make_sim, driver):
    sim = make_sim({"files": {DEFAULTS_INFO: "unique=quor_x86\n", SYSTEM_INFO: VERSION.replace("productversion=6.2\n", "")}})
    out = fields(run(sim, driver, "sysversion", "/")[0])
    assert (out["result"], out["code"], out["os"], out["product"], out["unique"]) == ("0", "602", "KOS", "", "quor_x86")
    assert not [line for line in sim.syslog() if line.startswith("updater_util")]


@pytest.mark.parametrize("version, result, message", [
    (None, "result=-1 failure=7", "the file [/tmp/patch/VERSION]"),
    ("", "result=-1 failure=7", "the file [/tmp/patch/VERSION]"),
    (PATCH.replace("unique=quor_x86\n", ""), "result=-1 failure=9", None),
    (PATCH.replace("majorversion=7\n", ""), "result=-1 failure=7", "Fail to read new major version"),
    (PATCH.replace("minorversion=1\n", ""), "result=-1 failure=7", "Fail to read new minor version"),
    (PATCH.replace("buildphase=0\n", ""), "result=-1 failure=7", "Fail to read new build phase"),
    (PATCH.replace("buildnumber=42218\n", ""), "result=-1 failure=7", "Fail to read new build number"),
    (PATCH.replace("extractsize=1\n", ""), "result=-1 failure=7", "Fail to get patch size"),
    (PATCH.replace("packageextractsize=2\n", ""), "result=-1 failure=7", "Fail to get package size"),
    (PATCH.replace("indexdbextractsize=3\n", ""), "result=-1 failure=7", "Fail to get indexdb size"),
    (PATCH.replace("quorhdpackimgextractsize=4\n", ""), "result=-1 failure=7", "Fail to get quorhdpack size"),
    (PATCH.replace("majorversion=7", "majorversion=0"), "result=-1 failure=7",
     "bad buildnumber or version of patch in [/tmp/patch/VERSION]: 42218, 0, 1"),
    (PATCH.replace("productversion=7.1", "productversion=" + "9" * 40), "result=0 failure=0",
     "Fail to read new product version"),
])
def test_patch_version_messages(make_sim, driver, version, result, message):
    files = {"/tmp/patch": {"dir": True}}
    if version is not None:
        files["/tmp/patch/VERSION"] = version
    sim = make_sim({"files": files})
    out = run(sim, driver, "patchversion", "/tmp/patch")
    assert out[0].startswith("patchversion " + result), out
    ours = [line for line in sim.syslog() if line.startswith("updater_util")]
    if message is None:
        assert ours == []
    else:
        assert logged(sim, "updater_util", message), sim.syslog()
        assert len(ours) == 1


LONG_PRODUCT = "productversion=" + "9" * 40


@pytest.mark.parametrize("step, version, messages", [
    # The first missing key ends the read; the product version is read after
    # the build phase and before the build number.
    ("sysversion", VERSION.replace("majorversion=6\n", "").replace("minorversion=2\n", ""),
     ["fail to read major version in ///etc.defaults/VERSION"]),
    ("sysversion", VERSION.replace("productversion=6.2", LONG_PRODUCT).replace("buildphase=0\n", ""),
     ["fail to read buildphase in ///etc.defaults/VERSION"]),
    ("sysversion", VERSION.replace("productversion=6.2", LONG_PRODUCT).replace("buildnumber=25556\n", ""),
     ["fail to read porduct version in ///etc.defaults/VERSION", "fail to read buildnumber in ///etc.defaults/VERSION"]),
    ("patchversion", PATCH.replace("productversion=7.1", LONG_PRODUCT).replace("buildphase=0\n", ""),
     ["Fail to read new build phase"]),
    ("patchversion", PATCH.replace("productversion=7.1", LONG_PRODUCT).replace("buildnumber=42218\n", ""),
     ["Fail to read new product version", "Fail to read new build number"]),
    ("patchversion", PATCH.replace("extractsize=1\n", "").replace("quorhdpackimgextractsize=4\n", ""),
     ["Fail to get patch size"]),
])
def test_version_reads_follow_their_order(make_sim, driver, step, version, messages):
    files = {DEFAULTS_INFO: "unique=m\n", SYSTEM_INFO: version} if step == "sysversion" else \
        {"/tmp/patch/VERSION": version}
    sim = make_sim({"files": files})
    out = run(sim, driver, step, "/" if step == "sysversion" else "/tmp/patch")
    assert " result=-1 " in out[0], out
    ours = [re.sub(r"^updater_util:\d+ ", "", line) for line in sim.syslog() if line.startswith("updater_util:")]
    assert ours == messages
