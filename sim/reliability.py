"""Real update runs on the simulated appliance with the flash misbehaving:
one run per (partition, fault) cell of the fault matrix, and one run per cut
point of the power-cut sweep.  Each run ends with the question a firmware
engineer asks: does the flash boot the new images, the old ones, or neither?

Used by bench/flash_fault_matrix.py, bench/power_cut_sweep.py and a sample of
them in the system tests."""

from __future__ import annotations

import tempfile
from dataclasses import dataclass
from pathlib import Path

import quorsim
from appliance import NEW_IMAGES, OLD_IMAGES, PATCH_DIR, appliance

# The patch's kernel is two erase blocks larger than its partition, so the
# plan moves blocks from the ramdisk's partition: both partitions are resized,
# rewritten and get new FIS entries.  That way every kind of flash request the
# updater makes is reached.
BIG_KERNEL = b"kernel 6.2-7400, grown\n" * ((2560 * 1024 + 65536 + 100) // 23 + 1)
MATRIX_IMAGES = {**NEW_IMAGES, "zImage": BIG_KERNEL}
MATRIX_IMAGES.pop("vendor")

# Partitions the update writes, with their device file.
WRITTEN = {"zImage": "mtd1", "rd.gz": "mtd2"}


def fault_plans(partition: str) -> dict[str, str]:
    """The faults the simulator can inject, aimed at one partition."""
    mtd = WRITTEN[partition]
    order = list(WRITTEN).index(partition) + 1  # its FIS entry is rewritten in table order
    return {
        "erase fails once": f"fail erase {mtd} 1\n",
        "write fails once": f"fail write {mtd} 1\n",
        "write fails always": "".join(f"fail write {mtd} {k}\n" for k in (1, 2, 3)),
        "bit flip after write": f"flip write {mtd} 1\n",
        "FIS update fails": f"fail fis-update mtd5 {order}\n",
        "resize fails": f"fail resize {mtd} 1\n",
    }


def new_flash() -> dict[str, bytes]:
    return {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": MATRIX_IMAGES["zImage"], "rd.gz": MATRIX_IMAGES["rd.bin"]}


def old_flash() -> dict[str, bytes]:
    return {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.gz": OLD_IMAGES["rd.gz"]}


@dataclass
class Outcome:
    status: int
    progress: str
    boots: str  # "new", "old" or "NEITHER"

    @property
    def sound(self) -> bool:
        """Success must boot the new images; failure must boot the old or the new."""
        if self.status == 0:
            return self.boots == "new"
        return self.boots in ("old", "new")


def boots(sim) -> str:
    with tempfile.TemporaryDirectory() as scratch:
        for label, images in (("new", new_flash()), ("old", old_flash())):
            compare = {}
            for name, data in images.items():
                path = Path(scratch) / f"{label}-{name}"
                path.write_bytes(data)
                compare[name] = path
            if sim.flash.boot_check(compare).returncode == 0:
                return label
    return "NEITHER"


def matrix_fixture(faults: str | None = None) -> dict:
    return appliance(images=MATRIX_IMAGES, flash_faults=faults)


def run_cell(faults: str, build_dir=None) -> Outcome:
    """One real update with `faults` planted in the flash."""
    with quorsim.Sim(matrix_fixture(faults), build_dir) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        progress = (sim.read("/tmp/update.progress") or "").strip()
        return Outcome(result.status, progress, boots(sim))


def count_operations(build_dir=None) -> tuple[int, list[str]]:
    """The flash operations of a whole update without faults, and the journal
    line of each (kind, partition, range)."""
    with quorsim.Sim(matrix_fixture(), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(journal=True)
        result = sim.run([PATCH_DIR + "/updater"])
        if result.status != 0:
            raise RuntimeError(f"the update without faults failed with {result.status}")
        journal = sim.flash.journal()
        return sim.flash.inspect()["operations"], journal


def run_cut(n: int, build_dir=None) -> Outcome:
    """An update whose power goes after `n` flash operations, then a reboot
    (the chip served again without faults, its partitions made anew from the
    FIS directory) and the boot check."""
    with quorsim.Sim(matrix_fixture(f"power-cut {n}\n"), build_dir) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        progress = (sim.read("/tmp/update.progress") or "").strip()
        sim.flash.reboot()
        return Outcome(result.status, progress, boots(sim))
