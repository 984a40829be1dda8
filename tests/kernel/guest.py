"""The guest of the kernel check: the ARM kernel built from Debian's
linux-source-6.1 under qemu-system-arm's virt machine, with a flash image as
pflash bank 1 (the kernel's CFI driver and RedBoot partition parser see it
as one 64 MiB MTD device), and the base initramfs with a second archive
appended for each boot: the /check script (and any program) of that boot.

    guest = Guest(images_dir, work_dir)
    boot = guest.boot(chip_image, check_script, {"mtdtrace": binary_bytes})
    boot.lines("part")        # the "@@ part ..." lines the script printed
    boot.partitions           # what the kernel printed: [(offset, end, name)]

The kernel carries the appliance's two flash requests and a test-only power
cut (tests/kernel/mtd-requests.patch): booted with append="quor_cut_after=N",
it stops the machine right after the N-th flash operation, numbered as
quor-flashsim's journal numbers them, without any sync; boot.power_cut is
then N and the script's end is missing.

The kernel also serves the appliance's disk: -device virtio-scsi-pci with
-device scsi-hd (/dev/sda, MSDOS partitions), on -M virt,highmem=off. Give
the drive cache=writeback: the guest then sees a volatile write cache and
flushes it on fsync and sync. A cut loses the guest's dirty page cache, but
not what the guest already handed to QEMU, which keeps no cache of its own to
drop; so after a cut only flushed data is certain, and a check must not count
on an unflushed write being lost.
"""

from __future__ import annotations

import gzip
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import machine  # noqa: E402
from machine import CHIP_SIZE, ERASE_SIZE  # noqa: E402,F401

MARK = "@@ "
BOOT_TIMEOUT = 300        # seconds; a boot takes one or two, but the machine is shared
CUT = re.compile(r"mtd: power cut after flash operation (\d+)")


def newc(files: dict[str, tuple[int, bytes]]) -> bytes:
    """A cpio archive (newc) of regular files: {path: (mode, content)}."""
    out = bytearray()

    def entry(name: str, mode: int, data: bytes, ino: int) -> None:
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields) + encoded)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (path, (mode, data)) in enumerate(sorted(files.items()), start=1):
        entry(path.lstrip("/"), 0o100000 | mode, data, ino)
    entry("TRAILER!!!", 0, b"", 0)
    out.extend(b"\0" * (-len(out) % 512))
    return bytes(out)


class GuestError(Exception):
    pass


@dataclass
class Boot:
    console: str

    def lines(self, kind: str) -> list[list[str]]:
        """The fields of the "@@ KIND ..." lines, in order."""
        found = []
        for line in self.console.splitlines():
            line = line.rstrip("\r")
            if line.startswith(MARK + kind + " ") or line == MARK + kind:
                found.append(line[len(MARK) + len(kind):].strip().split(" "))
        return found

    def text(self, kind: str) -> list[str]:
        """The rest of each "@@ KIND ..." line, unsplit."""
        return [" ".join(fields) for fields in self.lines(kind)]

    @property
    def power_cut(self) -> int | None:
        """N when the test-only power cut stopped the machine."""
        m = CUT.search(self.console)
        return int(m.group(1)) if m else None

    @property
    def kernel_log(self) -> list[str]:
        return self.text("dmesg")

    @property
    def partitions(self) -> list[tuple[int, int, str]]:
        """The partitions as the kernel printed them when it created them."""
        parts = []
        for line in self.kernel_log:
            m = re.search(r'0x([0-9a-f]{12})-0x([0-9a-f]{12}) : "(.*)"$', line)
            if m:
                parts.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
        return parts


# Prints what the kernel logged about the flash, then each MTD device as
# sysfs describes it: "@@ part mtdN offset size erasesize flags name".
INVENTORY = r"""
dmesg | grep -iE 'mtd|redboot|cfi|flash|partition|0x[0-9a-f]+-0x[0-9a-f]+ : ' | while IFS= read -r line; do
  echo "@@ dmesg $line"
done
for d in /sys/class/mtd/mtd*; do
  n=${d##*/}
  case $n in *ro) continue ;; esac
  echo "@@ part $n $(cat $d/offset) $(cat $d/size) $(cat $d/erasesize) $(cat $d/flags) $(cat $d/name)"
done
"""


class Guest:
    def __init__(self, images: Path, work: Path):
        self.images = Path(images)
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        for name in ("zImage", "virt.dtb", "base.cpio.gz"):
            if not (self.images / name).is_file():
                raise GuestError(f"{self.images / name} is missing (tests/kernel/build-images)")

    def boot(self, chip: Path, script: str, files: dict[str, bytes] | None = None,
             name: str = "boot", append: str = "") -> Boot:
        """Boots with `chip` (a 64 MiB image file, written in place by the
        guest) and runs `script` as /check; `files` land executable in /;
        `append` goes on the kernel's command line."""
        if Path(chip).stat().st_size != CHIP_SIZE:
            raise GuestError(f"{chip}: a flash image for the guest must be {CHIP_SIZE} bytes")
        extra = {"/check": (0o755, ("#!/bin/sh\n" + script).encode())}
        for path, data in (files or {}).items():
            extra["/" + path.lstrip("/")] = (0o755, data)
        initrd = self.work / f"{name}.initrd"
        # The kernel unpacks concatenated archives one after the other.
        initrd.write_bytes((self.images / "base.cpio.gz").read_bytes() + gzip.compress(newc(extra), 1))
        argv = machine.qemu_argv(kernel=self.images / "zImage", dtb=self.images / "virt.dtb", initrd=initrd,
                                 append=f"console=ttyAMA0 panic=-1 {append}".strip(), flash=chip)
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            (self.work / f"{name}.console").write_bytes(e.stdout or b"")
            raise GuestError(f"{name}: the guest did not power off within {BOOT_TIMEOUT} s "
                             f"(console in {self.work / (name + '.console')})") from None
        console = done.stdout.decode(errors="replace")
        (self.work / f"{name}.console").write_text(console)
        boot = Boot(console)
        if "quor_cut_after=" in append and boot.power_cut is not None and done.returncode == 0:
            return boot
        end = boot.lines("end")
        if done.returncode != 0 or not end:
            raise GuestError(f"{name}: qemu exited {done.returncode} without the check's end "
                             f"({done.stderr.decode(errors='replace').strip()[:300]}; console in "
                             f"{self.work / (name + '.console')})")
        if end[0] != ["0"]:
            raise GuestError(f"{name}: the check script ended with {' '.join(end[0])} "
                             f"(console in {self.work / (name + '.console')})")
        return boot
