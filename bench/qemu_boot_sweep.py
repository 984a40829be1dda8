#!/usr/bin/python3
"""The power-cut sweep, judged by a real boot loader: for each cut point N,
the update on the boot fixture (appliance-qemu-boot) runs in the qemu-armel
guest and loses its power right after flash operation N (the test kernel's
cut), then the saved machine is powered on through U-Boot (sim/boot.py).
What booted (old, new, a mixed kernel and ramdisk, or nothing) is set
against what quor-flashsim's boot check says of the same chip image; the two
must agree at every point.

Past the flash, the sweep cuts right after each file-system flush that
follows the last flash operation (a sync, syncfs, fsync or fdatasync call
on a disk's file system: the test kernel's quor_cut_after_sync): the
staging of the payload, its checksum line and the companions.  There the boot shows the new system, and the payload's state
(none, bad or staged) tells what the cut left of it.  The system's window
is the time from the first flash operation to the flush after which the
payload and its checksum line are on the disk: a cut within it boots
neither the whole old system nor the whole new one.  The flash part is the
simulator's modelled device time of the flash operations; the staging part
is the guest's clock from the last flash operation to that flush.

Two patches:

- grown: the new kernel padded past its partition, so the plan moves the
  ramdisk's partition (resizes, both partitions rewritten, new FIS entries);
- default: the new kernel and ramdisk in place.

Run as root:

    bench/qemu_boot_sweep.py [--build DIR] [--armel-build DIR] [--patch grown|default]... [--step K]
                             [--points N,...] [--no-staging] [--jobs J] [--boot-timeout SECONDS]

Prints one line per cut point as it goes, then the table of each patch, its
window and the time one boot takes.  Exit status 1 when any point
disagrees, or when no flush after the flash leaves the payload staged.
"""

import argparse
import concurrent.futures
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


def journal(build, patch_images) -> list[str]:
    """The simulator's journal of the whole update: its counted flash
    operations and its reads ("N KIND FILE ADDRESS LENGTH NS")."""
    with quorsim.Sim(fixture(patch_images), build) as sim:
        sim.flash.stop()
        sim.flash.serve(None, journal=True)
        if sim.run([UPDATER]).status != 0:
            raise RuntimeError("the update without a cut failed")
        return sim.flash.journal()


def flash_seconds(lines: list[str]) -> float:
    """The modelled device time from the start of the first counted
    operation to the end of the last, the reads between them included."""
    counted = [i for i, line in enumerate(lines) if line.split()[1] != "read"]
    if not counted:
        return 0.0
    return sum(int(line.split()[5]) for line in lines[counted[0]:counted[-1] + 1]) / 1e9


def file_system_flushes(build, armel, patch_images) -> list[tuple[int, str, int, int]]:
    """The file-system flushes of a whole update whose volumes are mounted
    as for a cut (nothing written back but what a program flushes): (the
    flush's number, "CALL by PROGRAM on DISK", flash operations before it,
    guest ns from the last of them to the flush), from the test kernel's
    log."""
    script = f"{UPDATER}; status=$?; dmesg | grep 'sync: flush'; exit $status"
    with tempfile.TemporaryDirectory(prefix="quor-boot-sweep-") as scratch:
        with qemu.QemuSim(fixture(patch_images), build, armel_build=armel, state=Path(scratch) / "state",
                          cut_on_exit=True) as sim:
            result = sim.run(["/bin/sh", "-c", script])
    if result.status != 0:
        raise RuntimeError(f"the update in the guest failed ({result.status}): {result.stdout[-500:]}")
    flushes = []
    for line in result.stdout.splitlines():
        if match := qemu.SYNC_LINE.search(line):
            number, call, program, disk, ops, at, done = match.groups()
            flushes.append((int(number), f"{call} by {program} on {disk}", int(ops), int(done) - int(at)))
    return flushes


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


