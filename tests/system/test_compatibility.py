"""The compatibility report (updater -p) inside the simulated appliance: the
real program started from a patch directory with its strings file, against
real volumes, package markers, cluster markers and service files; checked by
exit status and /tmp/customized_reason byte for byte."""

import os
import re

import pytest

PATCH = "/patch"
REASON = "/tmp/customized_reason"
LUN_LIMIT = 104857600
PAGE = 4096
ITEM = '<li style="list-style-position: inside;">{}</li>'
STRINGS = {
    "not_enough_version": "Update to %s first.",
    "ldap_with_sha_desc": "LDAP server stores SHA passwords.",
    "incompatible_desc": "Incompatible:",
    "never_support_desc": "No longer supported:",
    "full_volume_desc": "Volume full.",
}


def system_files(major=6, minor=2, build=7400):
    return {
        "/etc.defaults/quorinfo.conf": 'unique="quor_x86_test"\n',
        "/etc.defaults/VERSION": (f'majorversion="{major}"\nminorversion="{minor}"\nbuildphase="0"\n'
                                  f'buildnumber="{build}"\n'),
    }


def fixture(strings=STRINGS, system=(6, 2, 7400), files=None, volumes=None, package_kib=1024, language="enu",
            **kinds):
    version = {"unique": "quor_x86_test", "majorversion": "7", "minorversion": "0", "buildphase": "0",
               "buildnumber": "7500", "extractsize": "1000", "packageextractsize": str(package_kib),
               "indexdbextractsize": "0", "quorhdpackimgextractsize": "0"}
    patch = {"version": version}
    if strings is not None:
        patch["texts"] = {language: strings}
    return {"files": {**system_files(*system), **(files or {})}, "volumes": volumes or [],
            "patch_tree": {PATCH: patch}, **kinds}


def report(make_sim, build_dir, fix, argv=()):
    sim = make_sim(fix)
    # The patch directory is the folder of the program's own path.
    os.symlink(build_dir / "bin" / "updater", sim.host_path(f"{PATCH}/updater"))
    result = sim.run([f"{PATCH}/updater", "-p", *argv])
    return sim, result.status


def expect(sim, status, can_continue, reason, expected_status):
    assert status == expected_status, sim.syslog()
    assert sim.read(REASON) == f"can_continue={can_continue}\nreason={reason}\n"


def test_fully_compatible_system(make_sim, build_dir):
    sim, status = report(make_sim, build_dir, fixture())
    expect(sim, status, "yes", "", 0)


@pytest.mark.parametrize("argv,found", [(["-l", "ger"], True), ([], False), (["-l", "enu"], False)])
def test_language_selects_the_strings_file(make_sim, build_dir, argv, found):
    marker = {"/var/packages/Quillsong/enabled": ""}
    strings = {**STRINGS, "incompatible_desc": "Inkompatibel:"}
    sim, status = report(make_sim, build_dir, fixture(strings=strings, language="ger", files=marker), argv)
    if found:
        expect(sim, status, "yes", "Inkompatibel:" + ITEM.format("Quillsong") + "<br>", 62)
    else:
        assert status == 62 and not sim.exists(REASON)  # the patch has no "enu" strings


@pytest.mark.parametrize("owner", [0, 1234], ids=["root's marker", "another user's marker"])
def test_passive_cluster_node_leaves_the_report_alone(make_sim, build_dir, owner):
    old = "can_continue=no\nreason=earlier\n"
    marker = {"content": "", "owner": owner}
    sim, status = report(make_sim, build_dir, fixture(files={"/tmp/.ha.running": marker, REASON: old}))
    if owner == 0:
        assert status == 0
        assert sim.read(REASON) == old
    else:  # anyone may create files in /tmp: the checks run
        expect(sim, status, "yes", "", 0)


def test_missing_strings_file_fails_without_a_report(make_sim, build_dir):
    sim, status = report(make_sim, build_dir, fixture(strings=None, files={REASON: "stale=1\n"}))
    assert status == 62
    assert not sim.exists(REASON)


