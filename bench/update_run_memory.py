#!/usr/bin/python3
"""Peak resident memory of the updater process itself (its children, cp, xz,
cksum and the like, excluded) over a whole update on the simulated appliance,
and the run's time split by stage (the progress letters A, P, C, R), for
three appliances: the default one, its kernel grown to 2.6 MB (the partition
holds 2.5 MiB), and a 32 MiB chip whose kernel partition of 16 MiB takes an
image that nearly fills it. The peak must not grow with the images.

The updater is built without sanitizers (build-release/), as it ships;
--build takes an existing build instead. Its VmHWM is read from /proc while
it runs; it only grows, so the last reading before the process ends is its
peak. Run as root:

    bench/update_run_memory.py [--runs N] [--emmc] [--case NAME] [--build DIR]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
import quorsim  # noqa: E402
from appliance import BIG_KERNEL_FLASH_DESCRIPTION, NEW_IMAGES, PATCH_DIR, appliance  # noqa: E402

TARGET_KIB = 4096

# Runs inside the simulated appliance: starts the updater, samples its VmHWM
# and the progress record, prints one JSON object.
WATCHER = r"""
import json, subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:])
status_path = f"/proc/{child.pid}/status"
peak = 0
stages = {}
while True:
    try:
        with open(status_path) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    try:
        with open("/tmp/update.progress") as f:
            letter = f.read(1)
        if letter and letter not in stages:
            stages[letter] = time.monotonic() - start
    except OSError:
        pass
    if child.poll() is not None:
        break
    time.sleep(0.001)
print(json.dumps({"status": child.returncode, "peak_kib": peak, "stages": stages,
                  "total": time.monotonic() - start}))
"""


def release_build() -> Path:
    build = REPO / "build-release"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUOR_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j2"], check=True, stdout=subprocess.DEVNULL)
    return build


def kernel(size: int) -> bytes:
    line = b"kernel 6.2-7400\n"
    return (line * (size // len(line) + 1))[:size]


# name: the appliance's arguments besides emmc.
CASES = {
    "default": {},
    "kernel-2.6MB": {"images": {**NEW_IMAGES, "zImage": kernel(2_600_000)}},
    "partition-16MiB": {"images": {**NEW_IMAGES, "zImage": kernel(16 * 1024 * 1024 - 1000)},
                        "flash_description": BIG_KERNEL_FLASH_DESCRIPTION,
                        "volume": {"size": "160M"}},
}


def fixture(case: str, emmc: bool) -> dict:
    args = dict(CASES[case])
    images = args.pop("images", None)
    if images is not None and not emmc:
        images = {name: data for name, data in images.items() if name != "vendor"}
    return appliance(emmc=emmc, images=images, **args)


def one_run(build: Path, case: str, emmc: bool) -> dict:
    with quorsim.Sim(fixture(case, emmc), build) as sim:
        result = sim.run(["/usr/bin/python3", "-c", WATCHER, PATCH_DIR + "/updater"])
        if result.status != 0:
            raise SystemExit(f"watcher failed: {result.stderr}")
        report = json.loads(result.stdout)
        if report["status"] != 0:
            raise SystemExit(f"the update failed with {report['status']}: {sim.syslog()[-5:]}")
        return report


def stage_times(report: dict) -> dict[str, float]:
    marks = sorted(report["stages"].items(), key=lambda item: item[1])
    ends = [t for _, t in marks[1:]] + [report["total"]]
    return {letter: end - begin for (letter, begin), end in zip(marks, ends)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--emmc", action="store_true", help="an eMMC model (boot partition too)")
    parser.add_argument("--case", choices=sorted(CASES), action="append", help="only this appliance (repeatable)")
    parser.add_argument("--build", help="an existing build without sanitizers instead of build-release/")
    args = parser.parse_args()
    build = Path(args.build).resolve() if args.build else release_build()
    worst = 0
    for case in args.case or list(CASES):
        reports = [one_run(build, case, args.emmc) for _ in range(args.runs)]
        peak = max(r["peak_kib"] for r in reports)
        worst = max(worst, peak)
        print(f"{case}: updater peak resident memory: {peak} KiB (target at most {TARGET_KIB} KiB) "
              f"over {args.runs} runs")
        print(f"  whole run: median {statistics.median(r['total'] for r in reports):.2f} s")
        splits = [stage_times(r) for r in reports]
        for letter in sorted({letter for split in splits for letter in split}, key="APCRS".index):
            values = [split[letter] for split in splits if letter in split]
            print(f"    stage {letter}: median {statistics.median(values):.3f} s")
    return 0 if worst <= TARGET_KIB else 1


if __name__ == "__main__":
    sys.exit(main())
