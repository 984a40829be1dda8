"""Powering a saved qemu-armel machine on through a real boot loader.

The firmware is Debian's qemu_arm build of U-Boot (u-boot-qemu), as it
comes.  Our boot script (boot-script.cmd, made a script image by mkimage of
u-boot-tools) does what the appliance's boot loader does: it finds zImage
and rd.gz in the FIS directory on the chip, copies their data_length bytes
to RAM and starts the kernel with the ramdisk.

U-Boot finds the script by its own standard search (distro boot): /boot.scr
on the first partition of a small virtio disk made for each boot.  Its
environment would be the other way, but this build keeps it at the start of
pflash bank 1, which is the chip's RedBoot partition: putting one there
would change the bytes the update is judged on, and a cut while that block
is rewritten would fail the boot for a reason the appliance does not have.

The machine is only looked at: the chip is attached read-only and the disks
as snapshots, so a boot changes nothing in the state folder (its journal
replay included).

The boot fixture's images identify themselves when they boot: the old and
the new kernel differ in their build stamp (what `uname -v` prints) and each
ramdisk's /init (boot-init) names its ramdisk and the state of the staged
payload."""

from __future__ import annotations

import hashlib
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import armel_userland
import machine
from simerror import SimError

HERE = Path(__file__).resolve().parent
U_BOOT = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
SCRIPT = HERE / "boot-script.cmd"
INIT = HERE / "boot-init"
BOOT_TIMEOUT = 60.0

# What `uname -v` prints for each of the kernel check's two builds of one
# kernel (tests/kernel/build-images): zImage is build #1, the boot fixture's
# old kernel; zImage-next is build #2, its new one.
KERNEL_STAMPS = {"old": b"#1 Thu Jan  1 00:00:00 UTC 1970", "new": b"#2 Thu Jan  1 00:00:00 UTC 1970"}
KERNEL_FILES = {"old": "zImage", "new": "zImage-next"}

BOOTED_LINE = re.compile(r"@@ booted ramdisk=(\S*) payload=(\S*) uname-v=(.*)$")
# The kernel's word on a ramdisk it could not unpack whole.  The appliance's
# rd.gz is one compressed image the kernel must unpack before anything runs;
# ours is an archive unpacked as it is read, so a torn tail still leaves the
# /init and the id at its start to run.  Such a boot counts as nothing.
TORN_LINE = re.compile(r"Initramfs unpacking failed: (.*)$")
SCRIPT_LINE = re.compile(r"quor-boot: (.*)$")
INFO_LINE = re.compile(r"quor-boot: zImage at ")


def ramdisk(base: bytes, ramdisk_id: str, cksum: Path, work: Path) -> bytes:
    """The kernel check's base initramfs (busybox, the loader and C library)
    followed by an archive with boot-init as /init, the id and the
    appliance's cksum; the later /init replaces the base's."""
    root = work / "root"
    (root / "usr" / "bin").mkdir(parents=True)
    shutil.copy(INIT, root / "init")
    os.chmod(root / "init", 0o755)
    (root / "quor-ramdisk").write_text(ramdisk_id + "\n")
    shutil.copy(cksum, root / "usr" / "bin" / "cksum")
    os.chmod(root / "usr" / "bin" / "cksum", 0o755)
    archive = work / "ramdisk.cpio.gz"
    try:
        armel_userland.pack(root, archive, level=9)
    except armel_userland.UserlandError as e:
        raise SimError(str(e)) from None
    packed = archive.read_bytes()
    # Each archive of a concatenation starts 4-byte aligned; zeros between are skipped.
    return base + b"\0" * (-len(base) % 4) + packed


