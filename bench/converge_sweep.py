#!/usr/bin/python3
"""The destructive test: a cut anywhere converges.  Each iteration starts
from a fresh appliance-qemu-boot in the qemu-armel guest and runs the update
with a power cut drawn at random: after a flash operation, after a
file-system flush that follows the flash, or none.  Then, until the machine
boots the new images with the payload staged, at most --max-steps steps:
boot through U-Boot (sim/boot.py); when something boots (the old images, or
the new ones without their payload), the running appliance runs the update
again; when nothing boots, the boot loader's network recovery does
(quor-sim recover, sim/recover.py).  Each run and each recovery is cut at
random again: after a flash operation, after any file-system flush (those
before the flash too), or not.

An iteration is lost when, after any step, the flash boots nothing and the
volume holds no whole recorded set of raw copies (b@ckup/ with its record,
every copy of the size and CRC it names): nothing is left that a recovery
could restore.

Two patches, as in bench/qemu_boot_sweep.py: grown (the kernel grows past
its partition, the ramdisk's partition moves) and default.

Run as root:

    bench/converge_sweep.py [--iterations N] [--seed S] [--jobs J] [--patch grown|default]...
                            [--max-steps K] [--build DIR] [--armel-build DIR] [--boot-timeout SECONDS]

Prints one line per iteration (its cuts and what each boot showed), the
steps the iterations took, the cut classes that needed more than one
recovery, and per patch "converged: X of N within K steps; lost: L".  Exit
status 0 only when every iteration of every patch converged and none was
lost.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "sim"))
sys.path.insert(0, str(HERE))
import boot  # noqa: E402
import qemu  # noqa: E402
import recover  # noqa: E402
import raw_copies  # noqa: E402
from qemu_boot_sweep import UPDATER, file_system_flushes, fixture, journal, patches  # noqa: E402

PATCH_FOLDER = "upd@te"   # on /volume1, the first volume's disk
CONVERGED = ("new", "new", "staged")
# How the cut classes are drawn: a flash operation, a file-system flush, none.
WEIGHTS = {"flash": 3, "flush": 1, "none": 1}


def draw(rng: random.Random, operations: int, flushes: list[int]) -> tuple[str, int | None]:
    kind = rng.choices(list(WEIGHTS), weights=list(WEIGHTS.values()))[0]
    if kind == "flash":
        return kind, rng.randint(1, operations)
    if kind == "flush" and flushes:
        return kind, rng.choice(flushes)
    return "none", None


def cut_text(cut: tuple[str, int | None]) -> str:
    kind, n = cut
    return "no cut" if n is None else f"cut after {'flash operation' if kind == 'flash' else 'flush'} {n}"


def raw_copies_whole(state: Path, scratch: Path) -> bool:
    """Whether the volume's patch folder holds a whole recorded set of raw
    copies, read from a copy of the volume's disk whose journal is replayed
    first (a cut leaves it unreplayed), without mounting anything."""
    image = scratch / "volume.img"
    subprocess.run(["cp", "--sparse=always", str(state / "volumes" / "0.img"), str(image)], check=True)
    subprocess.run(["/usr/sbin/e2fsck", "-fy", str(image)], capture_output=True)
    out = scratch / "b@ckup"
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run(["/usr/sbin/debugfs", "-R", f"rdump /{PATCH_FOLDER}/b@ckup {scratch}", str(image)],
                          capture_output=True)
    image.unlink()
    whole = done.returncode == 0 and out.is_dir() and raw_copies.whole_set(out)
    shutil.rmtree(out, ignore_errors=True)
    return whole


def seen(result: boot.Boot) -> str:
    if not result.booted:
        return "nothing"
    return f"{result.kernel}/{result.ramdisk}/{result.payload}"


def iteration(index: int, seed: int, name: str, build, armel, patch_images, operations: int,
              after_flash: list[int], flushes: list[int], max_steps: int, timeout: float) -> dict:
    """One iteration; returns its trail and verdict."""
    rng = random.Random(f"{seed}/{name}/{index}")
    trail = []
    lost = False
    recoveries = []   # the verdict line of each recovery
    first = draw(rng, operations, after_flash)
    with tempfile.TemporaryDirectory(prefix="quor-converge-") as scratch:
        scratch = Path(scratch)
        state = scratch / "state"
        kind, n = first
        with qemu.QemuSim(fixture(patch_images), build, armel_build=armel, state=state,
                          cut_after=n if kind == "flash" else None,
                          cut_after_sync=n if kind == "flush" else None) as sim:
            status = sim.run([UPDATER]).status
        trail.append(f"run {cut_text(first)} ({status})")
        steps = 0
        converged = False
        while True:
            result = boot.boot(state, timeout)
            trail.append(f"boot {seen(result)}")
            if not result.booted and not raw_copies_whole(state, scratch):
                lost = True
                trail.append("LOST")
            if (result.kernel, result.ramdisk, result.payload) == CONVERGED:
                converged = True
                break
            if steps == max_steps:
                break
            steps += 1
            cut = draw(rng, operations, flushes)
            kind, n = cut
            flash_cut = n if kind == "flash" else None
            sync_cut = n if kind == "flush" else None
            if result.booted:
                with qemu.QemuSim(fixture(patch_images), build, armel_build=armel, state=state,
                                  cut_after=flash_cut, cut_after_sync=sync_cut) as sim:
                    status = sim.run([UPDATER]).status
                trail.append(f"run {cut_text(cut)} ({status})")
            else:
                status, line, _ = recover.recover(state, build, armel, flash_cut, sync_cut, echo=False)
                recoveries.append(line)
                trail.append(f"recover {cut_text(cut)} ({line.removeprefix('recovered: ')})")
    return {"index": index, "first": first, "trail": trail, "converged": converged, "steps": steps,
            "lost": lost, "recoveries": recoveries}


def first_class(first: tuple[str, int | None], ops: list[str]) -> str:
    kind, n = first
    if n is None:
        return "no cut"
    if kind == "flush":
        return "flush after the flash"
    _, op, file = ops[n - 1].split()[:3]
    return f"{op} {file}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--iterations", type=int, default=40)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=1, help="iterations run at once (each a QEMU of its own)")
    parser.add_argument("--patch", action="append", choices=("grown", "default"))
    parser.add_argument("--max-steps", type=int, default=8)
    parser.add_argument("--build", help="host build (quor-flashsim, quor-mkpatch); default build/")
    parser.add_argument("--armel-build", help="armel build for the guest; default as quor-sim's")
    # A torn kernel hangs in its decompressor, silent, until this limit; a boot takes about 4 s.
    parser.add_argument("--boot-timeout", type=float, default=15.0, metavar="SECONDS")
    args = parser.parse_args()
    armel = Path(args.armel_build).resolve() if args.armel_build else qemu.default_armel_build()
    os.environ["QUOR_CROSS_BUILD_DIR"] = str(armel)
    images = boot.boot_images(armel_build=armel)
    verdicts = []
    for name in args.patch or ["grown", "default"]:
        started = time.monotonic()
        what, patch_images = patches(images)[name]
        ops = [line for line in journal(args.build, patch_images) if line.split()[1] != "read"]
        all_flushes = file_system_flushes(args.build, armel, patch_images)
        after_flash = [f[0] for f in all_flushes if f[2] >= len(ops)]
        flushes = [f[0] for f in all_flushes]
        print(f"== {name}: {what}; {len(ops)} flash operations, file-system flushes {flushes} "
              f"({after_flash} after the flash); seed {args.seed}", flush=True)
        results = []
        pool = concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs))
        try:
            runs = [pool.submit(iteration, i, args.seed, name, args.build, armel, patch_images, len(ops),
                                after_flash, flushes, args.max_steps, args.boot_timeout)
                    for i in range(1, args.iterations + 1)]
            for run in concurrent.futures.as_completed(runs):
                r = run.result()
                results.append(r)
                verdict = f"converged in {r['steps']} steps" if r["converged"] else "NOT CONVERGED"
                print(f"{name} {r['index']:3d} [{first_class(r['first'], ops)}]: {' -> '.join(r['trail'])}: "
                      f"{verdict}{', LOST' if r['lost'] else ''}", flush=True)
        except KeyboardInterrupt:
            # The workers had the interrupt too and release what their iteration made.
            pool.shutdown(wait=True, cancel_futures=True)
            return 130
        pool.shutdown()
        converged = sum(r["converged"] for r in results)
        lost = sum(r["lost"] for r in results)
        histogram = collections.Counter(r["steps"] for r in results if r["converged"])
        print(f"\n{name}: steps to converge: "
              + ", ".join(f"{k}: {histogram[k]}" for k in sorted(histogram)))
        classes = collections.defaultdict(list)
        for r in results:
            classes[first_class(r["first"], ops)].append(r)
        print(f"{name}: by the class of the first cut: iterations, most steps, most recoveries; those with more "
              "than one recovery, and how many of them had every recovery but the last cut itself")
        for cls, rs in sorted(classes.items()):
            many = [r for r in rs if len(r["recoveries"]) > 1]
            explained = sum(all("power was cut" in line for line in r["recoveries"][:-1]) for r in many)
            print(f"  {cls:22s} {len(rs):3d} {max(r['steps'] for r in rs):3d} "
                  f"{max(len(r['recoveries']) for r in rs):3d}   more than one recovery: {len(many)}"
                  + (f", every earlier recovery cut itself: {explained}" if many else ""))
        line = f"converged: {converged} of {len(results)} within {args.max_steps} steps; lost: {lost}"
        print(f"{name}: {line} ({time.monotonic() - started:.0f} s)\n", flush=True)
        verdicts.append((name, line, converged == len(results) and lost == 0))
    for name, line, _ in verdicts:
        print(f"{name}: {line}")
    return 0 if all(ok for _, _, ok in verdicts) else 1


if __name__ == "__main__":
    start = time.monotonic()
    status = main()
    print(f"sweep took {time.monotonic() - start:.0f} s")
    sys.exit(status)
