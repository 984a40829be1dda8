#!/usr/bin/python3
"""The power-cut sweep on both machines: for each cut point N, the update of
one of the sweep's patches (sim/reliability.py PATCHES) on the appliance laid
out on QEMU's flash chip (appliance-qemu) loses its power right after flash
operation N,
- on the bubblewrap machine, by quor-flashsim's `power-cut N`, then a
  simulated reboot (the chip's partitions made from the FIS directory);
- in the qemu-armel guest, by the test kernel's cut after the N-th counted
  operation, then a second start on the same state (a real boot),
and each is classified old, new or NEITHER: on the bubblewrap machine by
quor-flashsim's boot check; in the guest by the same boot check of the
guest's chip image, and by what the rebooted kernel reads from the
partitions it made.  The three must agree at every cut point run.  Run as
root:

    bench/qemu_power_cut.py [--build DIR] [--armel-build DIR] [--patch P]... [--step K] [--points N,...]

Prints one line per cut point, the time of each guest cut and reboot, and a
table per patch.  Exit status 1 when any cut point disagrees.
"""

import argparse
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
import quorsim  # noqa: E402
from reliability import PATCHES, PATCH_DIR, qemu_fixture, run_cut_bubblewrap, run_cut_guest  # noqa: E402


def operations(build, images) -> list[str]:
    """The counted flash operations of the whole update on this chip, as the
    simulator's journal numbers them."""
    with quorsim.Sim(qemu_fixture(images), build) as sim:
        sim.flash.stop()
        sim.flash.serve(None, journal=True)
        if sim.run([PATCH_DIR + "/updater"]).status != 0:
            raise RuntimeError("the update without a cut failed")
        return [line for line in sim.flash.journal() if line.split()[1] != "read"]


def sweep(number: int, args) -> tuple[int, int]:
    name, images = PATCHES[number]
    ops = operations(args.build, images)
    points = args.points or list(range(1, len(ops) + 1, args.step))
    if len(ops) not in points and not args.points:
        points.append(len(ops))
    print(f"\npatch {number}: {name}; {len(ops)} flash operations")
    if not ops:
        print("no flash operation to cut after")
        return 0, 0
    print(f"{'cut after':>9}  {'operation':<32} {'bubblewrap':>10} {'guest chip':>10} {'guest kernel':>12} "
          f"{'guest exit':>10} {'guest s':>7}  agree")
    agreed = 0
    for n in points:
        op = " ".join(ops[n - 1].split()[1:4]) if 0 < n <= len(ops) else "(none)"
        simulated = run_cut_bubblewrap(n, args.build, images)
        real = run_cut_guest(n, args.build, args.armel_build, images)
        same = simulated.boots == real.boots == real.kernel_boots
        agreed += same
        print(f"{n:>9}  {op:<32} {simulated.boots:>10} {real.boots:>10} {real.kernel_boots:>12} "
              f"{real.status:>10} {real.seconds:>7.1f}  {'yes' if same else 'NO'}", flush=True)
    return agreed, len(points)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="the host's build (default: ./build)")
    parser.add_argument("--armel-build", help="the armel build (default: $QUOR_CROSS_BUILD_DIR, else build-armel-guest/)")
    parser.add_argument("--patch", type=int, action="append", choices=sorted(PATCHES),
                        help="run this patch only (repeatable; default: 2 and 1)")
    parser.add_argument("--step", type=int, default=1, help="cut at every K-th operation (and the last)")
    parser.add_argument("--points", type=lambda text: [int(n) for n in text.split(",")],
                        help="cut at these operations only (comma-separated)")
    args = parser.parse_args()
    started = time.monotonic()
    results = {number: sweep(number, args) for number in (args.patch or [2, 1])}
    print(f"\n{'patch':>5} {'cut points':>10} {'agree':>6}")
    for number, (agreed, run) in results.items():
        print(f"{number:>5} {run:>10} {agreed:>6}")
    print(f"{time.monotonic() - started:.0f} s in all")
    return 0 if all(agreed == run for agreed, run in results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
