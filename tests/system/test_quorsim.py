"""What the tests read from the simulated appliance itself: the system log
holds every message a command sent, however far its collector lags; the
named appliances; a machine's state across runs and its power cuts."""

import sys
from pathlib import Path

import pytest

LOGGER = ("import syslog\n"
          "for i in range({count}):\n"
          "    syslog.syslog(syslog.LOG_ERR, f'line {{i}}')\n")


def test_syslog_holds_every_message_once_the_command_has_ended(make_sim):
    sim = make_sim()
    # Fewer than the socket's queue holds (net.unix.max_dgram_qlen, 10 by
    # default), so the command never waits for the collector.
    count = 8
    expected = [f"line {i}" for i in range(count)]
    for runs in range(1, 4):
        # The collector stopped, as a thread of a loaded machine may be while
        # the command runs and ends.
        with sim.catcher.lock:
            result = sim.run(["/usr/bin/python3", "-c", LOGGER.format(count=count)])
        assert result.status == 0, result.stderr
        assert sim.syslog() == expected * runs


# -- whole appliances, machine state and power cuts ---------------------------

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
from appliance import NAMED, NEW_IMAGES, PATCH_DIR, appliance  # noqa: E402
from reliability import boots  # noqa: E402


@pytest.mark.parametrize("name", ["appliance-qemu", "appliance-qemu-emmc"])
def test_appliance_on_the_guests_flash_chip_updates(make_sim, name):
    sim = make_sim(appliance(**NAMED[name]))
    assert sim.flash.inspect()["erasesize"] == 256 << 10
    result = sim.run([PATCH_DIR + "/updater"])
    assert result.status == 0, sim.syslog()
    assert sim.read("/tmp/update.progress").startswith("R:0:")
    assert boots(sim, NEW_IMAGES) == "new"


def test_state_starts_the_next_run_as_after_a_reboot(build_dir, tmp_path):
    state = tmp_path / "state"
    with quorsim.Sim(appliance(), build_dir, state=state) as sim:
        assert sim.run([PATCH_DIR + "/updater"]).status == 0, sim.syslog()
        marked = sim.run(["/bin/sh", "-c", "mkdir /tmp/m && mount /dev/md0 /tmp/m && echo kept >/tmp/m/marker "
                          "&& umount /tmp/m"])
        assert marked.status == 0, marked.stderr
    assert (state / "flash.img").stat().st_size == 8 << 20
    with quorsim.Sim(appliance(), build_dir, state=state) as sim:
        assert boots(sim, NEW_IMAGES) == "new"
        # The kernel's partitions are made from the FIS directory again.
        fis = {entry["name"]: entry for entry in sim.flash.inspect()["fis"]}
        for part in sim.flash.inspect()["partitions"]:
            if part["name"] in fis:
                assert part["offset"] == fis[part["name"]]["flash_base"], part
        # The disks kept what the update wrote; /tmp did not survive.
        assert sim.exists("/volume1/QuorUpgrade.tar")
        assert sim.read("/tmp/update.progress") is None
        assert sim.read_on_device("/dev/md0", "/marker") == "kept\n"


def test_a_cut_before_the_first_flash_operation_leaves_the_old_flash(build_dir, tmp_path):
    state = tmp_path / "state"
    with quorsim.Sim(appliance(), build_dir, state=state, cut_after=0) as sim:
        assert sim.run([PATCH_DIR + "/updater"]).status != 0
    with quorsim.Sim(appliance(), build_dir, state=state) as sim:
        assert boots(sim, NEW_IMAGES) == "old"


QUOR_SIM = Path(__file__).resolve().parents[2] / "sim" / "quor-sim"


@pytest.mark.parametrize("existing", [False, True], ids=["new state folder", "existing state folder"])
def test_a_guest_run_refused_before_it_starts_leaves_the_state_folder_as_it_was(build_dir, tmp_path, existing):
    """quor-sim's own failure is 125, and the folder a refused run would have
    made is not left behind empty; one that was there stays."""
    import subprocess
    state = tmp_path / "state"
    if existing:
        state.mkdir()
        (state / "kept").write_text("mine\n")
    done = subprocess.run([sys.executable, str(QUOR_SIM), "run", "appliance-qemu", "--machine", "qemu-armel",
                           "--build", str(build_dir), "--armel-build", str(tmp_path / "no-armel-build"),
                           "--state", str(state), "--", "true"], capture_output=True, text=True, timeout=300)
    assert done.returncode == 125, done.stderr
    assert done.stderr.startswith("quor-sim: ")
    assert state.exists() == existing
    if existing:
        assert (state / "kept").read_text() == "mine\n"


def _path_without_cpio(tmp_path):
    """A PATH whose folder holds the programs the guest needs but cpio."""
    import shutil
    folder = tmp_path / "path"
    folder.mkdir()
    for program in ("qemu-system-arm", "gzip"):
        (folder / program).symlink_to(shutil.which(program))
    return str(folder)


@pytest.mark.parametrize("fixture, options, path, message", [
    ("appliacne", [], None, "quor-sim: no fixture appliacne: neither a file nor one of default, appliance"),
    ("BAD_JSON", [], None, "quor-sim: fixture "),
    ("appliance-qemu", ["--machine", "qemu-armel"], _path_without_cpio,
     "quor-sim: cpio is not installed (scripts/install-deps installs cpio)"),
    ("appliance-qemu-boot", ["--machine", "qemu-armel", "--armel-build", "ARMEL"], None,
     "quor-sim: the boot fixture's images need ARMEL/bin/cksum"),
], ids=["misspelt fixture", "not JSON", "no cpio", "boot fixture of the armel build given"])
def test_a_simulation_that_cannot_be_made_gives_125_in_one_line_and_leaves_nothing(build_dir, tmp_path, fixture,
                                                                                   options, path, message):
    import os
    import subprocess
    state = tmp_path / "state"
    armel = tmp_path / "no-armel-build"
    if fixture == "BAD_JSON":
        fixture = str(tmp_path / "bad.json")
        (tmp_path / "bad.json").write_text("{not json")
    env = {**os.environ, "PATH": path(tmp_path)} if path else None
    options = [str(armel) if o == "ARMEL" else o for o in options]
    done = subprocess.run([sys.executable, str(QUOR_SIM), "run", fixture, *options, "--build", str(build_dir),
                           "--state", str(state), "--", "true"], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 125, done.stderr
    assert done.stderr.startswith(message.replace("ARMEL", str(armel))), done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert not state.exists()
