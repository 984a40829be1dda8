"""The service configuration store and the upgrade-reason reset inside the
simulated appliance, against real files in the three configuration layers."""

import json
import os
import re
import stat

import pytest

from conftest import driver_path

BASE_DIR = "/usr/quor/etc/quorservice.d"
OVERRIDE_DIR = "/usr/quor/etc/quorservice.override"
RUNTIME_DIR = "/run/quorservice/service"
CUSTOM = "128"


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "service_driver")


def run(sim, driver, *steps):
    result = sim.run([driver, *steps])
    assert result.status == 0, result.stderr
    return result.stdout.splitlines()


def base(**members):
    """A base configuration that passes validation, with extra members."""
    return {"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, **members}


def logged(sim, message):
    return any(re.fullmatch(r"[a-z_]+:\d+ " + re.escape(message), line) for line in sim.syslog())


def test_enumeration_moves_invalid_base_files_aside_and_lists_the_rest(make_sim, driver):
    no_auto_start = base()
    del no_auto_start["auto_start"]
    sim = make_sim({"services": {"base": {
        "good": base(init_job_map={"upstart": ["a"], "x": 1}, required_resource={"volume": ["v"]},
                     unknown_key={"anything": [1, 2]}),
        "no-auto-start": no_auto_start,
        "empty-upstart": base(init_job_map={"upstart": []}),
        "empty-sysv": base(init_job_map={"upstart": ["a"], "sysv": []}),
        "resource-not-object": base(required_resource="volume1"),
        "not-json": "{ auto_start: yes",
        "old.cfg.bak": json.dumps(base()),
    }}})
    sim.write(f"{BASE_DIR}/cfg", "three letters, no .cfg ending")
    assert run(sim, driver, "enum") == ["enum result=0", "service good"]
    for name in ("no-auto-start", "empty-upstart", "empty-sysv", "resource-not-object", "not-json"):
        assert not sim.exists(f"{BASE_DIR}/{name}.cfg"), name
        assert sim.exists(f"{BASE_DIR}/error/{name}.cfg"), name
    assert sim.exists(f"{BASE_DIR}/cfg") and sim.exists(f"{BASE_DIR}/old.cfg.bak")
    assert logged(sim, "required key [auto_start] not exist")
    assert logged(sim, "[upstart] json array is empty")
    assert logged(sim, "[sysv] json array is empty")
    assert logged(sim, "[required_resource] is not a json type object")
    assert logged(sim, f"[{BASE_DIR}/not-json.cfg] is not a json format file.")
    assert logged(sim, f"[{BASE_DIR}/empty-sysv.cfg] CheckFromat failed")
    # A second enumeration finds the same, with nothing left to move.
    assert run(sim, driver, "enum") == ["enum result=0", "service good"]


def test_layers_replace_whole_top_level_members_and_the_run_time_layer_wins(make_sim, driver):
    sim = make_sim({"services": {
        "base": {
            "three": base(custom=["base"], display_name="Three"),
            "two": base(custom=["base"], init_job_map={"upstart": ["a"], "sysv": ["s"]}),
        },
        "override": {
            "three": {"custom": ["over"]},
            "two": {"custom": ["over"], "init_job_map": {"sysv": ["o"]}},
        },
        "runtime": {"three": {"custom": ["a", 7, "run", None, "a"]}},
    }})
    out = run(sim, driver, "merged", "three", "merged", "two", "get", "three", CUSTOM, "a",
              "get", "two", CUSTOM, "-", "get", "two", "4", "x")
    three = json.loads(out[0].removeprefix("merged "))
    two = json.loads(out[1].removeprefix("merged "))
    assert three == base(custom=["a", 7, "run", None, "a"], display_name="Three")
    # Shallow: the override's init_job_map replaces the base's, upstart and all.
    assert two == {"auto_start": "yes", "init_job_map": {"sysv": ["o"]}, "custom": ["over"]}
    # Strings only, none twice, the caller's items kept first.
    assert out[2:] == ["get result=0 items=a,run", "get result=0 items=over", "get result=0 items=x"]


def test_non_object_layer_is_deleted_and_unparsable_layer_counts_as_empty(make_sim, driver):
    sim = make_sim({"services": {
        "base": {"arr": base(custom=["base"]), "text": base(custom=["base"])},
        "override": {"arr": ["kos-upgrade"], "text": "custom: [oops"},
    }})
    out = run(sim, driver, "merged", "arr", "merged", "text")
    assert [json.loads(line.removeprefix("merged ")) for line in out] == [base(custom=["base"])] * 2
    assert not sim.exists(f"{OVERRIDE_DIR}/arr.cfg")
    assert sim.read(f"{OVERRIDE_DIR}/text.cfg") == "custom: [oops"
    assert logged(sim, f"Incorrect object format on service [arr] type [1] config, remove file [{OVERRIDE_DIR}/arr.cfg]")


def test_setting_the_run_time_list(make_sim, driver):
    sim = make_sim({"services": {"base": {"kept": base(), "fresh": base()}}})
    assert not sim.exists("/run/quorservice")
    out = run(sim, driver, "set", "fresh", CUSTOM, "kos-upgrade,other", "set", "fresh", "512", "x")
    assert out == ["set result=0 err=0x0000", "set result=-1 err=0x0D00"]
    sim.write(f"{RUNTIME_DIR}/kept.cfg", json.dumps({"custom": ["kos-upgrade"], "pause": "yes", "state": {"since": 3}}))
    assert run(sim, driver, "set", "kept", CUSTOM, "-") == ["set result=0 err=0x0000"]

    assert json.loads(sim.read(f"{RUNTIME_DIR}/kept.cfg")) == {"pause": "yes", "state": {"since": 3}}
    assert json.loads(sim.read(f"{RUNTIME_DIR}/fresh.cfg")) == {"custom": ["kos-upgrade", "other"]}
    for path in (f"{RUNTIME_DIR}/kept.cfg", f"{RUNTIME_DIR}/fresh.cfg"):
        assert stat.S_IMODE(os.stat(sim.host_path(path)).st_mode) == 0o644
    assert stat.S_ISDIR(os.stat(sim.host_path(RUNTIME_DIR)).st_mode)
    assert sorted(os.listdir(sim.host_path(RUNTIME_DIR))) == ["fresh.cfg", "kept.cfg"]


def test_run_state_enabled_and_package_answers(make_sim, driver):
    services = {
        "caps": base(auto_start="YES", is_package="YES"),
        "paused": base(pause="Yes", is_package="yes"),
        "off": base(auto_start="no", is_package=1),
        "pause": base(auto_start="pause"),
        "odd": base(auto_start="maybe"),
    }
    sim = make_sim({"services": {"base": services}})
    steps = []
    for name in services:
        steps += ["runkey", name, "enabled", name, "package", name]
    out = run(sim, driver, *steps)
    answers = {name: out[3 * i:3 * i + 3] for i, name in enumerate(services)}
    assert answers == {
        "caps": ["runkey result=0 state=1", "enabled 1", "package 0"],
        "paused": ["runkey result=0 state=3", "enabled 1", "package 1"],
        "off": ["runkey result=0 state=2", "enabled 0", "package 0"],
        "pause": ["runkey result=0 state=3", "enabled 1", "package 0"],
        "odd": ["runkey result=-1 state=0", "enabled 0", "package 0"],
    }


def test_run_time_file_stays_whole_while_its_writer_is_killed(make_sim, driver):
    sim = make_sim({"services": {"base": {"busy": base()}}})
    out = run(sim, driver, "hammer", "busy", "1500")
    fields = dict(part.split("=") for part in out[0].split()[1:])
    assert int(fields["calls"]) > 20, out
    assert fields["bad"] == "0" and fields["killed"] == "1" and fields["final"] == "object", out
    assert int(fields["temporaries"]) <= 1, out  # only the call the kill cut short


# --------------------------------------------------------------------------
# Upgrade-reason reset


def reset_fixture(build):
    package = {"is_package": "yes"}
    return {
        "files": {"/etc.defaults/VERSION": f'buildnumber="{build}"\n'},
        "services": {
            "base": {
                "pkg-mixed": base(**package),
                "pkg-alone": base(**package),
                "pkg-other": base(**package),
                "pkg-in-override": base(**package),
                "system": base(),
            },
            "override": {"pkg-in-override": {"custom": ["a", "kos-upgrade"]}},
            "runtime": {
                "pkg-mixed": {"custom": ["x", "kos-upgrade", "y"], "keep": 1},
                "pkg-alone": {"custom": ["kos-upgrade"]},
                "pkg-other": {"custom": ["x"]},
                "system": {"custom": ["kos-upgrade"]},
            },
        },
    }


def runtime_files(sim):
    folder = sim.host_path(RUNTIME_DIR)
    return {name: ((folder / name).read_bytes(), (folder / name).stat().st_mtime_ns)
            for name in sorted(os.listdir(folder))}


def test_reset_takes_the_upgrade_reason_off_package_services_on_the_marked_build(make_sim, driver):
    sim = make_sim(reset_fixture("7135"))
    folder = sim.host_path(RUNTIME_DIR)
    for name in os.listdir(folder):
        os.utime(folder / name, ns=(10**18, 10**18))  # any rewrite moves the time
    before = runtime_files(sim)

    assert run(sim, driver, "reset") == ["reset done"]
    after = runtime_files(sim)
    custom = {name: json.loads(content).get("custom") for name, (content, _) in after.items()}
    assert custom == {
        "pkg-alone.cfg": None,
        "pkg-in-override.cfg": ["a"],
        "pkg-other.cfg": ["x"],
        "pkg-mixed.cfg": ["x", "y"],
        "system.cfg": ["kos-upgrade"],
    }
    assert json.loads(after["pkg-mixed.cfg"][0])["keep"] == 1
    assert after["pkg-other.cfg"] == before["pkg-other.cfg"]
    assert after["system.cfg"] == before["system.cfg"]
    assert logged(sim, "Start reset reason for v.7135 ")


@pytest.mark.parametrize("build", ["7136", " 7135", "07135"])
def test_reset_only_logs_on_other_builds(make_sim, driver, build):
    sim = make_sim(reset_fixture(build))
    before = runtime_files(sim)
    assert run(sim, driver, "reset") == ["reset done"]
    assert runtime_files(sim) == before
    assert logged(sim, f"No need to reset reason for v.{build} ")