def boot_images(kernel_dir: Path | None = None, armel_build: Path | None = None,
                cache: Path | None = None) -> dict[str, dict[str, bytes]]:
    """{"old": {"zImage": ..., "rd.gz": ...}, "new": {...}}: bootable images
    from the kernel check's guest and the armel cksum, kept in
    build-guest/boot/ until an input changes."""
    import qemu  # the defaults of the qemu-armel machine

    kernel_dir = Path(kernel_dir) if kernel_dir else qemu.default_kernel_dir()
    armel_build = Path(armel_build) if armel_build else qemu.default_armel_build()
    cache = Path(cache) if cache else qemu.default_guest_build() / "boot"
    inputs = [*(kernel_dir / name for name in KERNEL_FILES.values()), kernel_dir / "base.cpio.gz",
              armel_build / "bin" / "cksum", INIT, Path(__file__)]
    for path in inputs:
        if not path.is_file():
            raise SimError(f"the boot fixture's images need {path}")
    digest = hashlib.sha256()
    for path in inputs:
        digest.update(hashlib.sha256(path.read_bytes()).digest())
    key = digest.hexdigest()
    names = [f"{which}-{image}" for which in ("old", "new") for image in ("zImage", "rd.gz")]
    if (cache / "inputs").is_file() and (cache / "inputs").read_text().strip() == key and \
            all((cache / name).is_file() for name in names):
        return {which: {image: (cache / f"{which}-{image}").read_bytes() for image in ("zImage", "rd.gz")}
                for which in ("old", "new")}
    cache.mkdir(parents=True, exist_ok=True)
    base = (kernel_dir / "base.cpio.gz").read_bytes()
    cksum = armel_build / "bin" / "cksum"
    images = {which: {"zImage": (kernel_dir / name).read_bytes()} for which, name in KERNEL_FILES.items()}
    for which in ("old", "new"):
        with tempfile.TemporaryDirectory(prefix="quor-ramdisk-") as work:
            images[which]["rd.gz"] = ramdisk(base, which, cksum, Path(work))
        for image, data in images[which].items():
            keep(cache / f"{which}-{image}", data)
    keep(cache / "inputs", (key + "\n").encode())
    return images


def keep(path: Path, data: bytes) -> None:
    """Writes a cache file whole or not at all: two runs may fill the cache
    at once."""
    with tempfile.NamedTemporaryFile(dir=path.parent, prefix=path.name + ".", delete=False) as f:
        f.write(data)
    os.replace(f.name, path)


def boot_disk(path: Path, work: Path) -> None:
    """A disk whose first partition holds /boot.scr in ext4, where U-Boot's
    distro boot looks for a script."""
    files = work / "boot-files"
    files.mkdir()
    run = lambda *argv, **kw: subprocess.run(list(argv), capture_output=True, check=True, **kw)  # noqa: E731
    try:
        run("mkimage", "-A", "arm", "-O", "linux", "-T", "script", "-C", "none", "-n", "quor-boot", "-d",
            str(SCRIPT), str(files / "boot.scr"))
        with open(path, "wb") as f:
            f.truncate(4 << 20)
        run("/usr/sbin/sfdisk", "-q", str(path), input=b"label: dos\nstart=2048, type=83, bootable\n")
        run("mkfs.ext4", "-q", "-d", str(files), "-E", "offset=1048576", str(path), "3M")
    except FileNotFoundError as e:
        raise SimError(f"{e.filename} is missing (scripts/install-deps)") from e
    except subprocess.CalledProcessError as e:
        raise SimError(f"making the boot disk failed: {e.cmd[0]}: {e.stderr.decode(errors='replace').strip()}")


@dataclass
class Boot:
    """What one power-on showed.  kernel is "old", "new" or "unknown" (a
    build stamp of neither); None with ramdisk and payload when no kernel
    reached the init of a whole ramdisk, and reason then says why."""
    kernel: str | None = None
    ramdisk: str | None = None
    payload: str | None = None
    reason: str = ""
    torn: str | None = None
    console: list[str] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def booted(self) -> bool:
        return self.kernel is not None

    @property
    def line(self) -> str:
        if self.booted:
            return f"booted: kernel={self.kernel} ramdisk={self.ramdisk} payload={self.payload}"
        return f"booted: nothing ({self.reason})"


