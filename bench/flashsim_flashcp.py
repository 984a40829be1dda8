#!/usr/bin/python3
"""Sequential erase, write and verify of a 4 MiB image through the flash
simulator with flashcp, against the same work done by dd and cmp on a tmpfs
file. Prints both times (median of several runs) and their ratio; the ratio
is the baseline the updater's flash stage is compared with.

    bench/flashsim_flashcp.py [--runs N] [--build DIR]
"""

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
from flashsim import FlashChip  # noqa: E402

MIB = 1024 * 1024
IMAGE_SIZE = 4 * MIB
DESCRIPTION = """\
chip size=8M erasesize=64K
part mtd0 name=RedBoot offset=0 size=256K
part mtd1 name=zImage offset=256K size=6M
part mtd2 name=rd.gz offset=6400K size=1600K
part mtd3 name="FIS directory" offset=8128K size=64K
"""
# flashcp writes and reads in 10 KiB pieces with O_SYNC; the baseline does too.
PIECE = "10k"


def timed(argv_list):
    start = time.perf_counter()
    for argv in argv_list:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


@contextlib.contextmanager
def private_tmpfs():
    """A tmpfs of our own (the baseline must not wait for a disk), unmounted afterwards."""
    folder = tempfile.mkdtemp(prefix="bench-flashcp-")
    subprocess.run(["/bin/mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder], check=True)
    try:
        yield folder
    finally:
        subprocess.run(["/bin/umount", folder], check=False)
        os.rmdir(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()

    with private_tmpfs() as shm:
        image = Path(shm) / "image"
        image.write_bytes(os.urandom(IMAGE_SIZE))
        blank = Path(shm) / "blank"
        blank.write_bytes(b"\xff" * IMAGE_SIZE)
        target = Path(shm) / "target"
        target.write_bytes(b"\xff" * 6 * MIB)
        baseline = [
            timed([
                ["dd", f"if={blank}", f"of={target}", "bs=64k", "conv=notrunc"],
                ["dd", f"if={image}", f"of={target}", f"bs={PIECE}", "conv=notrunc", "oflag=sync"],
                ["cmp", "-n", str(IMAGE_SIZE), str(image), str(target)],
            ])
            for _ in range(args.runs)
        ]

        chip = FlashChip(Path(args.build) / "bin" / "quor-flashsim")
        try:
            chip.create(DESCRIPTION)
            chip.serve()
            simulated = [timed([["flashcp", str(image), str(chip.device(1))]]) for _ in range(args.runs)]
        finally:
            chip.close()

    base = statistics.median(baseline)
    sim = statistics.median(simulated)
    print(f"image: {IMAGE_SIZE // MIB} MiB, runs: {args.runs}")
    print(f"dd + cmp on tmpfs:        {base * 1000:8.1f} ms")
    print(f"flashcp via quor-flashsim: {sim * 1000:8.1f} ms")
    print(f"ratio: {sim / base:.2f}")


if __name__ == "__main__":
    main()
