"""Check 1 of the kernel check: the layout an update leaves, as the real
kernel reads it.  Whole updates run on the simulated appliance with a 64 MiB
chip of 256 KiB blocks; then the guest boots with the chip's image and
reports the partitions its RedBoot parser created and digests of what it
reads through /dev/mtdN.  These must equal what `quor-flashsim inspect`
claims (FIS entries, their CRCs) and, where `boot-check` says "bootable",
the kernel must see a zImage and an rd.gz holding the images."""

from __future__ import annotations

import hashlib
import shlex
import shutil
import sys
import zlib
from dataclasses import dataclass, field
from pathlib import Path

from guest import CHIP_SIZE, INVENTORY, Guest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
from appliance import NEW_IMAGES, OLD_IMAGES, PATCH_DIR, appliance  # noqa: E402

# The appliance's map on a chip the guest can take: QEMU's 64 MiB bank of
# 256 KiB blocks, the FIS directory in the last block.
DESCRIPTION = """chip size=64M erasesize=256K
part mtd0 name=RedBoot offset=0 size=256K image=RedBoot.img
part mtd1 name=zImage offset=256K size=2560K image=zImage.img
part mtd2 name=rd.gz offset=2816K size=61952K image=rd.gz.img
part mtd3 name=vendor offset=64768K size=256K
part mtd4 name="RedBoot config" offset=65024K size=256K
part mtd5 name="FIS directory" offset=65280K size=256K
fis-directory entries
"""

