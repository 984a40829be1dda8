#!/usr/bin/python3
"""The power-cut sweep: for N = 1 .. the number of flash operations of a whole
update, cut the power after N operations (the simulator's `power-cut N`),
"reboot" (serve the same chip again without faults, its partitions made from
the FIS directory as a booting kernel makes them) and ask whether the
flash boots the old images, the new ones, or neither.  Prints one line per
cut point with the operation that was cut, a summary, and writes an SVG strip
over the operation sequence.  Run as root:

    bench/power_cut_sweep.py [--build DIR] [--step K] [--svg FILE]
"""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sim"))
from reliability import count_operations, run_cut  # noqa: E402

COLOURS = {"old": "#4a78b5", "new": "#3a9b4b", "NEITHER": "#c8372d"}


def svg_strip(points: list[tuple[int, str, str]], total: int) -> str:
    width, height, top = 900, 70, 20
    scale = width / max(total, 1)
    rects = []
    for n, _, boots in points:
        rects.append(f'<rect x="{(n - 1) * scale:.2f}" y="{top}" width="{max(scale, 1):.2f}" height="30" '
                     f'fill="{COLOURS[boots]}"><title>cut after {n}: {boots}</title></rect>')
    legend = " ".join(f'<tspan fill="{c}">&#9632; {label}</tspan>' for label, c in COLOURS.items())
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
            f'font-size="12">\n<text x="0" y="14">What the flash boots after a power cut at each of the {total} '
            f'operations of an update</text>\n' + "\n".join(rects) +
            f'\n<text x="0" y="{height - 4}">{legend}</text>\n</svg>\n')


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    parser.add_argument("--step", type=int, default=1, help="cut at every K-th operation only")
    parser.add_argument("--svg", default="power-cut-sweep.svg", help="where to write the strip")
    args = parser.parse_args()

    total, journal = count_operations(args.build)
    print(f"a whole update makes {total} flash operations")
    print(f"{'cut after':>9}  {'operation cut':<24} {'exit':>4}  {'progress':<10} boots")
    points = []
    for n in range(1, total + 1, args.step):
        outcome = run_cut(n, args.build)
        cut = journal[n].split(" ", 1)[1] if n < len(journal) else "(none: after the last)"
        points.append((n, cut, outcome.boots))
        print(f"{n:>9}  {cut:<24} {outcome.status:>4}  {outcome.progress:<10} {outcome.boots}", flush=True)
    bootable = sum(1 for _, _, boots in points if boots != "NEITHER")
    print(f"\nbootable after {bootable} of {len(points)} cut points ({100 * bootable / len(points):.0f} %): "
          f"old {sum(b == 'old' for *_, b in points)}, new {sum(b == 'new' for *_, b in points)}, "
          f"neither {len(points) - bootable}")
    Path(args.svg).write_text(svg_strip(points, total))
    print(f"strip written to {args.svg}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
