"""Check 2 of the kernel check: our MTD layer and writer on the real driver.
quor-mtdtrace (tests/kernel/mtdtrace.cpp) issues the flash requests of an
update; it runs against quor-flashsim inside the simulated appliance and, as
a static armel build, in the guest on the real kernel, both from the same
chip image.  The two traces must agree line by line (results, errno, the
layer's diagnostics, digests of what was read) and so must the flash images
they leave, byte for byte.  Lines marked "~" come from steps where a known
difference may show: they are listed, not counted as failures.

The appliance kernel's two requests get a sequence of their own
(`quor-mtdtrace WORKDIR requests`, which has no known difference): its
trace, the flash it leaves, the number of flash operations each side
counted, and the partitions after a reboot (a second boot on the same image;
the simulator's reboot model) must agree; then a power cut after each of its
operations (quor-flashsim's `power-cut N`, the kernel's quor_cut_after=N)
must leave the same bytes on both sides."""

from __future__ import annotations

import difflib
import shutil
import sys
from pathlib import Path

from guest import ERASE_SIZE, INVENTORY, Guest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
from appliance import OLD_IMAGES  # noqa: E402

# zImage of 11 blocks (five 512 KiB steps and one block), rd.gz of 241.
DESCRIPTION = """chip size=64M erasesize=256K
part mtd0 name=RedBoot offset=0 size=256K image=RedBoot.img
part mtd1 name=zImage offset=256K size=2816K image=zImage.img
part mtd2 name=rd.gz offset=3072K size=61696K image=rd.gz.img
part mtd3 name=vendor offset=64768K size=256K
part mtd4 name="RedBoot config" offset=65024K size=256K
part mtd5 name="FIS directory" offset=65280K size=256K
fis-directory entries
"""
PARTITIONS = [("RedBoot", 0, 256), ("zImage", 256, 2816), ("rd.gz", 3072, 61696), ("vendor", 64768, 256),
              ("RedBoot config", 65024, 256), ("FIS directory", 65280, 256)]
WORK = "/tmp/trace"


def flash_fixture() -> dict:
    images = {f"{name}.img": data.decode() for name, data in OLD_IMAGES.items()}
    return {"flash": {"description": DESCRIPTION, "images": images}}


def owner(offset: int) -> str:
    for name, start_k, size_k in PARTITIONS:
        if start_k * 1024 <= offset < (start_k + size_k) * 1024:
            return name
    return "no partition"


def block_differences(a: bytes, b: bytes) -> list[str]:
    out = []
    for at in range(0, max(len(a), len(b)), ERASE_SIZE):
        x, y = a[at:at + ERASE_SIZE], b[at:at + ERASE_SIZE]
        if x != y:
            first = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
            out.append(f"block at 0x{at:08x} ({owner(at)}) differs from byte 0x{at + first:08x} on")
    return out


class TraceResult:
    def __init__(self, host: list[str], guest: list[str], host_image: bytes, guest_image: bytes):
        self.host = host
        self.guest = guest
        self.known: list[str] = []
        self.problems: list[str] = []
        matcher = difflib.SequenceMatcher(a=host, b=guest, autojunk=False)
        for tag, i1, i2, j1, j2 in matcher.get_opcodes():
            if tag == "equal":
                continue
            pair = [f"  simulator: {line}" for line in host[i1:i2]] + [f"  kernel:    {line}" for line in guest[j1:j2]]
            if all(line.startswith("~ ") for line in host[i1:i2] + guest[j1:j2]):
                self.known += pair
            else:
                self.problems += pair
        if not host or host[-1] != "end" or not guest or guest[-1] != "end":
            self.problems.append("a trace did not reach its end")
        self.problems += block_differences(host_image, guest_image)


