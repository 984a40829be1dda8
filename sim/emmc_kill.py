"""The kill sweep over a whole eMMC install: real update runs on the simulated
appliance (eMMC model), each stopped for good just before one write or rename
that reaches a file of the boot partition, then the question a support
engineer asks: does every file on the boot partition hold its old content or
its new one, entirely?

strace's fault injection finds the point: `-e inject=SYSCALL:delay_enter=...
:when=N -P FILE` holds the process at its N-th such call on that file (or on
the temporary copy beside it), and everything in the simulation is killed
there, before the call runs.  Killing only the process that writes would not
do: where an image is copied by a child (cp), its parent would go on and
restore, which a power cut does not allow either.

Used by bench/emmc_kill_sweep.py and a sample of it in the system tests."""

from __future__ import annotations

import re
from dataclasses import dataclass, field

import quorsim
from appliance import PATCH_DIR, appliance

BOOT_DEVICE = "/dev/sda4"
MOUNT = "/tmp/bootmnt"
# What an install writes on the boot partition, in its order.
FILES = ("zImage", "rd.bin", "vendor", "checksum.quor")
# The calls that change a file's content or name.
SYSCALLS = ("write", "pwrite64", "writev", "copy_file_range", "sendfile", "rename", "renameat", "renameat2")
TRACE = "/tmp/kill.trace"

# Inside: start the traced run, wait until the trace shows the held call,
# then kill everything but the simulation's init (kill -1 spares the caller,
# which ends right after).
SCRIPT = """n=$1; syscall=$2; shift 2
"$@" &
run=$!
while kill -0 $run 2>/dev/null; do
  if [ -f {trace} ] && [ "$(grep -c "$syscall(" {trace})" -ge "$n" ]; then
    kill -9 -1
    echo killed
    exit 0
  fi
  sleep 0.02
done
wait $run
echo "ended $?"
""".format(trace=TRACE)


def temporary(name: str) -> str:
    """The temporary copy an image is written to before it replaces the file."""
    return f".{name}.new"


def paths(name: str) -> list[str]:
    return [f"{MOUNT}/{name}", f"{MOUNT}/{temporary(name)}"]


def fixture(failing_flash: bool = False) -> dict:
    """The eMMC appliance; with `failing_flash` every write of the kernel's
    flash partition fails, so the run ends in the rollback, which restores
    the boot partition."""
    faults = "".join(f"fail write mtd1 {k}\n" for k in (1, 2, 3)) if failing_flash else None
    return appliance(emmc=True, flash_faults=faults)


def _strace(extra: list[str]) -> list[str]:
    # LeakSanitizer cannot work under ptrace; a sanitizer build would fail
    # every child it checks at exit.
    return ["/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-s", "0",
            "-e", "signal=none", "-o", TRACE, *extra, PATCH_DIR + "/updater"]


def _boot_files(sim) -> dict[str, bytes | None]:
    found = {name: sim.read_on_device(BOOT_DEVICE, "/" + name, binary=True) for name in FILES}
    for name in FILES:
        found[temporary(name)] = sim.read_on_device(BOOT_DEVICE, "/" + temporary(name), binary=True)
    return found


@dataclass
class Plan:
    old: dict[str, bytes | None]
    new: dict[str, bytes | None]
    # (file, syscall, how many) for each kind of call that reaches the file
    points: list[tuple[str, str, int]] = field(default_factory=list)
    status: int = 0


def _traced_run(failing_flash: bool, build_dir) -> tuple[dict, dict, str, int]:
    with quorsim.Sim(fixture(failing_flash), build_dir) as sim:
        before = _boot_files(sim)
        extra = ["-y", "-e", "trace=" + ",".join(SYSCALLS)]
        for name in FILES:
            extra += [arg for path in paths(name) for arg in ("-P", path)]
        result = sim.run(_strace(extra))
        return before, _boot_files(sim), sim.read(TRACE) or "", result.status


def plan(build_dir=None, failing_flash: bool = False) -> Plan:
    """Traced runs without a kill: the calls that reach each file, what the
    partition holds before, and what a whole install leaves on it."""
    old, new, trace, status = _traced_run(False, build_dir)
    if failing_flash:
        _, _, trace, status = _traced_run(True, build_dir)
    counts: dict[tuple[str, str], int] = {}
    for line in trace.splitlines():
        match = re.match(r"\s*\d+\s+(\w+)\(", line)
        if not match or match.group(1) not in SYSCALLS:
            continue
        for name in FILES:
            # A rename names both paths: it belongs to the file it replaces.
            if any(re.search(re.escape(path) + r"[>\"]", line) for path in paths(name)):
                counts[(name, match.group(1))] = counts.get((name, match.group(1)), 0) + 1
                break
    points = [(name, syscall, counts[(name, syscall)])
              for name in FILES for syscall in SYSCALLS if (name, syscall) in counts]
    return Plan(old, new, points, status)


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
    with quorsim.Sim(fixture(failing_flash), build_dir) as sim:
        extra = ["-e", "trace=" + syscall, "-e", f"inject={syscall}:delay_enter=600s:when={n}"]
        extra += [arg for path in paths(name) for arg in ("-P", path)]
        result = sim.run(["/bin/sh", "-c", SCRIPT, "sh", str(n), syscall, *_strace(extra)])
        killed = result.stdout.strip().endswith("killed")
        states, leftovers = classify(_boot_files(sim), plan_)
        return Outcome(name, syscall, n, killed, states, leftovers)


def sweep_points(plan_: Plan) -> list[tuple[str, str, int]]:
    return [(name, syscall, n) for name, syscall, count in plan_.points for n in range(1, count + 1)]
