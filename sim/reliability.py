"""Real update runs on the simulated appliance with the flash misbehaving:
one run per (partition, fault) cell of the fault matrix, and one run per cut
point of the power-cut sweep.  Each run ends with the question a firmware
engineer asks: does the flash boot the new images, the old ones, or neither?

Used by bench/flash_fault_matrix.py, bench/power_cut_sweep.py and a sample of
them in the system tests."""

from __future__ import annotations

import json
import re
import tempfile
from dataclasses import dataclass
from pathlib import Path

import quorsim
from appliance import BOOT_DEVICE, NEW_IMAGES, OLD_IMAGES, PATCH_DIR, appliance

# The patch's kernel is two erase blocks larger than its partition, so the
# plan moves blocks from the ramdisk's partition: both partitions are resized,
# rewritten and get new FIS entries.  That way every kind of flash request the
# updater makes is reached.
BIG_KERNEL = b"kernel 6.2-7400, grown\n" * ((2560 * 1024 + 65536 + 100) // 23 + 1)
MATRIX_IMAGES = {**NEW_IMAGES, "zImage": BIG_KERNEL}
MATRIX_IMAGES.pop("vendor")

# The four patches the power-cut sweep runs: what each brings for the boot
# loader, the kernel and the ramdisk (vendor stays as it is).
PATCHES = {
    1: ("the kernel grows: both partitions moved and rewritten", MATRIX_IMAGES),
    2: ("the default patch: new kernel and ramdisk, no moves",
        {name: data for name, data in NEW_IMAGES.items() if name != "vendor"}),
    3: ("the kernel equals the installed one",
        {"RedBoot.msys": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.bin": NEW_IMAGES["rd.bin"]}),
    4: ("the installed images applied again",
        {"RedBoot.msys": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.bin": OLD_IMAGES["rd.gz"]}),
}

# The sweep's eMMC patch: the eMMC model's appliance, whose flash holds
# vendor, and a patch that carries vendor too, so the update writes it last.
EMMC_PATCH = ("the eMMC model: new kernel, ramdisk and vendor", NEW_IMAGES)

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


def new_flash(images: dict[str, bytes] = MATRIX_IMAGES, vendor: bool = False) -> dict[str, bytes]:
    """The flash partitions after a complete update with `images`; vendor
    only when the patch writes it."""
    flash = {"RedBoot": images.get("RedBoot.msys", OLD_IMAGES["RedBoot"]), "zImage": images["zImage"],
             "rd.gz": images["rd.bin"]}
    if vendor:
        flash["vendor"] = images["vendor"]
    return flash


def old_flash(vendor: bool = False) -> dict[str, bytes]:
    flash = {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.gz": OLD_IMAGES["rd.gz"]}
    if vendor:
        flash["vendor"] = OLD_IMAGES["vendor"]
    return flash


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


def writes_vendor(sim, patch_images: dict[str, bytes]) -> bool:
    """Whether the update in `sim` writes vendor: its patch carries one."""
    return "vendor" in patch_images and sim.exists(PATCH_DIR + "/vendor")


def holdings(sim, patch_images: dict[str, bytes] = MATRIX_IMAGES) -> dict[str, set[str]]:
    """For each partition the boot loader reads (and vendor when the update
    writes it), which image sets it holds as the boot loader sees it, through
    its FIS entry: a subset of {"new", "old"}, empty for neither."""
    vendor = writes_vendor(sim, patch_images)
    held: dict[str, set[str]] = {}
    with tempfile.TemporaryDirectory() as scratch:
        for label, images in (("new", new_flash(patch_images, vendor)), ("old", old_flash(vendor))):
            compare = {}
            for name, data in images.items():
                path = Path(scratch) / f"{label}-{name}"
                path.write_bytes(data)
                compare[name] = path
            report = sim.flash.boot_check(compare).stdout
            for name in images:
                held.setdefault(name, set())
                # One line a partition: "NAME: ... ok", "NAME: missing" or a problem.
                if any(line.startswith(f"{name}: ") and line.endswith(" ok") for line in report.splitlines()):
                    held[name].add(label)
    return held


def directory_whole(sim) -> bool:
    """Whether the FIS directory holds its own entry, named exactly "FIS
    directory": without it the kernel's RedBoot parser makes no partitions,
    whatever the other entries say."""
    return "FIS directory: ok" in sim.flash.boot_check().stdout.splitlines()


def boots(sim, patch_images: dict[str, bytes] = MATRIX_IMAGES) -> str:
    """"new" when every partition holds the new image, else "old" when every
    one holds the old image, else "NEITHER"; "NEITHER" too when the
    directory lost its own entry."""
    held = holdings(sim, patch_images)
    if not directory_whole(sim):
        return "NEITHER"
    for label in ("new", "old"):
        if all(label in sets for sets in held.values()):
            return label
    return "NEITHER"


# The eMMC boot partition's files, and the installed image each replaces.
EMMC_FILES = {"zImage": "zImage", "rd.bin": "rd.gz", "vendor": "vendor"}


def emmc_holds(sim) -> str:
    """Which set the eMMC boot partition's files hold: "new", "old" or
    "mixed" (some of each, or a file of neither)."""
    found = {name: sim.read_on_device(BOOT_DEVICE, "/" + name, binary=True) for name in EMMC_FILES}
    for label, images in (("new", NEW_IMAGES), ("old", {name: OLD_IMAGES[old] for name, old in EMMC_FILES.items()})):
        if all(found[name] == images[name] for name in EMMC_FILES):
            return label
    return "mixed"


def matrix_fixture(faults: str | None = None, images: dict[str, bytes] = MATRIX_IMAGES, emmc: bool = False) -> dict:
    return appliance(emmc=emmc, images=images, flash_faults=faults)


def run_cell(faults: str, build_dir=None) -> Outcome:
    """One real update with `faults` planted in the flash."""
    with quorsim.Sim(matrix_fixture(faults), build_dir) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        progress = (sim.read("/tmp/update.progress") or "").strip()
        return Outcome(result.status, progress, boots(sim))


@dataclass
class JournalLine:
    """One line of the simulator's journal: a counted operation or a read."""
    number: int      # the operation's number; for a read, the operations before it
    kind: str
    file: str
    address: int
    length: int
    ns: int

    @property
    def cut_point(self) -> int:
        """The N of the `power-cut N` that leaves the chip as it is while this
        runs: an operation is interrupted by the cut after the one before it."""
        return self.number if self.kind == "read" else self.number - 1

    @staticmethod
    def parse(text: str) -> "JournalLine":
        n, kind, file, address, length, ns = text.split()
        return JournalLine(int(n), kind, file, int(address, 16), int(length), int(ns))


@dataclass
class Recording:
    """A whole update without faults: its counted operations, every journal
    line, and the FIS directory it leaves."""
    total: int
    journal: list[JournalLine]
    fis: list[dict]
    erasesize: int

    def operations(self) -> list[JournalLine]:
        return [line for line in self.journal if line.kind != "read"]


def record(build_dir=None, images: dict[str, bytes] = MATRIX_IMAGES, faults: str | None = None,
           status: int = 0, emmc: bool = False) -> Recording:
    """A whole update with the simulator's journal; `faults` planted, it must end with `status`."""
    with quorsim.Sim(matrix_fixture(images=images, emmc=emmc), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(faults, journal=True)
        result = sim.run([PATCH_DIR + "/updater"])
        if result.status != status:
            raise RuntimeError(f"the update ended with {result.status}, not {status}")
        journal = [JournalLine.parse(line) for line in sim.flash.journal()]
        state = sim.flash.inspect()
        return Recording(state["operations"], journal, state["fis"], state["erasesize"])


def planned(build_dir=None, images: dict[str, bytes] = MATRIX_IMAGES, emmc: bool = False) -> dict:
    """quor-plan's report (JSON) for the patch, from a dump taken on the
    appliance by concatenating its MTD devices, before the update."""
    with quorsim.Sim(matrix_fixture(images=images, emmc=emmc), build_dir) as sim:
        done = sim.run(["/bin/sh", "-c", "cat /dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3 /dev/mtd4 /dev/mtd5 "
                        f">/tmp/flash.bin && quor-plan --json --erase-size 64K {PATCH_DIR} /tmp/flash.bin"])
        if done.status not in (0, 1):
            raise RuntimeError(f"quor-plan failed: {done.stderr}")
        return json.loads(done.stdout)


def count_operations(build_dir=None) -> tuple[int, list[str]]:
    """The flash operations of a whole update without faults, and the journal
    line of each (kind, partition, range)."""
    recording = record(build_dir)
    return recording.total, [f"{op.number} {op.kind} {op.file}" for op in recording.operations()]


# The rollback sweep's failing write: every write of the ramdisk's partition
# fails, after the kernel has been written and has its new entry (patch 1).
ROLLBACK_FAULTS = "".join(f"fail write mtd2 {k}\n" for k in (1, 2, 3))


def rollback_start(rec: Recording) -> int:
    """The number of the rollback's first operation: the one after the
    update's last, the third failing write of the ramdisk."""
    writes = [line.number for line in rec.operations() if line.kind == "write" and line.file == "mtd2"]
    return writes[2] + 1


def run_cut(n: int, build_dir=None, images: dict[str, bytes] = MATRIX_IMAGES, faults: str = "", keep: int = 0,
            emmc: bool = False) -> Outcome:
    """An update whose power goes after `n` flash operations (with `faults`
    planted too), then a reboot (the chip served again without faults, its
    partitions made anew from the FIS directory) and the boot check.  With
    `keep`, the operation the cut interrupts does its first `keep` bytes: a
    directory rewrite is then torn, erased with only those bytes back."""
    cut = f"power-cut {n}" + (f" keep={keep}" if keep else "")
    with quorsim.Sim(matrix_fixture(faults + cut + "\n", images, emmc), build_dir) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        progress = (sim.read("/tmp/update.progress") or "").strip()
        sim.flash.reboot()
        return Outcome(result.status, progress, boots(sim, images))


# -- the same cuts on the guest's flash chip, on both machines ---------------

BOOT_PARTITIONS = ("RedBoot", "zImage", "rd.gz")


def qemu_fixture(images: dict[str, bytes] = MATRIX_IMAGES, faults: str | None = None) -> dict:
    return appliance(images=images, flash_faults=faults, qemu_chip=True)


def reboot_script(images: dict[str, bytes]) -> str:
    """What the guest's kernel sees after a reboot: its partitions, the FIS
    directory as it reads it ("@@ fis BASE64" lines), and a checksum of the
    start of each boot partition as long as its old and its new image
    ("@@ part NAME LENGTH MD5")."""
    lines = ["cat /proc/mtd",
             "fis=/dev/$(grep '\"FIS directory\"' /proc/mtd | cut -d: -f1)",
             'head -c 4096 "$fis" | base64 | sed "s/^/@@ fis /"']
    for index, name in enumerate(BOOT_PARTITIONS):
        for length in sorted({len(old_flash()[name]), len(new_flash(images)[name])}):
            lines.append(f'echo "@@ part {name} {length} $(head -c {length} /dev/mtd{index} | md5sum | cut -d" " -f1)"')
    return "\n".join(lines)


def kernel_boots(output: str, images: dict[str, bytes]) -> str:
    """old, new or NEITHER from what reboot_script printed, as the boot
    loader decides: each boot partition's FIS entry gives the image's length
    (data_length), and the partition the kernel made from that entry starts
    with that image."""
    import base64
    import hashlib
    import struct
    seen = {}
    fis = b""
    for line in output.splitlines():
        fields = line.split()
        if fields[:2] == ["@@", "part"] and len(fields) == 5:
            seen[(fields[2], int(fields[3]))] = fields[4]
        elif fields[:2] == ["@@", "fis"] and len(fields) == 3:
            fis += base64.b64decode(fields[2])
    lengths = {}
    for at in range(0, len(fis) - 255, 256):
        name = fis[at:at + 16].split(b"\0")[0].decode(errors="replace").lower()
        lengths.setdefault(name, struct.unpack_from("<I", fis, at + 32)[0])
    for label, flash in (("new", new_flash(images)), ("old", old_flash())):
        if all(lengths.get(name.lower()) == len(data)
               and seen.get((name, len(data))) == hashlib.md5(data).hexdigest() for name, data in flash.items()):
            return label
    return "NEITHER"


@dataclass
class GuestCut:
    status: int
    boots: str          # the flash simulator's boot check of the guest's chip image
    kernel_boots: str   # what the guest's kernel reads after a reboot
    seconds: float      # the two guest runs


def run_cut_bubblewrap(n: int, build_dir=None, images: dict[str, bytes] = MATRIX_IMAGES) -> Outcome:
    """run_cut on the guest's chip layout, so its operations are numbered as the guest's."""
    with quorsim.Sim(qemu_fixture(images), build_dir, cut_after=n) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        progress = (sim.read("/tmp/update.progress") or "").strip()
        sim.flash.reboot()
        return Outcome(result.status, progress, boots(sim, images))


def run_cut_guest(n: int, build_dir=None, armel_build=None, images: dict[str, bytes] = MATRIX_IMAGES) -> GuestCut:
    """The update in the qemu-armel guest, its power cut by the kernel right
    after flash operation n (none when n is None), then a second start on the
    same state: the reboot."""
    import qemu  # needs the guest's kernel and the armel build
    with tempfile.TemporaryDirectory(prefix="quor-guest-cut-") as scratch:
        state = Path(scratch) / "state"
        with qemu.QemuSim(qemu_fixture(images), build_dir, armel_build=armel_build, state=state,
                          cut_after=n) as sim:
            status = sim.run([PATCH_DIR + "/updater"]).status
            seconds = sim.seconds
        with qemu.QemuSim(qemu_fixture(images), build_dir, armel_build=armel_build, state=state) as sim:
            after = sim.run(["/bin/sh", "-c", reboot_script(images)])
            seconds += sim.seconds
            return GuestCut(status, boots(sim, images), kernel_boots(after.stdout, images), seconds)


# -- the compound matrix: a fault in the update and one in its rollback ------

UNRESTORED_MESSAGE = 'extramsg="The flash could not be restored. Do not restart the appliance."'
UNRESTORED_LOG = "The flash could not be restored: do not restart the appliance."
NEW_KEPT_LOG = "The old flash images could not be restored: the flash holds the new ones."
PARTITION_OF = {"mtd0": "RedBoot", "mtd1": "zImage", "mtd2": "rd.gz", "mtd3": "vendor"}
NEITHER_LOG = re.compile(r"\[([^\]]+)\] holds neither the old nor the new image$")
BACKUP_DIR = PATCH_DIR + "/b@ckup"

# The patches of the compound matrix: what the fixture is given, and the
# images the boot check compares with.  The eMMC model's patch carries
# vendor, so vendor is written to the flash too.
COMPOUND_PATCHES = {
    "1": (PATCHES[1][0], {"images": PATCHES[1][1]}, PATCHES[1][1]),
    "2": (PATCHES[2][0], {"images": PATCHES[2][1]}, PATCHES[2][1]),
    "emmc": (EMMC_PATCH[0], {"emmc": True}, EMMC_PATCH[1]),
}


@dataclass
class Run:
    """One real update with a fault plan, and everything it left behind."""
    status: int
    progress: str
    message: str
    log: str
    held: dict[str, set[str]]   # see holdings()
    boots: str
    backup: bool                # the raw copies are still in the patch directory
    journal: list[JournalLine]
    erasesize: int
    emmc: str | None = None     # eMMC models: the set the boot partition holds (see emmc_holds)

    def operations(self) -> list[JournalLine]:
        return [line for line in self.journal if line.kind != "read"]


def journaled_run(patch: str, faults: str, build_dir=None) -> Run:
    """An update of `patch` (a key of COMPOUND_PATCHES) with `faults`
    planted and the simulator's journal."""
    _, fixture_args, images = COMPOUND_PATCHES[patch]
    with quorsim.Sim(appliance(**fixture_args), build_dir) as sim:
        sim.flash.stop()
        sim.flash.serve(faults, journal=True)
        result = sim.run([PATCH_DIR + "/updater"])
        journal = [JournalLine.parse(line) for line in sim.flash.journal()]
        backup = sim.host_path(BACKUP_DIR)
        held = holdings(sim, images)
        return Run(result.status, (sim.read("/tmp/update.progress") or "").strip(),
                   sim.read("/tmp/update.message") or "", sim.read("/var/log/quorupdate.log") or "", held,
                   boots(sim, images), backup.is_dir() and not backup.is_symlink() and any(backup.iterdir()),
                   journal, sim.flash.inspect()["erasesize"],
                   emmc_holds(sim) if fixture_args.get("emmc") else None)


def rule_hit(operations: list[JournalLine], rule: str, erasesize: int) -> JournalLine | None:
    """The operation a `fail`/`flip` line of a fault plan hits, counted as
    the simulator counts: the K-th request of that kind to that file (or to
    any file), or the K-th request of that kind that reaches that block."""
    action, kind, target, k = rule.split()[:4]
    seen = 0
    for op in operations:
        if op.kind != kind:
            continue
        if target.startswith("block:"):
            start = int(target[6:]) * erasesize
            if not (op.address < start + erasesize and op.address + op.length > start):
                continue
        elif target != "any" and op.file != target:
            continue
        seen += 1
        if seen == int(k):
            return op
    return None


def update_end(run: Run, faults: str) -> int | None:
    """The number of the update's last operation: the one its last firing
    fault hit, after which it gave up and rolled back.  None when no fault
    fired."""
    hits = [rule_hit(run.operations(), line, run.erasesize) for line in faults.splitlines() if line.strip()]
    numbers = [op.number for op in hits if op is not None]
    return max(numbers) if numbers else None


def rollback_faults(run: Run, faults: str) -> list[str]:
    """One `fail` line for each operation of the rollback, each hitting that
    operation and no other.  An update that recovered has none."""
    end = update_end(run, faults)
    if run.status == 0 or end is None:
        return []
    rules = []
    counts: dict[tuple[str, str], int] = {}
    for op in run.operations():
        counts[op.kind, op.file] = counts.get((op.kind, op.file), 0) + 1
        if op.number > end:
            rules.append(f"fail {op.kind} {op.file} {counts[op.kind, op.file]}")
    return rules


def update_faults(clean: Run) -> dict[str, str]:
    """The single faults of the update, from its journal without faults:
    the plain matrix's faults on each partition it writes, and a failure of
    each FIS update it makes."""
    ops = clean.operations()
    written = sorted({op.file for op in ops if op.kind == "write"}, key=lambda f: int(f[3:]))
    plans = {}
    for mtd in written:
        plans[f"{mtd} erase fails once"] = f"fail erase {mtd} 1\n"
        plans[f"{mtd} write fails once"] = f"fail write {mtd} 1\n"
        plans[f"{mtd} write fails always"] = "".join(f"fail write {mtd} {k}\n" for k in (1, 2, 3))
        plans[f"{mtd} bit flip after write"] = f"flip write {mtd} 1\n"
        if any(op.kind == "unlock" and op.file == mtd for op in ops):
            plans[f"{mtd} unlock fails"] = f"fail unlock {mtd} 1\n"
        if any(op.kind == "resize" and op.file == mtd for op in ops):
            plans[f"{mtd} resize fails"] = f"fail resize {mtd} 1\n"
    for k in range(1, 1 + sum(op.kind == "fis-update" for op in ops)):
        plans[f"FIS update {k} fails"] = f"fail fis-update mtd5 {k}\n"
    return plans


# More than any run erases one block: a block whose every erase fails.
NEVER_ERASES = 64


def block_never_erases(block: int, kind: str = "erase") -> str:
    """A fault plan: every `kind` request that reaches erase block `block`
    fails there (for the FIS directory's block, its entry updates)."""
    return "".join(f"fail {kind} block:{block} {k}\n" for k in range(1, NEVER_ERASES + 1))


def never_erases(clean: Run) -> dict[str, str]:
    """A block that never erases, at each erase block the update erases; the
    FIS directory's block, erased by each entry update, too."""
    blocks = set()
    fis = set()
    for op in clean.operations():
        first, last = op.address // clean.erasesize, (op.address + op.length - 1) // clean.erasesize
        if op.kind == "erase":
            blocks.update(range(first, last + 1))
        elif op.kind == "fis-update":
            fis.add(first)
    plans = {f"block:{b} never erases": block_never_erases(b) for b in sorted(blocks)}
    for b in sorted(fis):
        plans[f"block:{b} never erases (FIS directory)"] = block_never_erases(b, "fis-update")
    return plans


def _said(lines: list[str], text: str) -> bool:
    return any(line.endswith(text) for line in lines)


def verdict(run: Run, recoverable: bool = False) -> str:
    """"sound", or "unsound: " and why.  What the appliance boots is the set
    the flash holds, and on eMMC models only when the eMMC boot partition
    holds that set too.  Sound: a success boots the new images; a failure
    boots the set its report names (the old ones, or the new ones when it
    says the flash holds them), never a whole set while it says nothing
    could be restored.  Or no set is whole and the run says so: its failure
    number in the progress, and either the message, the log naming the
    flash and every partition that holds neither image, the raw copies
    kept; or, when the flash holds a whole set the eMMC does not, a
    message naming the eMMC.  With `recoverable` (faults the retries
    cover), a failure must also boot the old images."""
    flash, emmc = run.boots, run.emmc
    whole = flash if emmc in (None, flash) else "NEITHER"
    held = f"boots {flash}" + (f", eMMC {emmc}" if emmc is not None else "")
    if run.status == 0:
        return "sound" if whole == "new" else f"unsound: success, {held}"
    lines = run.log.splitlines()
    message = run.message.splitlines()
    unrestored = UNRESTORED_MESSAGE in message or _said(lines, UNRESTORED_LOG)
    new_kept = _said(lines, NEW_KEPT_LOG)
    problems = []
    if recoverable and whole != "old":
        problems.append(f"{held} where the retries cover the faults")
    if whole in ("old", "new"):
        if unrestored:
            problems.append(f"{held}, yet says the flash could not be restored")
        elif (whole == "new") != new_kept:
            problems.append(f"{held}, yet says the flash holds the {'new' if new_kept else 'old'} images")
        return "sound" if not problems else "unsound: " + "; ".join(problems)
    if not run.progress.startswith(f"P:-{run.status}:"):
        problems.append("progress")
    if flash in ("old", "new"):
        # The flash is whole; what does not match is the eMMC.
        if not any(line.startswith("extramsg=") and "eMMC" in line for line in message):
            problems.append(f"{held}, and no message names the eMMC")
        return "sound" if not problems else "unsound: " + "; ".join(problems)
    if UNRESTORED_MESSAGE not in message:
        problems.append("message")
    if not _said(lines, UNRESTORED_LOG):
        problems.append("no unrestored line in the log")
    # The log names the partitions the run wrote: one it never wrote may
    # hold neither only because the directory lost its entry.
    named = {m.group(1) for m in map(NEITHER_LOG.search, lines) if m}
    neither = {name for name, sets in run.held.items() if not sets}
    written = {PARTITION_OF[op.file] for op in run.operations() if op.kind == "write" and op.file in PARTITION_OF}
    if not named <= neither or not neither & written <= named:
        problems.append(f"log names {sorted(named)}, boot check sees {sorted(neither)}")
    if not run.backup:
        problems.append("raw copies removed")
    return "sound" if not problems else "unsound: " + "; ".join(problems)


# -- the compound matrix's further classes -----------------------------------

# dd's block size in the raw backup: each of its reads is one read of the simulator.
BACKUP_BLOCK = 16384
# The byte of a partition whose bit a flipped backup read changes: inside
# every image, and in the directory the first entry's data_length.
FLIPPED_BYTE = 32


def backup_reads(clean: Run, mtd: str, at: int = FLIPPED_BYTE) -> tuple[int, int]:
    """The K of `fail read MTD K` and of `flip read MTD K at=AT` that hit
    the raw backup's first read of `mtd` (dd's first block; failing that,
    the first read of a block or more at the partition's start, where the
    directory's own reads take one entry at a time), counted in the journal
    of a run without faults as the simulator counts reads."""
    reads = [line for line in clean.journal if line.kind == "read" and line.file == mtd]
    starts = [i for i, line in enumerate(reads) if line.address == reads[0].address]
    index = next((i for i in starts if reads[i].length == BACKUP_BLOCK),
                 next((i for i in starts if reads[i].length >= 4096), None))
    if index is None:
        raise RuntimeError(f"no read of {mtd} in the update looks like its raw backup's")
    byte = reads[index].address + at
    return index + 1, sum(line.address <= byte < line.address + line.length for line in reads[:index + 1])


def backup_read_faults(clean: Run, faults: dict[str, str]) -> list[tuple[str, str, str]]:
    """(update fault, read fault, plan): each update fault with a failing
    read, and with a flipped bit, in the raw backup of the partition it hits
    (for a FIS update, of the directory's)."""
    cells = []
    for fault, plan in faults.items():
        mtd = plan.split()[2]
        fail, flip = backup_reads(clean, mtd)
        cells.append((fault, f"fail read {mtd} {fail}", f"fail read {mtd} {fail}\n" + plan))
        cells.append((fault, f"flip read {mtd} {flip} at={FLIPPED_BYTE}",
                      f"flip read {mtd} {flip} at={FLIPPED_BYTE}\n" + plan))
    return cells


def erased_blocks(clean: Run) -> tuple[dict[str, list[int]], list[int]]:
    """The erase blocks the update erases, by partition, and the FIS
    directory's block, which each entry update erases."""
    erased: dict[str, set[int]] = {}
    fis = set()
    for op in clean.operations():
        first, last = op.address // clean.erasesize, (op.address + op.length - 1) // clean.erasesize
        if op.kind == "erase":
            erased.setdefault(op.file, set()).update(range(first, last + 1))
        elif op.kind == "fis-update":
            fis.add(first)
    return {file: sorted(blocks) for file, blocks in erased.items()}, sorted(fis)


def wears_out(clean: Run, faults: dict[str, str]) -> list[tuple[str, str, str]]:
    """(block, second fault, plan): a block that erases once and never
    again, at the first, the middle and the last block of each partition the
    update erases, and at the directory's block (whose first erase is the
    first entry update); alone, and with every write of the last partition
    the update writes failing, so that the rollback must erase it again."""
    erased, fis = erased_blocks(clean)
    last = max((op.file for op in clean.operations() if op.kind == "write"), key=lambda f: int(f[3:]))
    forced = faults[f"{last} write fails always"]
    worn = {}
    for file, blocks in sorted(erased.items()):
        for block in sorted({blocks[0], blocks[len(blocks) // 2], blocks[-1]}):
            worn[f"block:{block} ({file}) wears out"] = "".join(
                f"fail erase block:{block} {k}\n" for k in range(2, NEVER_ERASES + 1))
    for block in fis:
        worn[f"block:{block} (FIS directory) wears out"] = block_never_erases(block) + "".join(
            f"fail fis-update block:{block} {k}\n" for k in range(2, NEVER_ERASES + 1))
    return [cell for name, plan in worn.items()
            for cell in ((name, "-", plan), (name, f"{last} write fails always", forced + plan))]


def twice_in_a_row(run: Run, faults: str) -> list[str]:
    """For each kind of rollback step (kind and partition), its first
    operation failing and the same step's retry failing too: the K-th and
    the K+1-th request of that kind to that file."""
    rules, seen = [], set()
    for rule in rollback_faults(run, faults):
        _, kind, file, k = rule.split()
        if (kind, file) not in seen:
            seen.add((kind, file))
            rules.append(f"{rule}\nfail {kind} {file} {int(k) + 1}")
    return rules


# How much of the new directory a failing entry update keeps: its first
# entry (RedBoot); the three the boot loader reads; every entry but the
# directory's own, which is the last.
DIRECTORY_KEEPS = (256, 768, 1280)


def keeps_part(clean: Run) -> dict[str, str]:
    """Each FIS entry update failing with the first bytes of the new
    directory programmed, as an interrupted program leaves it."""
    updates = sum(op.kind == "fis-update" for op in clean.operations())
    return {f"FIS update {k} fails, keep={keep}": f"fail fis-update mtd5 {k} keep={keep}\n"
            for k in range(1, updates + 1) for keep in DIRECTORY_KEEPS}