def run(build: Path, guest: Guest, trace_binary: Path, work: Path) -> TraceResult:
    start = work / "trace-start.img"
    with quorsim.Sim(flash_fixture(), build) as sim:
        # The guest starts from the very bytes the simulator starts from.
        shutil.copyfile(sim.flash.state / "chip.img", start)
        done = sim.run(["quor-mtdtrace", WORK])
        if done.status != 0:
            raise RuntimeError(f"quor-mtdtrace on the simulator exited {done.status}: {done.stderr.strip()[:300]}")
        host_lines = done.stdout.splitlines()
        sim.flash.stop()
        host_image = (sim.flash.state / "chip.img").read_bytes()
    (work / "trace-simulator.txt").write_text("\n".join(host_lines) + "\n")

    chip = work / "trace-guest.img"
    shutil.copyfile(start, chip)
    script = f"/mtdtrace {WORK} >/tmp/trace.out; status=$?\nsed 's/^/@@ t /' /tmp/trace.out\nexit $status\n"
    boot = guest.boot(chip, script, {"mtdtrace": trace_binary.read_bytes()}, name="trace")
    guest_lines = [line.rstrip("\r")[len("@@ t "):] for line in boot.console.splitlines()
                   if line.startswith("@@ t ")]
    (work / "trace-kernel.txt").write_text("\n".join(guest_lines) + "\n")
    return TraceResult(host_lines, guest_lines, host_image, chip.read_bytes())


REQUESTS = [WORK, "requests"]


class Simulated:
    """One run of the requests sequence on quor-flashsim."""

    def __init__(self, build: Path, cut_after: int | None = None):
        with quorsim.Sim(flash_fixture(), build) as sim:
            self.start = (sim.flash.state / "chip.img").read_bytes()
            # Served again with the journal (and the cut) from the first request on.
            sim.flash.stop()
            sim.flash.serve(f"power-cut {cut_after}\n" if cut_after else None, journal=True)
            done = sim.run(["quor-mtdtrace", *REQUESTS])
            if cut_after is None and done.status != 0:
                raise RuntimeError(f"quor-mtdtrace requests exited {done.status}: {done.stderr.strip()[:300]}")
            self.lines = done.stdout.splitlines()
            self.operations = sum(1 for line in sim.flash.journal() if line.split()[1] != "read")
            sim.flash.stop()
            self.image = (sim.flash.state / "chip.img").read_bytes()
            sim.flash.reboot()
            self.partitions = sorted((p["offset"], p["size"], p["name"]) for p in sim.flash.inspect()["partitions"])


class RequestsResult:
    def __init__(self):
        self.problems: list[str] = []
        self.operations = 0
        self.lines = 0
        self.partitions: list[tuple[int, int, str]] = []
        self.cuts: dict[int, list[str]] = {}


def guest_partitions(boot) -> list[tuple[int, int, str]]:
    return sorted((int(f[1]), int(f[2]), " ".join(f[5:])) for f in boot.lines("part"))


def requests(build: Path, guest: Guest, trace_binary: Path, work: Path) -> RequestsResult:
    result = RequestsResult()
    host = Simulated(build)
    files = {"mtdtrace": trace_binary.read_bytes()}
    chip = work / "requests-guest.img"
    chip.write_bytes(host.start)
    script = (f"/mtdtrace {' '.join(REQUESTS)} >/tmp/trace.out; status=$?\nsed 's/^/@@ t /' /tmp/trace.out\n"
              "echo \"@@ ops $(cat /sys/module/kernel/parameters/quor_flash_ops)\"\nexit $status\n")
    boot = guest.boot(chip, script, files, name="requests")
    guest_lines = [line.rstrip("\r")[len("@@ t "):] for line in boot.console.splitlines()
                   if line.startswith("@@ t ")]
    (work / "requests-simulator.txt").write_text("\n".join(host.lines) + "\n")
    (work / "requests-kernel.txt").write_text("\n".join(guest_lines) + "\n")
    trace = TraceResult(host.lines, guest_lines, host.image, chip.read_bytes())
    result.problems += trace.problems + trace.known
    result.lines = len(host.lines)
    kernel_ops = int(boot.lines("ops")[0][0])
    result.operations = host.operations
    if kernel_ops != host.operations:
        result.problems.append(f"flash operations: simulator {host.operations}, kernel {kernel_ops}")
    after = guest.boot(chip, INVENTORY, name="requests-reboot")
    result.partitions = guest_partitions(after)
    if result.partitions != host.partitions:
        result.problems.append(f"partitions after a reboot: simulator {host.partitions}, kernel {result.partitions}")

    for n in range(1, host.operations + 1):
        cut = Simulated(build, cut_after=n)
        chip.write_bytes(host.start)
        boot = guest.boot(chip, script, files, name=f"requests-cut{n}", append=f"quor_cut_after={n}")
        problems = []
        if boot.power_cut != n:
            problems.append(f"the kernel did not cut the power after operation {n} (power_cut={boot.power_cut})")
        problems += block_differences(cut.image, chip.read_bytes())
        result.cuts[n] = problems
    return result