def cut_and_boot(build, armel, patch_images, sides, timeout, flash_cut=None, flush_cut=None):
    """One cut point: the update cut there, then a boot through U-Boot.
    Returns (status of the run, what the boot check says, the boot)."""
    with tempfile.TemporaryDirectory(prefix="quor-boot-sweep-") as scratch:
        state = Path(scratch) / "state"
        with qemu.QemuSim(fixture(patch_images), build, armel_build=armel, state=state,
                          cut_after=flash_cut, cut_after_sync=flush_cut) as sim:
            status = sim.run([UPDATER]).status
            checked = simulator_says(sim.flash, sides, Path(scratch))
        result = boot.boot(state, timeout)
    return status, checked, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", help="host build (quor-flashsim, quor-mkpatch); default build/")
    parser.add_argument("--armel-build", help="armel build for the guest; default as quor-sim's")
    parser.add_argument("--patch", action="append", choices=("grown", "default"))
    parser.add_argument("--step", type=int, default=1, help="every K-th cut point (and always the last)")
    parser.add_argument("--points", help="only these flash cut points, comma-separated")
    parser.add_argument("--no-staging", action="store_true", help="no cuts at the file-system flushes after the flash")
    parser.add_argument("--jobs", type=int, default=1, help="cut points run at once (each a QEMU of its own)")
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
    windows = []
    for name in args.patch or ["grown", "default"]:
        what, patch_images = patches(images)[name]
        sides["new"] = {"zImage": patch_images["zImage"] if patch_images else images["new"]["zImage"],
                        "rd.gz": images["new"]["rd.gz"]}
        lines = journal(args.build, patch_images)
        ops = [line for line in lines if line.split()[1] != "read"]
        if args.points:
            points = [int(p) for p in args.points.split(",") if 1 <= int(p) <= len(ops)]
        else:
            points = sorted(set(range(1, len(ops) + 1, args.step)) | {len(ops)})
        flushes = [] if args.no_staging else file_system_flushes(args.build, armel, patch_images)
        flushes = [f for f in flushes if f[2] >= len(ops)]
        print(f"== {name}: {what}; {len(ops)} flash operations, {len(points)} cut points, "
              f"{len(flushes)} file-system flushes after the flash", flush=True)
        cuts = [("flash", n) for n in points] + [("flush", f[0]) for f in flushes]
        called = {f[0]: f[1] for f in flushes}
        rows = []
        staged_at = None
        with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            runs = [pool.submit(cut_and_boot, args.build, armel, patch_images, dict(sides), args.boot_timeout,
                                n if where == "flash" else None, n if where == "flush" else None)
                    for where, n in cuts]
            for (where, n), run in zip(cuts, runs):
                status, checked, result = run.result()
                booted = u_boot_says(result)
                if result.booted:
                    boot_seconds.append(result.seconds)
                agree = booted == checked
                disagreements += not agree
                reason = "" if result.booted else f" ({result.reason})"
                if where == "flash":
                    _, kind, file = ops[n - 1].split()[:3]
                    point = f"{n:4d} {kind:10s} {file:5s}"
                else:
                    point = f"flush {n:3d} {called[n]}"
                    if staged_at is None and result.payload == "staged":
                        staged_at = n
                row = f"{point} | U-Boot: {booted}{reason}, payload {result.payload or '-'}" \
                      f" | boot check: {checked} | {'agree' if agree else 'DISAGREE'} | run {status}"
                rows.append(row)
                print(row, flush=True)
        if flushes:
            if staged_at is None:
                print(f"{name}: no file-system flush after the flash left the payload staged")
                disagreements += 1
            else:
                flash = flash_seconds(lines)
                staging = next(f for f in flushes if f[0] == staged_at)[3] / 1e9
                windows.append(f"{name}: {flash:.3f} s of flash (modelled device time, operations 1-{len(ops)}) "
                               f"+ {staging:.3f} s of staging (guest clock, from the last flash operation to "
                               f"the end of flush {staged_at}, the first that leaves the payload staged) "
                               f"= {flash + staging:.3f} s")
        tables.append((name, what, rows))
    for name, what, rows in tables:
        print(f"\n{name}: {what}")
        print("   N kind       file  | what booted through U-Boot | what the simulator's boot check says")
        for row in rows:
            print(row)
    if windows:
        print("\nthe system's window, from the first flash operation until the staged payload and its checksum "
              "line are flushed:")
        for line in windows:
            print(f"  {line}")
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
