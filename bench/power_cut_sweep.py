#!/usr/bin/python3
"""The power-cut sweep: for N = 0 .. the number of flash operations of a whole
update, cut the power after N operations (the simulator's `power-cut N`: the
operation N + 1 is interrupted before it changes anything), "reboot" (serve
the same chip again without faults, its partitions made from the FIS
directory as a booting kernel makes them) and ask whether the flash boots the old
images, the new ones, or neither.  Each FIS directory rewrite is cut inside
as well (`power-cut N keep=BYTES`: the directory's block erased and only its
first BYTES programmed again), a few byte counts each.  Run on the four
patches of the flash-only appliance (PATCHES in sim/reliability.py) and on
patch 5, the eMMC model's, which carries vendor (EMMC_PATCH).  Run as root:

    bench/power_cut_sweep.py [--build DIR] [--patch P]... [--step K] [--svg PREFIX]

Time is the simulator's modelled device time (a real NOR chip's typical
erase, program and read figures).  The window is the time of the operations
at whose cut points the flash boots neither image: an operation lies between
two cut points (the cut after the operation before it, which interrupts it,
and the cut after it), and a power loss while it runs leaves something
between the two, so it counts when either boots neither, and a directory
rewrite also when a cut inside it boots neither; a read changes
nothing and counts when the cut point it runs at boots neither.  The whole
flash time is the time of every operation and read of the update.  Every operation
inside the window should be an erase, program or read of a block that a new
image occupies (vendor included), or a FIS directory rewrite; any other is
listed.

With --rollback, the sweep runs over a rollback instead: patch 1 with every
write of the ramdisk's partition failing (the kernel is written and has its
new entry by then), cut at every operation of the rollback that follows
and inside its directory rewrites; reported are the share of those cut
points after which the flash boots, and the rollback's window (seconds, and
its first and last operation counted from the rollback's first) against its
whole flash time.

For each patch: one line per cut point, a summary, and an SVG strip over
device time (PREFIX-P.svg), and beside them the window (seconds, and the
first and last operation inside it) and flash time that quor-plan computes
from the update's flash program on a dump of the flash before the update.  Exit status 1
when an operation inside a window breaks that rule, or when quor-plan's
figures differ from the sweep's by more than the model's rounding.
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import (EMMC_PATCH, PATCHES, ROLLBACK_FAULTS, Recording, planned, record,  # noqa: E402
                         rollback_start, run_cut)

COLOURS = {"old": "#4a78b5", "new": "#3a9b4b", "NEITHER": "#c8372d"}
WRITTEN_IMAGES = {"mtd0": "RedBoot", "mtd1": "zImage", "mtd2": "rd.gz", "mtd3": "vendor"}

# The sweep's patches: name, images, and whether the appliance is the eMMC model.
SWEEP_PATCHES = {**{n: (name, images, False) for n, (name, images) in PATCHES.items()},
                 5: (*EMMC_PATCH, True)}


def torn_keeps(erasesize: int) -> tuple[int, ...]:
    """The bytes a torn directory rewrite gets back: one entry, four, half the block."""
    return (256, 1024, erasesize // 2)


def torn_rewrites(rec: Recording, ops, numbers, cut) -> set[int]:
    """The directory rewrites among operations `numbers` that a cut inside
    leaves booting neither image set; `cut(n, keep)` runs one cut."""
    torn = set()
    for op in ops:
        if op.kind != "fis-update" or op.number not in numbers:
            continue
        for keep in torn_keeps(rec.erasesize):
            outcome = cut(op.cut_point, keep)
            print(f"{op.cut_point:>9}  {'inside ' + op.kind + ' keep=' + str(keep):<34} {'':>8} {outcome.status:>4}  "
                  f"{outcome.progress:<10} {outcome.boots}", flush=True)
            if outcome.boots == "NEITHER":
                torn.add(op.number)
    return torn


def new_image_blocks(rec: Recording) -> list[tuple[int, int]]:
    """Chip ranges of the erase blocks that a written image occupies at the end."""
    written = {line.file for line in rec.journal if line.kind == "write"}
    es = rec.erasesize
    spans = []
    for entry in rec.fis:
        if any(entry["name"].lower() == WRITTEN_IMAGES.get(f, "").lower() for f in written):
            blocks = -(-entry["data_length"] // es)
            spans.append((entry["flash_base"], entry["flash_base"] + blocks * es))
    return spans


def outside_rule(line, spans) -> bool:
    if line.kind == "fis-update":
        return False
    if line.kind not in ("erase", "write", "read"):
        return True
    end = line.address + line.length
    return not any(start <= line.address and end <= stop for start, stop in spans)


def svg_strip(title: str, segments: list[tuple[float, float, str]], total_s: float) -> str:
    width, height, top = 900, 86, 22
    scale = width / max(total_s, 1e-9)
    rects = []
    for start, length, boots in segments:
        rects.append(f'<rect x="{start * scale:.2f}" y="{top}" width="{max(length * scale, 0.5):.2f}" height="30" '
                     f'fill="{COLOURS[boots]}"><title>{start:.3f} s + {length:.3f} s: {boots}</title></rect>')
    step = next(s for s in (0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500) if total_s / s <= 10)
    ticks = []
    t = 0.0
    while t <= total_s + 1e-9:
        x = t * scale
        ticks.append(f'<line x1="{x:.1f}" y1="{top + 30}" x2="{x:.1f}" y2="{top + 35}" stroke="black"/>'
                     f'<text x="{x:.1f}" y="{top + 47}" text-anchor="middle">{t:g} s</text>')
        t += step
    legend = " ".join(f'<tspan fill="{c}">&#9632; {label}</tspan>' for label, c in COLOURS.items())
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width + 20}" height="{height}" '
            f'font-family="sans-serif" font-size="12">\n<text x="0" y="14">{title}</text>\n<g transform="translate(10,0)">\n'
            + "\n".join(rects) + "\n" + "\n".join(ticks) +
            f'\n</g>\n<text x="0" y="{height - 4}">{legend}</text>\n</svg>\n')


def sweep(number: int, build: str | None, step: int, svg_prefix: str) -> dict:
    name, images, emmc = SWEEP_PATCHES[number]
    rec = record(build, images, emmc=emmc)
    ops = rec.operations()
    time_at = [0] * (rec.total + 1)  # ns the chip spends in the state of each cut point
    for line in rec.journal:
        time_at[min(max(line.cut_point, 0), rec.total)] += line.ns
    whole = sum(time_at) / 1e9
    print(f"\npatch {number}: {name}")
    print(f"a whole update makes {rec.total} flash operations and {whole:.3f} s of flash time")
    print(f"{'cut after':>9}  {'operation cut':<34} {'time s':>8} {'exit':>4}  {'progress':<10} boots")
    boots_at = {}
    for n in range(0, rec.total + 1, step):
        outcome = run_cut(n, build, images, emmc=emmc)
        boots_at[n] = outcome.boots
        cut = (f"{ops[n].kind} {ops[n].file} 0x{ops[n].address:08X}+{ops[n].length}" if n < len(ops)
               else "(none: after the last)")
        print(f"{n:>9}  {cut:<34} {time_at[n] / 1e9:>8.3f} {outcome.status:>4}  {outcome.progress:<10} "
              f"{outcome.boots}", flush=True)
    torn = torn_rewrites(rec, ops, range(1, rec.total + 1),
                         lambda n, keep: run_cut(n, build, images, keep=keep, emmc=emmc))
    # With --step, a cut point not run takes the outcome of the one run before it.
    last = "old"
    for n in range(rec.total + 1):
        last = boots_at.get(n, last)
        boots_at[n] = last

    def state(line) -> str:
        """NEITHER when a power loss during `line` can leave neither image, else
        what the cut point it starts at boots."""
        before = boots_at[min(max(line.cut_point, 0), rec.total)]
        after = boots_at[min(line.number, rec.total)] if line.kind != "read" else before
        inside = line.kind != "read" and line.number in torn
        return "NEITHER" if inside or "NEITHER" in (before, after) else before

    window = sum(line.ns for line in rec.journal if state(line) == "NEITHER") / 1e9
    ran = list(range(0, rec.total + 1, step))
    bootable = sum(1 for n in ran if boots_at[n] != "NEITHER")
    spans = new_image_blocks(rec)
    stray = [line for line in rec.journal if state(line) == "NEITHER" and outside_rule(line, spans)]
    print(f"bootable after {bootable} of {len(ran)} cut points ({100 * bootable / len(ran):.0f} %); "
          f"window {window:.3f} s of {whole:.3f} s of flash time")
    predicted = planned(build, images, emmc=emmc)["time"]
    plan_window, plan_whole = predicted["window_ns"] / 1e9, predicted["whole_ns"] / 1e9
    # Reads round to whole read units per request; a microsecond is far above that.
    inside = [line.number for line in rec.operations() if state(line) == "NEITHER"]
    measured_ops = [inside[0], inside[-1]] if inside else [0, 0]
    agrees = (abs(plan_window - window) <= 1e-6 and abs(plan_whole - whole) <= 1e-6
              and predicted["window_ops"] == measured_ops)
    print(f"window operations: measured {measured_ops[0]} to {measured_ops[1]}, "
          f"quor-plan {predicted['window_ops'][0]} to {predicted['window_ops'][1]}")
    print(f"quor-plan predicts window {plan_window:.3f} s of {plan_whole:.3f} s: "
          f"{'agrees' if agrees else 'DIFFERS'}" + (" (with --step, the sweep's window is approximate)"
                                                    if step > 1 else ""))
    for line in stray:
        print(f"  inside the window but no erase, program or read of a new image's block: "
              f"{line.number} {line.kind} {line.file} 0x{line.address:08X} {line.length}")
    segments = []
    at = 0.0
    for line in rec.journal:
        length, boots = line.ns / 1e9, state(line)
        if segments and segments[-1][2] == boots:
            segments[-1] = (segments[-1][0], segments[-1][1] + length, boots)
        elif length > 0:
            segments.append((at, length, boots))
        at += length
    path = f"{svg_prefix}-{number}.svg"
    title = (f"Patch {number}: what the flash boots after a power cut, over {whole:.1f} s of device time "
             f"(window {window:.1f} s)")
    Path(path).write_text(svg_strip(title, segments, whole))
    print(f"strip written to {path}")
    return {"patch": number, "ops": rec.total, "cuts": len(ran), "bootable": bootable, "window": window,
            "whole": whole, "stray": len(stray), "plan_window": plan_window, "plan_whole": plan_whole,
            "window_ops": measured_ops, "plan_window_ops": predicted["window_ops"],
            "agrees": agrees or step > 1,
            "erase_or_program": sum(1 for op in ops if op.kind in ("erase", "write"))}


def rollback_sweep(build: str | None, step: int) -> dict:
    name, images = PATCHES[1]
    rec = record(build, images, ROLLBACK_FAULTS, status=20)
    start = rollback_start(rec)
    ops = rec.operations()
    first = start - 1  # the cut after the update's last operation, before the rollback's first
    lines = [line for line in rec.journal if line.number >= (first if line.kind == "read" else start)]
    print(f"\nrollback of patch {name}, every write of rd.gz failing: operations {start} .. {rec.total}")
    print(f"{'cut after':>9}  {'operation cut':<34} {'':>8} {'exit':>4}  {'progress':<10} boots")
    boots_at = {}
    for n in range(first, rec.total + 1, step):
        outcome = run_cut(n, build, images, ROLLBACK_FAULTS)
        boots_at[n] = outcome.boots
        cut = (f"{ops[n].kind} {ops[n].file} 0x{ops[n].address:08X}+{ops[n].length}" if n < len(ops)
               else "(none: after the last)")
        print(f"{n:>9}  {cut:<34} {'':>8} {outcome.status:>4}  {outcome.progress:<10} {outcome.boots}", flush=True)
    torn = torn_rewrites(rec, ops, range(start, rec.total + 1),
                         lambda n, keep: run_cut(n, build, images, ROLLBACK_FAULTS, keep=keep))
    last = boots_at[first]
    for n in range(first, rec.total + 1):
        last = boots_at.get(n, last)
        boots_at[n] = last

    def state(line) -> str:
        before = boots_at[min(max(line.cut_point, first), rec.total)]
        after = boots_at[min(line.number, rec.total)] if line.kind != "read" else before
        inside = line.kind != "read" and line.number in torn
        return "NEITHER" if inside or "NEITHER" in (before, after) else before

    whole = sum(line.ns for line in lines) / 1e9
    window = sum(line.ns for line in lines if state(line) == "NEITHER") / 1e9
    ran = list(range(first, rec.total + 1, step))
    bootable = sum(1 for n in ran if boots_at[n] != "NEITHER")
    erases = sum(1 for op in ops[start - 1:] if op.kind == "erase")
    # Numbered from the rollback's first operation, as quor-plan numbers its.
    inside = [line.number - first for line in lines if line.kind != "read" and state(line) == "NEITHER"]
    window_ops = [inside[0], inside[-1]] if inside else [0, 0]
    print(f"rollback: {rec.total - first} operations ({erases} erases); bootable after {bootable} of {len(ran)} "
          f"cut points ({100 * bootable / len(ran):.0f} %); window {window:.3f} s of {whole:.3f} s of flash time, "
          f"its operations {window_ops[0]} to {window_ops[1]}" + (" (with --step, approximate)" if step > 1 else ""))
    return {"ops": rec.total - first, "erases": erases, "cuts": len(ran), "bootable": bootable, "window": window,
            "whole": whole, "window_ops": window_ops}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    parser.add_argument("--patch", type=int, action="append", choices=sorted(SWEEP_PATCHES),
                        help="run this patch only (repeatable; default: all five)")
    parser.add_argument("--step", type=int, default=1, help="cut at every K-th operation only")
    parser.add_argument("--svg", default="power-cut-sweep", help="prefix of the strips (PREFIX-P.svg)")
    parser.add_argument("--rollback", action="store_true", help="sweep the rollback of a failing write instead")
    args = parser.parse_args()
    if args.rollback:
        r = rollback_sweep(args.build, args.step)
        print(f"\n{'operations':>10} {'erases':>6} {'bootable cut points':>20} {'window s':>9} {'window ops':>10} "
              f"{'flash time s':>12}")
        print(f"{r['ops']:>10} {r['erases']:>6} {str(r['bootable']) + ' of ' + str(r['cuts']):>20} "
              f"{r['window']:>9.3f} {'%d-%d' % tuple(r['window_ops']):>10} {r['whole']:>12.3f}")
        return 0
    results = [sweep(number, args.build, args.step, args.svg) for number in (args.patch or sorted(SWEEP_PATCHES))]
    print(f"\n{'patch':>5} {'operations':>10} {'erase+program':>13} {'bootable cut points':>20} "
          f"{'window s':>9} {'window ops':>10} {'flash time s':>12} {'quor-plan window s':>18} "
          f"{'quor-plan ops':>13} {'quor-plan time s':>16}")
    for r in results:
        print(f"{r['patch']:>5} {r['ops']:>10} {r['erase_or_program']:>13} "
              f"{str(r['bootable']) + ' of ' + str(r['cuts']):>20} {r['window']:>9.3f} "
              f"{'%d-%d' % tuple(r['window_ops']):>10} {r['whole']:>12.3f} {r['plan_window']:>18.3f} "
              f"{'%d-%d' % tuple(r['plan_window_ops']):>13} {r['plan_whole']:>16.3f}")
    return 1 if any(r["stray"] or not r["agrees"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
