"""The kill sweep over a whole eMMC install: real update runs on the simulated
appliance (eMMC model), each stopped for good just before one write or rename
that reaches a file of the boot partition, then the question a support
engineer asks: does every file on the boot partition hold its old content or
its new one, entirely?

strace's fault injection finds the point: `-e inject=SYSCALL:delay_enter=...
:when=N` holds the updater at its N-th such call, and everything in the
simulation is killed there, before the call runs.  The boot partition is
mounted in the run's own scratch folder, a new name every run, so the calls
cannot be picked by path (-P): a traced run without a kill numbers the
updater's calls of each kind and tells which of them reach a file of the
partition (or the temporary copy beside it), and the same run, being the
same, reaches them at the same numbers.  The updater writes the partition
itself (no child copies there), so only it is traced.

Used by bench/emmc_kill_sweep.py and a sample of it in the system tests."""

from __future__ import annotations

import re
import time
from dataclasses import dataclass, field

import quorsim
from appliance import PATCH_DIR, appliance

BOOT_DEVICE = "/dev/sda4"
# The boot partition's mount point, in the run's scratch folder.
MOUNT = r"/tmp/quor\.\w{6}/bootmnt"
# What an install writes on the boot partition, in its order.
FILES = ("zImage", "rd.bin", "vendor", "checksum.quor")
# The calls that change a file's content or name.  cp's copy_file_range is
# left out: it also reads the images (the backup), and across file systems
# it fails at once and cp writes instead.
SYSCALLS = ("write", "pwrite64", "writev", "rename", "renameat", "renameat2")
TRACE = "/tmp/kill.trace"

# Inside: start the traced run and watch its trace.  The n-th call shows
# there as a line without its result for as long as strace holds it (a
# second of that is no passing call); then everything but the simulation's
# init is killed (kill(-1) spares the watcher, which ends right after).  A
# run that never reaches the n-th call of one process ends on its own:
# "ended STATUS".
WATCHER = """
import os, re, signal, subprocess, sys, time
n, syscall, argv = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
run = subprocess.Popen(argv)
held_since = held_mark = None
while run.poll() is None:
    try:
        with open({trace!r}) as f:
            lines = [line for line in f.read().split("\\n") if re.match(r"\\s*" + syscall + r"\\(", line)]
    except FileNotFoundError:
        lines = []
    # Everything else waits for the held call, so it stays the last line.
    held = len(lines) >= n and " = " not in lines[-1] and "unfinished" not in lines[-1]
    mark = len(lines) if held else None
    held_since = held_since if mark is not None and mark == held_mark else (time.monotonic() if held else None)
    held_mark = mark
    if held_since and time.monotonic() - held_since > 1.0:
        os.kill(-1, signal.SIGKILL)
        print("killed", flush=True)
        sys.exit(0)
    time.sleep(0.02)
print("ended", run.returncode)
""".format(trace=TRACE)


def temporary(name: str) -> str:
    """The temporary copy an image is written to before it replaces the file."""
    return f".{name}.new"


def reaches(line: str, name: str) -> bool:
    """Whether a traced call (-y) names the file or its temporary copy."""
    return any(re.search(MOUNT + "/" + re.escape(path) + r"[>\"]", line) for path in (name, temporary(name)))


def fixture(failing_flash: bool = False) -> dict:
    """The eMMC appliance; with `failing_flash` every write of the kernel's
    flash partition fails, so the run ends in the rollback, which restores
    the boot partition."""
    faults = "".join(f"fail write mtd1 {k}\n" for k in (1, 2, 3)) if failing_flash else None
    return appliance(emmc=True, flash_faults=faults)


def _strace(extra: list[str]) -> list[str]:
    # LeakSanitizer cannot work under ptrace; a sanitizer build would fail
    # every child it checks at exit.
    return ["/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-qq", "-y", "-s", "0",
            "-e", "signal=none", "-o", TRACE, *extra, PATCH_DIR + "/updater"]


