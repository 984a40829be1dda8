#!/usr/bin/python3
"""The power-cut sweep, judged by a real boot loader: for each cut point N,
the update on the boot fixture (appliance-qemu-boot) runs in the qemu-armel
guest and loses its power right after flash operation N (the test kernel's
cut), then the saved machine is powered on through U-Boot (sim/boot.py).
What booted (old, new, a mixed kernel and ramdisk, or nothing) is set
against what quor-flashsim's boot check says of the same chip image; the two
must agree at every point.  Two patches:

- grown: the new kernel padded past its partition, so the plan moves the
  ramdisk's partition (resizes, both partitions rewritten, new FIS entries);
- default: the new kernel and ramdisk in place.

Run as root:

    bench/qemu_boot_sweep.py [--build DIR] [--armel-build DIR] [--patch grown|default]... [--step K]
                             [--points N,...] [--boot-timeout SECONDS]

Prints one line per cut point as it goes, then the table of each patch and
the time one boot takes.  Exit status 1 when any point disagrees.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
import boot  # noqa: E402
import qemu  # noqa: E402
import quorsim  # noqa: E402
from appliance import OLD_IMAGES, PATCH_DIR, appliance  # noqa: E402

UPDATER = PATCH_DIR + "/updater"
ZIMAGE_PARTITION = 2560 << 10   # appliance-qemu's


def patches(images: dict) -> dict:
    """name: (what it is, the patch's images or None for the fixture's)."""
    grown = images["new"]["zImage"]
    # Bytes past the end the zImage header names are not loaded by bootz.
    filler = b"kernel padding, grown\n"
    grown += filler * ((ZIMAGE_PARTITION + (64 << 10) - len(grown)) // len(filler) + 1)
    return {
        "grown": ("the kernel grows past its partition: the ramdisk's partition moves",
                  {"RedBoot.msys": OLD_IMAGES["RedBoot"], "zImage": grown, "rd.bin": images["new"]["rd.gz"]}),
        "default": ("the default patch: new kernel and ramdisk in place", None),
    }


def fixture(patch_images) -> dict:
    return appliance(qemu_chip=True, bootable=True, images=patch_images)


def operations(build, patch_images) -> list[str]:
    """The counted flash operations of the whole update, as the simulator's
    journal numbers them ("N KIND FILE ADDRESS LENGTH NS")."""
    with quorsim.Sim(fixture(patch_images), build) as sim:
        sim.flash.stop()
        sim.flash.serve(None, journal=True)
        if sim.run([UPDATER]).status != 0:
            raise RuntimeError("the update without a cut failed")
        return [line for line in sim.flash.journal() if line.split()[1] != "read"]


def simulator_says(flash, sides: dict, scratch: Path) -> str:
    """What the boot check of the chip says: old or new when both boot
    images are whole images of that side, mixed when each is whole but of
    different sides, else nothing."""
    held = {}
    for name in ("zImage", "rd.gz"):
        for side, images in sides.items():
            path = scratch / f"{side}-{name}"
            path.write_bytes(images[name])
            lines = flash.boot_check({name: path}).stdout.splitlines()
            if any(line.startswith(f"{name}: ") and line.endswith(" ok") for line in lines):
                held[name] = side
    report = flash.boot_check().stdout
    if "not bootable" in report or len(held) < 2:
        return "nothing"
    kernel, ramdisk = held["zImage"], held["rd.gz"]
    return kernel if kernel == ramdisk else f"mixed kernel={kernel} ramdisk={ramdisk}"


def u_boot_says(result: boot.Boot) -> str:
    if not result.booted:
        return "nothing"
    if result.kernel == result.ramdisk:
        return result.kernel
    return f"mixed kernel={result.kernel} ramdisk={result.ramdisk}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="host build (quor-flashsim, quor-mkpatch); default build/")
    parser.add_argument("--armel-build", help="armel build for the guest; default as quor-sim's")
    parser.add_argument("--patch", action="append", choices=("grown", "default"))
    parser.add_argument("--step", type=int, default=1, help="every K-th cut point (and always the last)")
    parser.add_argument("--points", help="only these cut points, comma-separated")
    # A boot takes about 4 s; a torn kernel hangs in its decompressor, silent
    # (the test kernel has no early console), until this limit.
    parser.add_argument("--boot-timeout", type=float, default=20.0, metavar="SECONDS")
    args = parser.parse_args()
    armel = Path(args.armel_build).resolve() if args.armel_build else qemu.default_armel_build()
    # The fixture's ramdisks carry the cksum of the armel build the guest runs.
    os.environ["QUOR_CROSS_BUILD_DIR"] = str(armel)
    images = boot.boot_images(armel_build=armel)
    sides = {"old": images["old"]}
    disagreements = 0
    boot_seconds = []
    tables = []
    for name in args.patch or ["grown", "default"]:
        what, patch_images = patches(images)[name]
        sides["new"] = {"zImage": patch_images["zImage"] if patch_images else images["new"]["zImage"],
                        "rd.gz": images["new"]["rd.gz"]}
        ops = operations(args.build, patch_images)
        if args.points:
            points = [int(p) for p in args.points.split(",") if 1 <= int(p) <= len(ops)]
        else:
            points = sorted(set(range(1, len(ops) + 1, args.step)) | {len(ops)})
        print(f"== {name}: {what}; {len(ops)} flash operations, {len(points)} cut points", flush=True)
        rows = []
        for n in points:
            _, kind, file = ops[n - 1].split()[:3]
            with tempfile.TemporaryDirectory(prefix="quor-boot-sweep-") as scratch:
                state = Path(scratch) / "state"
                with qemu.QemuSim(fixture(patch_images), args.build, armel_build=armel, state=state,
                                  cut_after=n) as sim:
                    status = sim.run([UPDATER]).status
                    checked = simulator_says(sim.flash, sides, Path(scratch))
                result = boot.boot(state, args.boot_timeout)
            booted = u_boot_says(result)
            if result.booted:
                boot_seconds.append(result.seconds)
            agree = booted == checked
            disagreements += not agree
            reason = "" if result.booted else f" ({result.reason})"
            row = f"{n:4d} {kind:10s} {file:5s} | U-Boot: {booted}{reason}, payload {result.payload or '-'}" \
                  f" | boot check: {checked} | {'agree' if agree else 'DISAGREE'} | run {status}"
            rows.append(row)
            print(row, flush=True)
        tables.append((name, what, rows))
    for name, what, rows in tables:
        print(f"\n{name}: {what}")
        print("   N kind       file  | what booted through U-Boot | what the simulator's boot check says")
        for row in rows:
            print(row)
    if boot_seconds:
        print(f"\none boot through U-Boot to the ramdisk's init: median {statistics.median(boot_seconds):.1f} s, "
              f"max {max(boot_seconds):.1f} s over {len(boot_seconds)} boots")
    print(f"{disagreements} cut points disagree")
    return 1 if disagreements else 0


if __name__ == "__main__":
    start = time.monotonic()
    status = main()
    print(f"sweep took {time.monotonic() - start:.0f} s")
    sys.exit(status)