def machine_files(state: Path) -> tuple[Path, list[Path]]:
    """The chip and the disks of a saved qemu-armel machine, the system disk
    first, then the volumes' disks in the fixture's order (scsi ids 0, 1 ...)."""
    marker = state / "machine"
    if not marker.is_file() or marker.read_text().strip() != "qemu-armel":
        raise SimError(f"{state} holds no saved qemu-armel machine (run --machine qemu-armel --state {state})")
    chip = state / "flash.img"
    if not chip.is_file():
        raise SimError(f"{chip} is missing: the machine had no flash")
    disks = [state / "sda.img"] if (state / "sda.img").is_file() else []
    volumes = state / "volumes"
    if volumes.is_dir():
        numbered = [p for p in volumes.glob("*.img") if p.stem.isdigit()]
        disks += sorted(numbered, key=lambda p: int(p.stem))
    return chip, disks


def qemu_argv(chip: Path, disks: list[Path], disk: Path) -> list[str]:
    return machine.qemu_argv(bios=U_BOOT, flash=chip, flash_readonly=True, boot_disk=disk,
                             disks=enumerate(disks), disk_options="snapshot=on")


def boot(state: Path | str, timeout: float = BOOT_TIMEOUT, echo: bool = False) -> Boot:
    """Powers the machine saved in `state` on through U-Boot; with echo the
    console goes to stdout as it comes."""
    chip, disks = machine_files(Path(state))
    if not U_BOOT.is_file():
        raise SimError(f"{U_BOOT} is missing (scripts/install-deps)")
    result = Boot()
    with tempfile.TemporaryDirectory(prefix="quor-boot-") as work:
        disk = Path(work) / "boot.img"
        boot_disk(disk, Path(work))
        started = time.monotonic()
        process = subprocess.Popen(qemu_argv(chip, disks, disk), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            timed_out = not read_console(process, started + timeout, result, echo)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
            result.seconds = time.monotonic() - started
        stderr = process.stderr.read().decode(errors="replace").strip()
    if result.torn is not None:
        result.kernel = result.ramdisk = result.payload = None
        result.reason = f"the ramdisk is torn: Initramfs unpacking failed: {result.torn}"
    elif not result.booted:
        result.reason = reason(result.console, timeout if timed_out else None, stderr)
    return result


def read_console(process, deadline: float, result: Boot, echo: bool) -> bool:
    """Reads the console into result until QEMU ends it or the ramdisk has
    spoken; False when the deadline came first."""
    fd = process.stdout.fileno()
    pending = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            return False
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            if pending:
                take_line(pending, result, echo)
            return True
        *lines, pending = (pending + chunk).split(b"\n")
        for raw in lines:
            take_line(raw, result, echo)


def take_line(raw: bytes, result: Boot, echo: bool) -> None:
    line = raw.decode(errors="replace").rstrip("\r\n").replace("\r", "")
    result.console.append(line)
    if echo:
        print(line, flush=True)
    torn = TORN_LINE.search(line)
    if torn and result.torn is None:
        result.torn = torn.group(1).strip()
    match = BOOTED_LINE.search(line)
    if match and not result.booted:
        result.ramdisk, result.payload, version = match.groups()
        result.kernel = next((name for name, stamp in KERNEL_STAMPS.items() if stamp.decode() == version.strip()),
                             "unknown")


def reason(console: list[str], timed_out: float | None, stderr: str) -> str:
    """Why no kernel reached the ramdisk's init, from what the console showed."""
    said = [m.group(1) for line in console if (m := SCRIPT_LINE.search(line)) and not INFO_LINE.search(line)]
    panic = [line.strip() for line in console if "Kernel panic" in line]
    if said:
        return said[-1]
    if panic:
        return panic[-1]
    if any("Starting kernel" in line for line in console):
        cause = "the kernel did not reach the ramdisk's init"
    elif any("Found U-Boot script" in line for line in console):
        cause = "the boot script stopped"
    elif any(line.startswith("U-Boot ") for line in console):
        cause = "U-Boot found no boot script"
    else:
        cause = f"the machine did not start ({stderr[:200] or 'no output'})"
    return cause + (f", cut off after {timed_out:g} s" if timed_out is not None else "")


def main_boot(state: str, timeout: float) -> int:
    """quor-sim boot: the console as it comes, then the verdict line."""
    try:
        result = boot(state, timeout, echo=True)
    except SimError as e:
        print(f"quor-sim: {e}", file=sys.stderr)
        return 125
    print(result.line, flush=True)
    return 0 if result.booted else 1
