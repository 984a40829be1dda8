"""An update cut by a power loss in its window, the machine started again,
and the update run a second time from the same patch folder: what each run
reported and what the flash boots after each. The second run finds the raw
copies the first one recorded; whether it keeps them decides whether its
rollback has anything to go back to."""

import hashlib
from dataclasses import dataclass
from pathlib import Path

import quorsim
from appliance import PATCH_DIR
from raw_copies import whole_set
from reliability import MATRIX_IMAGES, boots, matrix_fixture, record

# A second run that must roll back: every FIS entry rewrite fails, three
# attempts, whatever the first run left to write.
ROLLBACK_FAULTS = "".join(f"fail fis-update any {k}\n" for k in (1, 2, 3))


@dataclass
class RunReport:
    status: int
    progress: str
    log: list[str]   # the update log's lines of this run, "Start of the update..." not counted
    boots: str       # what the flash boots afterwards: "new", "old" or "NEITHER"
    copies: bool     # b@ckup/ holds a whole recorded set afterwards
    operations: int  # the flash operations the chip counted up to then
    chip: str        # the SHA-256 of what the chip holds then


def cut_points(build_dir=None, images: dict[str, bytes] = MATRIX_IMAGES) -> dict[str, tuple[int, int]]:
    """Cuts inside the window of a whole update, as (power-cut N, keep): right
    after its first erase, in the middle of its writes, and during its last
    directory rewrite (torn, one entry kept)."""
    operations = record(build_dir, images).operations()
    erases = [op.number for op in operations if op.kind == "erase"]
    last_entry = max(op.number for op in operations if op.kind == "fis-update")
    return {"early": (erases[0], 0), "middle": ((erases[0] + last_entry) // 2, 0),
            "last directory rewrite": (last_entry - 1, 256)}


def _report(sim, images, lines_before: int) -> tuple[RunReport, int]:
    log = (sim.read("/var/log/quorupdate.log") or "").splitlines()
    lines = [line.split("\t", 1)[-1] for line in log[lines_before:]]
    report = RunReport(status=-1, progress=(sim.read("/tmp/update.progress") or "").strip(),
                       log=[line for line in lines if not line.endswith("Start of the update...")],
                       boots=boots(sim, images),
                       copies=whole_set(Path(sim.host_path(PATCH_DIR + "/b@ckup"))),
                       operations=sim.flash.inspect()["operations"],
                       chip=hashlib.sha256((sim.flash.state / "chip.img").read_bytes()).hexdigest())
    return report, len(log)


# The first run killed at its second syncfs: after the flash, while it
# stages (the first flushes the raw copies, the second the migration copy).
KILLED_IN_STAGING = ["/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs",
                     "-e", "inject=syncfs:signal=KILL:when=2"]


def rerun_after_cut(cut: int | None, keep: int = 0, second_faults: str = "", build_dir=None,
                    images: dict[str, bytes] = MATRIX_IMAGES) -> tuple[RunReport, RunReport]:
    """The first run cut after `cut` flash operations (`keep` bytes of the one
    it interrupts done), or with `cut` None killed while it stages; a reboot;
    the second run with `second_faults`."""
    plan = None if cut is None else f"power-cut {cut}" + (f" keep={keep}" if keep else "") + "\n"
    with quorsim.Sim(matrix_fixture(plan, images), build_dir) as sim:
        first_status = sim.run((KILLED_IN_STAGING if cut is None else []) + [PATCH_DIR + "/updater"]).status
        sim.flash.reboot()
        first, seen = _report(sim, images, 0)
        first.status = first_status
        sim.flash.reboot(second_faults or None)
        second_status = sim.run([PATCH_DIR + "/updater"]).status
        sim.flash.reboot()
        second, _ = _report(sim, images, seen)
        second.status = second_status
        return first, second
