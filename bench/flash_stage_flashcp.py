#!/usr/bin/python3
"""The updater's flash stage against flashcp, on the same simulated chip in
one simulated appliance: both erase, write and read back a 4 MiB image into
the same 4 MiB partition. Runs alternate, timed from inside the appliance,
and the two write different images, so that each run finds the other's
bytes there and rewrites every block (the updater leaves a partition that
already holds its image alone):
  - flashcp: `flashcp IMAGE /dev/mtd1`, the whole process;
  - the stage: UPDTDoPatch (resize, unlock, erase, write, verify, FIS entry,
    progress file) as the test driver times it around the call;
  - the driver: the whole driver process (start, FIS directory, plan, stage).
The figure is the ratio of the medians, stage / flashcp (target: at most
1.05); the driver's ratio is printed too.

    bench/flash_stage_flashcp.py [--runs N] [--build DIR]

Use a Release build (sanitizers slow our side only):
    cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release
    cmake --build build-rel --target flash_driver quor-flashsim quor_cksum updater
"""

import argparse
import json
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
import quorsim  # noqa: E402

MIB = 1024 * 1024
IMAGE_SIZE = 4 * MIB
DESCRIPTION = """\
chip size=8M erasesize=64K
part mtd0 name=RedBoot offset=0 size=256K
part mtd1 name=zImage offset=256K size=4M
part mtd2 name=rd.gz offset=4352K size=3648K
part mtd3 name=vendor offset=8000K size=64K
part mtd4 name="RedBoot config" offset=8064K size=64K
part mtd5 name="FIS directory" offset=8128K size=64K
"""
FLASHCP = "/usr/sbin/flashcp"

# Runs inside the appliance: alternates the two commands and prints the times.
TIMER = r"""
import json, subprocess, sys, time
runs, ours, theirs = int(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])
times = {"updater": [], "flashcp": [], "stage": []}
for _ in range(runs):
    for name, argv in (("updater", ours), ("flashcp", theirs)):
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        times[name].append(time.perf_counter() - start)
        if done.returncode != 0 or (name == "updater" and b"patch result=0" not in done.stdout):
            sys.exit(f"{name} failed: {done.stdout.decode(errors='replace')}")
        for line in done.stdout.decode().splitlines():
            if line.startswith("timed patch us="):
                times["stage"].append(int(line.split("=")[1]) / 1e6)
print(json.dumps(times))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build-rel")))
    args = parser.parse_args()
    build = Path(args.build).resolve()
    driver = build / "tests" / "bin" / "flash_driver"
    if not driver.exists():
        sys.exit(f"{driver} is not built")

    image = os.urandom(IMAGE_SIZE)
    other = os.urandom(IMAGE_SIZE)
    fixture = {
        "flash": {"description": DESCRIPTION},
        "trees": {"/patch": None, "/images": None},
        "files": {"/patch/zImage": image, "/images/other": other},
    }
    ours = [str(driver), "patchdir", "/patch", "read", "plan", "timed", "patch"]
    theirs = [FLASHCP, "/images/other", "/dev/mtd1"]
    with quorsim.Sim(fixture, build) as sim:
        done = sim.run(["/usr/bin/python3", "-c", TIMER, str(args.runs), json.dumps(ours), json.dumps(theirs)],
                       timeout=3600)
        if done.status != 0:
            sys.exit(done.stderr or done.stdout)
        times = json.loads(done.stdout)
        if os.environ.get("BENCH_RAW"):  # every run, in ms
            print(json.dumps({k: [round(t * 1000, 1) for t in v] for k, v in times.items()}))
        data = (sim.flash.state / "chip.img").read_bytes()
        # flashcp runs last.
        if data[256 * 1024:256 * 1024 + IMAGE_SIZE] != other:
            sys.exit("the chip does not hold the image afterwards")

    process = statistics.median(times["updater"])
    stage = statistics.median(times["stage"])
    flashcp = statistics.median(times["flashcp"])
    print(f"image: {IMAGE_SIZE // MIB} MiB into a {IMAGE_SIZE // MIB} MiB partition, runs: {args.runs}")
    print(f"flashcp (whole process):          {flashcp * 1000:8.1f} ms")
    print(f"UPDTDoPatch (the stage):          {stage * 1000:8.1f} ms")
    print(f"driver (start, FIS, plan, stage): {process * 1000:8.1f} ms")
    print(f"ratio, stage / flashcp:   {stage / flashcp:.3f}")
    print(f"ratio, process / flashcp: {process / flashcp:.3f}")


if __name__ == "__main__":
    main()
