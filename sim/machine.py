"""The qemu-system-arm machine every ARM guest of ours boots: QEMU's virt
board with a Cortex-A15 and 512 MiB, the flash image as pflash bank 1 and
the disks on virtio.  The kernel check's guest (tests/kernel/guest.py), the
armel tests' guest (tests/kernel/guest_tests.py), quor-sim's qemu-armel
machine (qemu.py) and the boots through U-Boot (boot.py) take their
arguments from qemu_argv() here.

The kernel boots with the device tree tests/kernel/build-images dumps from
this same machine (its dumpdtb line repeats MACHINE, CPU and MEMORY, as that
script is an input of the committed guest); a machine that differs from the
dump would leave the kernel a tree that describes another board."""

from __future__ import annotations

from pathlib import Path

# highmem=off keeps the PCI host below 4 GiB, where the test kernel, which
# has no LPAE, reaches it (the disks are on PCI).
MACHINE = "virt,highmem=off"
CPU = "cortex-a15"
MEMORY = "512M"
# One core, as the appliance has: QEMU's default for virt, named so that no
# other default changes what the guest's timings mean.
CPUS = "1"
CHIP_SIZE = 64 << 20      # virt's flash bank
ERASE_SIZE = 256 << 10    # its erase block


def qemu_argv(*, kernel: Path | None = None, dtb: Path | None = None, initrd: Path | None = None,
              append: str | None = None, bios: Path | None = None, flash: Path | None = None,
              flash_readonly: bool = False, boot_disk: Path | None = None, disks=(),
              disk_options: str = "cache=writeback") -> list[str]:
    """The command line of one boot: a kernel with its device tree, initrd
    and command line, or firmware (bios); `flash` as pflash bank 1 (bank 0
    is the firmware's); `boot_disk` as a virtio block device; `disks`,
    (scsi id, image) pairs, on one virtio-scsi controller, each drive with
    `disk_options` (QEMU's drive options: a cache mode, snapshot=on)."""
    argv = ["qemu-system-arm", "-M", MACHINE, "-cpu", CPU, "-smp", CPUS, "-m", MEMORY,
            "-display", "none", "-nic", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
    if bios is not None:
        argv += ["-bios", str(bios)]
    if kernel is not None:
        argv += ["-kernel", str(kernel)]
    if dtb is not None:
        argv += ["-dtb", str(dtb)]
    if initrd is not None:
        argv += ["-initrd", str(initrd)]
    if append is not None:
        argv += ["-append", append]
    if flash is not None:
        readonly = "readonly=on," if flash_readonly else ""
        argv += ["-drive", f"if=pflash,unit=1,format=raw,{readonly}file={flash}"]
    if boot_disk is not None:
        argv += ["-drive", f"if=none,id=boot,format=raw,readonly=on,file={boot_disk}",
                 "-device", "virtio-blk-pci,drive=boot"]
    disks = list(disks)
    if disks:
        argv += ["-device", "virtio-scsi-pci,id=scsi"]
        for scsi_id, image in disks:
            argv += ["-drive", f"if=none,id=disk{scsi_id},format=raw,{disk_options},file={image}",
                     "-device", f"scsi-hd,bus=scsi.0,channel=0,scsi-id={scsi_id},lun=0,drive=disk{scsi_id}"]
    return argv