@pytest.mark.parametrize("major,minor,build,label", [
    (6, 2, 7321, None),
    (6, 0, 7000, "6.0-7321"),
    (5, 2, 5000, "5.2-5565"),
    (5, 0, 5564, "5.2-5565"),
    (5, 0, 5565, "6.0-7321"),
    (2, 0, 3000, "2.1"),
    (2, 1, 3000, "4.3"),
    (4, 2, 3000, "4.3"),
    (4, 3, 3000, "5.0"),
    (4, 99, 3000, "5.0"),
])
def test_minimum_version_labels(make_sim, build_dir, major, minor, build, label):
    sim, status = report(make_sim, build_dir, fixture(system=(major, minor, build)))
    if label is None:
        expect(sim, status, "yes", "", 0)
    else:
        expect(sim, status, "no", f"Update to KOS {label} first.", 62)


@pytest.mark.parametrize("template,reason", [
    ("%n%n%s%x", "%n%nKOS 6.0-7321%x"),
    ("100%% %s, not %s%", "100% KOS 6.0-7321, not %s%"),
])
def test_version_template_is_text_not_a_format(make_sim, build_dir, template, reason):
    sim, status = report(make_sim, build_dir,
                         fixture(strings={**STRINGS, "not_enough_version": template}, system=(6, 0, 7000)))
    expect(sim, status, "no", reason, 62)


def test_old_system_without_version_text_lets_later_checks_decide(make_sim, build_dir):
    strings = {k: v for k, v in STRINGS.items() if k != "not_enough_version"}
    marker = {"/var/packages/Quillsong/enabled": ""}
    sim, status = report(make_sim, build_dir, fixture(strings=strings, system=(5, 0, 5000), files=marker))
    expect(sim, status, "yes", "Incompatible:" + ITEM.format("Quillsong") + "<br>", 62)


def pages(files):
    """A small file takes one page of a tmpfs, an empty one none."""
    return PAGE * sum(1 for content in files.values() if content)


def lun_volume(free, files, ro=False, mount="/volume1"):
    return {"mount": mount, "fs": "tmpfs", "size": free + pages(files), "ro": ro, "files": files}


TRG = "@iSCSITrg/iscsi_lun.conf"
LUN = "@iSCSI/LUN/iscsi_lun.conf"
LUN_CASES = {
    "limit with one LUN blocks": ([lun_volume(LUN_LIMIT, {TRG: "[lun1]\nsize=1\n"})], "/volume1"),
    "second configuration file counts too": ([lun_volume(LUN_LIMIT, {TRG: "", LUN: "[a]\n[b]\n"})], "/volume1"),
    "second volume blocks": ([lun_volume(LUN_LIMIT + PAGE, {TRG: "[lun1]\n"}),
                              lun_volume(PAGE, {LUN: "[x]\n"}, mount="/volume2")], "/volume2"),
    "one page more passes": ([lun_volume(LUN_LIMIT + PAGE, {TRG: "[lun1]\n"})], None),
    "configuration without sections passes": ([lun_volume(PAGE, {TRG: "size=1\n"})], None),
    "read-only volume is not looked at": ([lun_volume(PAGE, {TRG: "[lun1]\n"}, ro=True)], None),
}


@pytest.mark.parametrize("volumes,blocking", LUN_CASES.values(), ids=LUN_CASES.keys())
def test_iscsi_lun_free_space(make_sim, build_dir, volumes, blocking):
    sim, status = report(make_sim, build_dir, fixture(volumes=volumes, package_kib=1))
    for volume in volumes:
        fs = os.statvfs(sim.host_path(volume["mount"]))
        assert fs.f_bavail * fs.f_frsize == volume["size"] - pages(volume["files"])
    if blocking:
        expect(sim, status, "no", f"Volume full.<br>[{blocking}]", 62)
    else:
        expect(sim, status, "yes", "", 0)


@pytest.mark.parametrize("build,blocked", [(15016, True), (15017, False)])
def test_ldap_server_on_the_active_cluster_node(make_sim, build_dir, build, blocked):
    ha = {"/tmp/.ha.running": "", "/tmp/ha_role_active": ""}
    ldap = {"auto_start": "yes", "init_job_map": {"upstart": ["ldap"]}}
    sim, status = report(make_sim, build_dir,
                         fixture(system=(7, 0, build), files=ha, services={"base": {"ldap-server": ldap}}))
    if blocked:
        expect(sim, status, "no", "LDAP server stores SHA passwords.<br>", 62)
    else:
        expect(sim, status, "yes", "", 0)