# One byte past its partition's ten blocks: the plan takes a block from
# rd.gz, which then starts one block later.
GROWN_KERNEL = (b"kernel 6.2-7400, grown by one block\n" * (2560 * 1024 // 36 + 2))[: 2560 * 1024 + 100]


@dataclass
class Case:
    name: str
    images: dict
    faults: str | None = None
    reboot: bool = False          # serve the chip again before looking (a power cut)
    status: int | None = None
    problems: list[str] = field(default_factory=list)
    summary: str = ""
    partitions: list = field(default_factory=list)

    @property
    def slug(self) -> str:
        """The name without its explanation, for file names."""
        return self.name.split(" ")[0]


def fixture(images: dict, faults: str | None) -> dict:
    f = appliance(images=images, flash_faults=faults)
    f["flash"]["description"] = DESCRIPTION
    return f


def new_flash(images: dict) -> dict[str, bytes]:
    return {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": images["zImage"], "rd.gz": images["rd.bin"]}


def old_flash() -> dict[str, bytes]:
    return {name: OLD_IMAGES[name] for name in ("RedBoot", "zImage", "rd.gz")}


def boot_check(sim, images: dict, scratch: Path) -> str | None:
    """What boot-check says the flash boots: "new", "old" or None."""
    for label, wanted in (("new", new_flash(images)), ("old", old_flash())):
        compare = {}
        for name, data in wanted.items():
            path = scratch / f"{label}-{name}"
            path.write_bytes(data)
            compare[name] = path
        if sim.flash.boot_check(compare).returncode == 0:
            return label
    return None


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def kernel_view(fis: list[dict]) -> list[tuple[int, int, str]]:
    """The partitions the kernel's RedBoot parser makes of these entries:
    none without an entry named exactly "FIS directory"; otherwise one per
    entry, ordered by flash_base, bounded by `size`."""
    if not any(e["name"] == "FIS directory" for e in fis):
        return []
    parts = [((e["flash_base"] & (CHIP_SIZE - 1)), e["size"], e["name"]) for e in fis]
    parts.sort(key=lambda p: p[0])  # a stable sort keeps directory order on ties, as its insertion does
    return [(base, min(base + size, CHIP_SIZE), name) for base, size, name in parts]


def guest_script(fis: list[dict], claims: dict[str, tuple[str, int]]) -> str:
    """INVENTORY, then "@@ data KEY DIGEST" for each claim {KEY: (partition
    name, bytes from its start)}: what the kernel reads through the device."""
    lines = [INVENTORY, r"""
devof() {
  for d in /sys/class/mtd/mtd*; do
    case ${d##*/} in *ro) continue ;; esac
    if [ "$(cat $d/name)" = "$1" ]; then echo /dev/${d##*/}; return; fi
  done
}
digest() {
  dev=$(devof "$2")
  if [ -z "$dev" ]; then echo "@@ data $1 none"; return; fi
  echo "@@ data $1 $(head -c $3 $dev | sha256sum | cut -d' ' -f1)"
}
"""]
    for key, (name, length) in claims.items():
        lines.append(f"digest {key} {shlex.quote(name)} {length}")
    return "\n".join(lines) + "\n"


def examine(case: Case, sim, guest: Guest, work: Path) -> None:
    inspect = sim.flash.inspect()
    fis = inspect["fis"]
    boots = boot_check(sim, case.images, work)
    chip = work / f"{case.slug}.img"
    shutil.copyfile(sim.flash.state / "chip.img", chip)
    image = chip.read_bytes()

    claims: dict[str, tuple[str, int]] = {}
    expected: dict[str, str] = {}
    for k, e in enumerate(fis):
        base = e["flash_base"] & (CHIP_SIZE - 1)
        data = image[base:base + e["data_length"]]
        if e["crc32"] is not None and zlib.crc32(data) != e["crc32"]:
            case.problems.append(f"inspect's crc32 of {e['name']} is not that of the chip's bytes")
        claims[f"fis{k}.data"] = (e["name"], e["data_length"])
        expected[f"fis{k}.data"] = sha(data)
        claims[f"fis{k}.whole"] = (e["name"], e["size"])
        expected[f"fis{k}.whole"] = sha(image[base:min(base + e["size"], CHIP_SIZE)])
    if boots:
        wanted = new_flash(case.images) if boots == "new" else old_flash()
        for name, data in wanted.items():
            claims[f"boots.{name}"] = (name, len(data))
            expected[f"boots.{name}"] = sha(data)

    boot = guest.boot(chip, guest_script(fis, claims), name=case.slug)
    printed = boot.partitions
    case.summary = (f"status {case.status if case.status is not None else '?'}, boot-check: "
                    f"{boots or 'not bootable'}; the kernel's partitions: "
                    + ", ".join(f'0x{a:08x}-0x{b:08x} "{n}"' for a, b, n in printed))
    case.partitions = printed
    wanted_parts = kernel_view(fis)
    if printed != wanted_parts:
        case.problems.append(f"the kernel created {printed}, the FIS directory that inspect shows gives "
                             f"{wanted_parts}")
    # The simulator's windows: after a whole run (or its rollback) the
    # resizes left them where the FIS directory says, and after a power cut
    # the reboot takes them from there, as the kernel does at boot.
    windows = sorted((p["offset"], p["offset"] + p["size"], p["name"]) for p in inspect["partitions"])
    if windows != sorted(printed):
        case.problems.append("the simulator's partition windows differ from what the kernel makes: "
                             + ", ".join(f'"{n}" 0x{a:08x}-0x{b:08x}' for a, b, n in windows
                                         if (a, b, n) not in printed))
    sysfs = [(int(f[1]), int(f[1]) + int(f[2]), " ".join(f[5:])) for f in boot.lines("part")]
    if sysfs != printed:
        case.problems.append(f"sysfs shows {sysfs}, the kernel printed {printed}")
    got = {fields[0]: fields[1] for fields in boot.lines("data")}
    for key, digest in expected.items():
        if got.get(key) != digest:
            name, length = claims[key]
            seen = "no such partition" if got.get(key) == "none" else "other bytes"
            case.problems.append(f"{key}: the kernel reads {seen} in the first {length} bytes of \"{name}\"")


def run_case(case: Case, build: Path, guest: Guest, work: Path) -> None:
    with quorsim.Sim(fixture(case.images, case.faults), build) as sim:
        result = sim.run([PATCH_DIR + "/updater"])
        case.status = result.status
        if case.reboot:
            sim.flash.reboot()
        sim.flash.stop()
        examine(case, sim, guest, work)


def count_operations(images: dict, build: Path) -> list[str]:
    """The counted operations of a whole update without faults, one journal
    line each ("N KIND FILE ADDRESS LENGTH NS"); reads are left out, since a
    power cut neither counts nor interrupts them."""
    with quorsim.Sim(fixture(images, None), build) as sim:
        sim.flash.stop()
        sim.flash.serve(journal=True)
        result = sim.run([PATCH_DIR + "/updater"])
        if result.status != 0:
            raise RuntimeError(f"the update without faults failed with {result.status}")
        return [line for line in sim.flash.journal() if line.split()[1] != "read"]


def cut_points(journal: list[str]) -> list[int]:
    """A sample of the sweep: the first and last operations, and around each
    resize and FIS update (where the layout changes), a cut before and after."""
    kinds = [line.split()[1] for line in journal]
    points = {1, len(journal)}
    for i, kind in enumerate(kinds, start=1):
        if kind in ("resize", "fis-update"):
            points.update({i - 1, i})
    writes = [i for i, kind in enumerate(kinds, start=1) if kind == "write"]
    if writes:
        points.add(writes[len(writes) // 2])
    return sorted(p for p in points if 1 <= p <= len(journal))


def cases(build: Path) -> list[Case]:
    default = {**NEW_IMAGES}
    default.pop("vendor")
    grown = {**default, "zImage": GROWN_KERNEL}
    # rd.gz's writes always fail: zImage is written and moved by then, and
    # the rollback has to put both back.
    failing = "".join(f"fail write mtd2 {k}\n" for k in (1, 2, 3))
    out = [
        Case("default", default),
        Case("grown-kernel", grown),
        Case("write-fails-rollback", grown, faults=failing),
    ]
    journal = count_operations(grown, build)
    for n in cut_points(journal):
        done = " ".join(journal[n - 1].split()[1:3])
        out.append(Case(f"power-cut-{n} (after {done})", grown, faults=f"power-cut {n}\n", reboot=True))
    return out
