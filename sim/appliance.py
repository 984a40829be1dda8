#!/usr/bin/python3
"""A whole appliance in one fixture: the installed system at /, its system
partition as a block device, the boot partition at /dev/sda4 on eMMC models,
the NOR flash with the installed images and their FIS directory, /volume1
with a patch directory (built by quor-mkpatch, the updater inside it), and
the checksum program.

    appliance()                      # the default: a RAID model without eMMC
    appliance(emmc=True)             # boots from eMMC as well
    appliance(qemu_chip=True)        # the same partitions on QEMU's flash chip
    appliance(flash_description=BIG_KERNEL_FLASH_DESCRIPTION)   # other partitions
    appliance(patch_version={"buildnumber": "7000"})   # a downgrade

Run as a program it prints the fixture as JSON, which quor-sim takes:

    sim/appliance.py > /tmp/appliance.json
    sim/quor-sim run /tmp/appliance.json -- /volume1/upd@te/updater
    sim/quor-sim run sim/appliance.json -- /volume1/upd@te/updater
"""

from __future__ import annotations

import argparse
import io
import json
import lzma
import sys
import tarfile
from pathlib import Path

MODEL = "quor_kx_j4"
PATCH_DIR = "/volume1/upd@te"
SYSTEM_DEVICE = "/dev/md0"
BOOT_DEVICE = "/dev/sda4"

# What the appliance runs today and what the patch brings.
OLD_IMAGES = {
    "RedBoot": b"RedBoot boot loader 2.04\n" * 64,
    "zImage": b"kernel 6.2-7321\n" * 4096,
    "rd.gz": b"ramdisk 6.2-7321\n" * 8192,
    "vendor": b"vendor data 6.2\n" * 32,
}
NEW_IMAGES = {
    "RedBoot.msys": OLD_IMAGES["RedBoot"],  # the boot loader does not change
    "zImage": b"kernel 6.2-7400\n" * 5000,
    "rd.bin": b"ramdisk 6.2-7400\n" * 9000,
    "vendor": b"vendor data 6.2-7400\n" * 40,
}

SYSTEM_VERSION = {"majorversion": "6", "minorversion": "2", "buildphase": "0",
                  "productversion": "6.2", "buildnumber": "7321"}
PATCH_VERSION = {"majorversion": "6", "minorversion": "2", "buildphase": "0",
                 "productversion": "6.2", "buildnumber": "7400",
                 "extractsize": "2048", "packageextractsize": "1024",
                 "indexdbextractsize": "0", "quorhdpackimgextractsize": "0"}

# The default map of quor-flashsim (8 MiB, 64 KiB blocks) with images in it.
FLASH_DESCRIPTION = """chip size=8M erasesize=64K
part mtd0 name=RedBoot offset=0 size=256K image=RedBoot.img
part mtd1 name=zImage offset=256K size=2560K image=zImage.img
part mtd2 name=rd.gz offset=2816K size=5184K image=rd.gz.img
part mtd3 name=vendor offset=8000K size=64K{vendor}
part mtd4 name="RedBoot config" offset=8064K size=64K
part mtd5 name="FIS directory" offset=8128K size=64K
fis-directory entries
"""

# A 32 MiB chip whose kernel partition has 16 MiB.
BIG_KERNEL_FLASH_DESCRIPTION = """chip size=32M erasesize=64K
part mtd0 name=RedBoot offset=0 size=256K image=RedBoot.img
part mtd1 name=zImage offset=256K size=16M image=zImage.img
part mtd2 name=rd.gz offset=16640K size=15936K image=rd.gz.img
part mtd3 name=vendor offset=32576K size=64K{vendor}
part mtd4 name="RedBoot config" offset=32640K size=64K
part mtd5 name="FIS directory" offset=32704K size=64K
fis-directory entries
"""

# The same partitions on the chip QEMU's virt machine gives its guest (64 MiB,
# 256 KiB blocks): each rounded up to whole blocks, the FIS directory in the
# last block, where the kernel's RedBoot parser looks for it.
QEMU_FLASH_DESCRIPTION = """chip size=64M erasesize=256K
part mtd0 name=RedBoot offset=0 size=256K image=RedBoot.img
part mtd1 name=zImage offset=256K size=2560K image=zImage.img
part mtd2 name=rd.gz offset=2816K size=5376K image=rd.gz.img
part mtd3 name=vendor offset=64768K size=256K{vendor}
part mtd4 name="RedBoot config" offset=65024K size=256K
part mtd5 name="FIS directory" offset=65280K size=256K
fis-directory entries
"""


# The texts updater -p reads (texts/enu/strings), so that -p reports on it.
TEXTS = {
    "not_enough_version": "Please install %s first.",
    "ldap_with_sha_desc": "Turn the LDAP server off before the update.",
    "incompatible_desc": "These packages will stop working:",
    "never_support_desc": "These packages are no longer supported:",
    "full_volume_desc": "A volume is too full for the update.",
}