@pytest.mark.parametrize("packages,reason", [
    (["Zandor Stream Host"], "Incompatible:" + ITEM.format("Zandor") + "<br>"),
    (["Moorvault", "Gatewarden"], "No longer supported:" + ITEM.format("Moor Vault") + ITEM.format("Gate Warden")
     + "<br>"),
    (["Skellcopy", "Ombrelle", "Quillsong"], "Incompatible:" + ITEM.format("Ombrelle") + ITEM.format("Quillsong")
     + "<br>" + "No longer supported:" + ITEM.format("Skell Copy") + "<br>"),
])
def test_enabled_packages_inform_the_user(make_sim, build_dir, packages, reason):
    markers = {f"/var/packages/{package}/enabled": "" for package in packages}
    markers["/var/packages/Ferrowind/disabled"] = ""  # no "enabled" marker: not listed
    sim, status = report(make_sim, build_dir, fixture(files=markers))
    expect(sim, status, "yes", reason, 62)


SPACE_CASES = {
    # 16 MiB free; the patch's packages need twice packageextractsize KiB.
    "exactly twice does not qualify": ([{"mount": "/volume1", "fs": "tmpfs", "size": "16M"}], 8192, True),
    "one KiB less needed passes": ([{"mount": "/volume1", "fs": "tmpfs", "size": "16M"}], 8191, False),
    "only a USB share passes": ([{"mount": "/volumeUSB1/usbshare", "fs": "tmpfs", "size": "16M"}], 10**6, False),
    "USB share beside a full volume": ([{"mount": "/volumeUSB1/usbshare", "fs": "tmpfs", "size": "16M"},
                                        {"mount": "/volume1", "fs": "tmpfs", "size": "16M"}], 10**6, True),
    # Twice this is past the 64-bit range: no volume has that much room.
    "a need past the range": ([{"mount": "/volume1", "fs": "tmpfs", "size": "16M"}], 2**62, True),
}


@pytest.mark.parametrize("volumes,package_kib,full", SPACE_CASES.values(), ids=SPACE_CASES.keys())
def test_package_space(make_sim, build_dir, volumes, package_kib, full):
    sim, status = report(make_sim, build_dir, fixture(volumes=volumes, package_kib=package_kib))
    if full:
        expect(sim, status, "yes", "Volume full.", 62)
    else:
        expect(sim, status, "yes", "", 0)
    assert any(line.endswith(f"CheckPackageSizeFullVolume, err={-1 if full else 0}") for line in sim.syslog())


def test_full_volumes_without_description_add_nothing(make_sim, build_dir):
    strings = {k: v for k, v in STRINGS.items() if k != "full_volume_desc"}
    volumes = [{"mount": "/volume1", "fs": "tmpfs", "size": "16M"}]
    sim, status = report(make_sim, build_dir, fixture(strings=strings, volumes=volumes, package_kib=10**6))
    expect(sim, status, "yes", "", 0)


def test_installer_environment_does_not_report(make_sim, build_dir):
    sim, _ = report(make_sim, build_dir, fixture(installed=False))
    assert not sim.exists(REASON)


SIZE_MESSAGES = {
    "extractsize": "Fail to get patch size",
    "packageextractsize": "Fail to get package size",
    "indexdbextractsize": "Fail to get indexdb size",
    "quorhdpackimgextractsize": "Fail to get quorhdpack size",
}


@pytest.mark.parametrize("key", SIZE_MESSAGES)
def test_a_negative_size_makes_the_patch_unusable(make_sim, build_dir, key):
    # Twice a negative need is met by any volume: it must not pass as room.
    fix = fixture(volumes=[{"mount": "/volume1", "fs": "tmpfs", "size": "16M"}])
    fix["patch_tree"][PATCH]["version"][key] = "-102400"
    sim, status = report(make_sim, build_dir, fix)
    assert status == 62
    log = sim.syslog()
    assert any(re.fullmatch(r"updater_util:\d+ " + re.escape(SIZE_MESSAGES[key]), line) for line in log), log
    assert any(re.fullmatch(r"updater_util:\d+ Failed to get patch info, errorNum = 7", line) for line in log), log
    assert "can_continue=yes" not in (sim.read(REASON) or "")
