"""The recovery boot of a saved qemu-armel machine: what the boot loader's
network recovery does for a flash that boots nothing.

It powers the machine on with the test kernel and an initramfs from this
host, as the network would serve them, brings the disks and the volume up
as the appliance does (the same machine lines as a run's), runs the updater
of the volume's patch folder with the options of the interrupted run, and
powers off.  What it needs from the machine is recorded by every qemu-armel
run with a state folder that starts an updater: the fixture the machine was
made from (the parts a reboot makes again: trees, files, the installed flag)
and the command line, in STATE/recovery.json.  The flash and the disks stay
those of the state folder and keep what the recovery leaves, as after a run.

The console is printed as it comes; the last line is
"recovered: updater exit N, progress P" (P the last record of
/tmp/update.progress) or "recovered: nothing (REASON)"."""

from __future__ import annotations

import copy
import json
import shlex
import sys
from pathlib import Path

from simerror import SimError

RECORD = "recovery.json"
PROGRESS = "/tmp/update.progress"
# The recovery script's status when the patch folder holds no updater
# (none of the updater's own).
NO_UPDATER = 124
# The recovery's own lines on the console.
SAY = "quor-recovery: "


def is_update(argv: list[str]) -> bool:
    return bool(argv) and Path(argv[0]).name == "updater"


def reboot_fixture(fixture: dict, volumes: list[str]) -> dict:
    """What a reboot takes from the fixture: the flash chip and the patch
    on a volume are kept in the state folder, so their contents are left
    out (the chip's images are bytes, which JSON does not hold); the fault
    plan is the interrupted run's, not the recovery's."""
    kept = copy.deepcopy(fixture)
    if isinstance(kept.get("flash"), dict):
        kept["flash"] = {k: v for k, v in kept["flash"].items() if k not in ("images", "faults")}
    on_volume = lambda path: any(path == v or path.startswith(v.rstrip("/") + "/") for v in volumes)  # noqa: E731
    if isinstance(kept.get("patch_tree"), dict):
        kept["patch_tree"] = {p: d for p, d in kept["patch_tree"].items() if not on_volume(p)}
        if not kept["patch_tree"]:
            del kept["patch_tree"]
    return kept


def record(state: Path, fixture: dict, argv: list[str], cwd: str) -> None:
    volumes = [v["mount"] for v in fixture.get("volumes") or [] if "mount" in v]
    entry = {"fixture": reboot_fixture(fixture, volumes), "argv": list(argv), "cwd": cwd}
    scratch = state / (RECORD + ".new")
    scratch.write_text(json.dumps(entry))
    scratch.replace(state / RECORD)


def script(argv: list[str]) -> str:
    """The recovery system's command: what it found, the updater's run, and
    its exit status as the command's."""
    program = argv[0]
    return "\n".join([
        f"echo \"{SAY}recovery system up (Linux $(uname -r) $(uname -v)); flash partitions:\"",
        "sed 1d /proc/mtd | sed 's/^/  /'",
        f"grep ' /volume' /proc/mounts | while read -r dev point rest; do echo \"{SAY}$point mounted from $dev\"; done",
        f"[ -x {shlex.quote(program)} ] || {{ echo {shlex.quote(SAY + 'no updater at ' + program)}; exit {NO_UPDATER}; }}",
        f"folder=$(dirname {shlex.quote(program)})",
        f"if [ -d \"$folder/b@ckup\" ]; then echo \"{SAY}$folder/b@ckup holds: $(ls \"$folder/b@ckup\" | tr '\\n' ',' | sed 's/,$//; s/,/, /g')\"; fi",
        f"echo {shlex.quote(SAY + 'running ' + shlex.join(argv))}",
        f"{shlex.join(argv)}",
        "status=$?",
        f"echo \"{SAY}updater exit $status\"",
        "exit $status",
    ]) + "\n"


def load(state: Path) -> dict | None:
    path = state / RECORD
    if not path.is_file():
        return None
    try:
        entry = json.loads(path.read_text())
    except ValueError as e:
        raise SimError(f"{path}: not a recovery record ({e})") from None
    if not isinstance(entry, dict) or not is_update(entry.get("argv") or []):
        raise SimError(f"{path}: not a recovery record")
    return entry


def progress_record(text: str | None) -> str:
    if text is None:
        return "none"
    lines = [line.rstrip() for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "empty"


def recover(state: Path | str, build=None, armel_build=None, cut_after: int | None = None,
            cut_after_sync: int | None = None, echo: bool = True) -> tuple[int, str, list[str]]:
    """One recovery boot: (exit status as quor-sim recover gives it, the
    verdict line, the console lines)."""
    import boot
    import qemu

    state = Path(state).resolve()
    boot.machine_files(state)   # refuses a folder without a saved machine
    entry = load(state)
    if entry is None:
        return 1, "recovered: nothing (no update was started on this machine)", []
    argv = entry["argv"]
    with qemu.QemuSim(entry["fixture"], build, armel_build=armel_build, show=[PROGRESS], state=state,
                      cut_after=cut_after, cut_after_sync=cut_after_sync) as sim:
        result = sim.run(["/bin/sh", "-c", script(argv)], cwd=entry.get("cwd", "/"), echo=echo)
        console = result.stdout.splitlines()
        if result.status == qemu.CUT_STATUS and sim.guest_cut is not None:
            where, n = sim.guest_cut
            what = f"flash operation {n}" if where == "flash" else f"file-system flush {n}"
            return 1, f"recovered: nothing (the power was cut after {what})", console
        if result.status == NO_UPDATER:
            return 1, f"recovered: nothing (no updater at {argv[0]})", console
        progress = progress_record(sim.read(PROGRESS))
    return (0 if result.status == 0 else 1), f"recovered: updater exit {result.status}, progress {progress}", console


def main_recover(state: str, build, armel_build, cut_after, cut_after_sync) -> int:
    try:
        status, line, _ = recover(state, build, armel_build, cut_after, cut_after_sync, echo=True)
    except SimError as e:
        print(f"quor-sim: {e}", file=sys.stderr)
        return 125
    except KeyboardInterrupt:
        return 130
    print(line, flush=True)
    return status