def payload() -> bytes:
    """hda1.tgz: an xz-compressed tar of a tiny root file system."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, content in (("etc.defaults/VERSION", b'buildnumber="7400"\n'),
                              ("usr/bin/hello", b"#!/bin/sh\necho hello\n" * 200)):
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mtime = 1700000000
            tar.addfile(info, io.BytesIO(content))
    return lzma.compress(buffer.getvalue(), format=lzma.FORMAT_XZ)


def kv(pairs: dict) -> str:
    return "".join(f'{key}="{value}"\n' for key, value in pairs.items())


def _hex(data: bytes) -> dict:
    return {"__bytes__": data.hex()}


def appliance(emmc: bool = False, system_version: dict | None = None,
              patch_version: dict | None = None, patch_unique: str = MODEL,
              images: dict | None = None, flash_faults: str | None = None,
              volume: dict | None = None, extra_patch_files: dict | None = None,
              boot_partition: dict | None = None, qemu_chip: bool = False,
              flash_description: str | None = None, bootable: bool = False, armel_build=None,
              patch_folder: str | None = None, keys: str | None = None) -> dict:
    """The fixture of a whole appliance; every argument changes one part of it.
    bootable: the old and new zImage and rd.gz are the bootable images of
    boot.py (the qemu-armel guest's kernel, ramdisks that report what booted);
    with `images` too, only the installed ones (the patch's are the caller's);
    armel_build: the armel build whose cksum their ramdisks hold (default
    that of the qemu-armel guest). patch_folder: a patch built and unpacked
    elsewhere, copied to /volume1/upd@te in place of the fixture's own;
    keys: a folder of trusted public keys for /etc/quor/keys.d."""
    system = {**SYSTEM_VERSION, **(system_version or {})}
    patch = {"unique": patch_unique, **PATCH_VERSION, **(patch_version or {})}
    info = kv({"unique": MODEL, "os_name": "KOS", "supportraid": "yes",
               "support_emmc_boot": "yes" if emmc else "no"})
    new_images = dict(NEW_IMAGES if images is None else images)
    if not emmc and images is None:
        new_images.pop("vendor")  # a flash-only model's patch leaves vendor alone
    old_images = dict(OLD_IMAGES)
    if bootable:
        from boot import boot_images
        made = boot_images(armel_build=armel_build)
        old_images.update(made["old"])
        if images is None:
            new_images.update({"zImage": made["new"]["zImage"], "rd.bin": made["new"]["rd.gz"]})

    flash_images = {f"{name}.img": data if bootable else data.decode() for name, data in old_images.items()}
    if flash_description is None:
        flash_description = QEMU_FLASH_DESCRIPTION if qemu_chip else FLASH_DESCRIPTION
    description = flash_description.format(vendor=" image=vendor.img" if emmc else "")
    flash = {"description": description, "images": flash_images}
    if flash_faults:
        flash["faults"] = flash_faults

    image_entries = []
    for name, data in new_images.items():
        entry = {"name": name, "content": _hex(data)}
        if name == "rd.bin":
            entry["partition"] = "rd.gz"
        image_entries.append(entry)
    fixture = {
        "installed": True,
        "files": {
            "/etc.defaults/VERSION": kv(system),
            "/etc.defaults/quorinfo.conf": info,
            **{f"{PATCH_DIR}/{name}": value for name, value in (extra_patch_files or {}).items()},
        },
        "volumes": [{"mount": "/volume1", "fs": "ext4", "size": "96M", **(volume or {})}],
        "loop_devices": {
            SYSTEM_DEVICE: {"size": "2G", "fs": "ext4", "files": {
                "/etc.defaults/VERSION": kv(system),
                "/etc.defaults/quorinfo.conf": info,
            }},
        },
        "flash": flash,
        "patch_tree": {
            PATCH_DIR: {
                "version": patch,
                "images": image_entries,
                "payload": {"name": "hda1.tgz", "content": _hex(payload())},
                "files": [{"name": "updater", "source": "@build/updater", "mode": "0755"}],
                "texts": {"enu": TEXTS},
            },
        },
    }
    if patch_folder is not None:
        del fixture["patch_tree"]
        fixture["files"][PATCH_DIR] = {"copy": str(patch_folder)}
    if keys is not None:
        fixture["files"]["/etc/quor/keys.d"] = {"copy": str(keys)}
    if emmc:
        old = boot_partition if boot_partition is not None else {
            "/zImage": OLD_IMAGES["zImage"].decode(),
            "/rd.bin": OLD_IMAGES["rd.gz"].decode(),
            "/vendor": OLD_IMAGES["vendor"].decode(),
        }
        fixture["loop_devices"][BOOT_DEVICE] = {"size": "64M", "fs": "ext4", "files": old}
    return fixture


# The named fixtures quor-sim takes in place of a file.
NAMED = {
    "appliance": {},
    "appliance-emmc": {"emmc": True},
    "appliance-qemu": {"qemu_chip": True},
    "appliance-qemu-emmc": {"emmc": True, "qemu_chip": True},
    "appliance-qemu-boot": {"qemu_chip": True, "bootable": True},
}


def main() -> int:
    parser = argparse.ArgumentParser(description="Print the fixture of a whole simulated appliance as JSON.")
    parser.add_argument("--emmc", action="store_true", help="a model that boots from eMMC too")
    parser.add_argument("--qemu", action="store_true", help="its partitions on QEMU's 64 MiB flash, 256 KiB blocks")
    parser.add_argument("--patch", metavar="DIR", help="an unpacked patch folder to copy to " + PATCH_DIR +
                        " instead of the fixture's own")
    parser.add_argument("--keys", metavar="DIR", help="trusted public keys (*.pem) for /etc/quor/keys.d")
    args = parser.parse_args()
    absolute = {name: str(Path(value).resolve()) for name, value in (("patch_folder", args.patch), ("keys", args.keys))
                if value}
    json.dump(appliance(emmc=args.emmc, qemu_chip=args.qemu, **absolute), sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