def _boot_files(sim) -> dict[str, bytes | None]:
    names = [*FILES, *(temporary(name) for name in FILES)]
    # A killed simulation's mounts go with its last process, a moment after
    # the command has returned: until then the partition cannot be mounted
    # read-only beside them.
    for attempt in range(50):
        try:
            return {name: sim.read_on_device(BOOT_DEVICE, "/" + name, binary=True) for name in names}
        except quorsim.SimError:
            if attempt == 49:
                raise
            time.sleep(0.1)
    raise AssertionError("unreachable")


@dataclass
class Plan:
    old: dict[str, bytes | None]
    new: dict[str, bytes | None]
    # (file, syscall, how many) for each kind of call that reaches the file
    points: list[tuple[str, str, int]] = field(default_factory=list)
    status: int = 0
    # (file, syscall) -> the number of each such call among all the
    # updater's calls of that kind
    numbers: dict[tuple[str, str], list[int]] = field(default_factory=dict)


def _traced_run(failing_flash: bool, build_dir) -> tuple[dict, dict, str, int]:
    with quorsim.Sim(fixture(failing_flash), build_dir) as sim:
        before = _boot_files(sim)
        result = sim.run(_strace(["-e", "trace=" + ",".join(SYSCALLS)]))
        return before, _boot_files(sim), sim.read(TRACE) or "", result.status


def plan(build_dir=None, failing_flash: bool = False) -> Plan:
    """Traced runs without a kill: the calls that reach each file, what the
    partition holds before, and what a whole install leaves on it."""
    old, new, trace, status = _traced_run(False, build_dir)
    if failing_flash:
        _, _, trace, status = _traced_run(True, build_dir)
    numbers: dict[tuple[str, str], list[int]] = {}
    seen: dict[str, int] = {}
    for line in trace.splitlines():
        match = re.match(r"\s*(\w+)\(", line)
        if not match or match.group(1) not in SYSCALLS:
            continue
        syscall = match.group(1)
        seen[syscall] = seen.get(syscall, 0) + 1
        for name in FILES:
            # A rename names both paths: it belongs to the file it replaces.
            if reaches(line, name):
                numbers.setdefault((name, syscall), []).append(seen[syscall])
                break
    points = [(name, syscall, len(numbers[(name, syscall)]))
              for name in FILES for syscall in SYSCALLS if (name, syscall) in numbers]
    return Plan(old, new, points, status, numbers)


@dataclass
class Outcome:
    name: str
    syscall: str
    n: int
    killed: bool
    # per file: "old", "new" or "TORN" (neither)
    states: dict[str, str]
    leftovers: list[str]

    @property
    def torn(self) -> list[str]:
        return [name for name, state in self.states.items() if state == "TORN"]

    @property
    def checksum_ahead(self) -> bool:
        """The new checksum file beside an image that is not new: the
        partition would claim images it does not hold."""
        return self.states.get("checksum.quor") == "new" and any(
            state != "new" for name, state in self.states.items() if name != "checksum.quor")


def classify(found: dict, plan_: Plan) -> tuple[dict[str, str], list[str]]:
    states = {}
    for name in FILES:
        old, new = plan_.old.get(name), plan_.new.get(name)
        if old == new:
            continue  # the update leaves it as it was
        data = found.get(name)
        states[name] = "new" if data == new else "old" if data == old else "TORN"
    leftovers = [name for name in FILES if found.get(temporary(name)) is not None]
    return states, leftovers


def run_kill(name: str, syscall: str, n: int, plan_: Plan, build_dir=None, failing_flash: bool = False) -> Outcome:
    """An update held at its n-th `syscall` on `name` (or its temporary copy)
    and killed there, with what the boot partition holds afterwards."""
    number = plan_.numbers[(name, syscall)][n - 1]
    with quorsim.Sim(fixture(failing_flash), build_dir) as sim:
        extra = ["-e", "trace=" + syscall, "-e", f"inject={syscall}:delay_enter=600s:when={number}"]
        result = sim.run(["/usr/bin/python3", "-c", WATCHER, str(number), syscall, *_strace(extra)])
        killed = result.stdout.strip().endswith("killed")
        states, leftovers = classify(_boot_files(sim), plan_)
        return Outcome(name, syscall, n, killed, states, leftovers)


def sweep_points(plan_: Plan) -> list[tuple[str, str, int]]:
    return [(name, syscall, n) for name, syscall, count in plan_.points for n in range(1, count + 1)]
