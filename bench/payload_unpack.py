#!/usr/bin/python3
"""Unpacking the root-file-system payload through the staging (PayloadStage
with -x: the xz child, the once-a-second progress polling, the checksum line
through cksum and the sample) against `xz -cd SOURCE > TARGET` alone, on the
same ext4 volume of the simulated appliance, same source, same target.
Prints the median wall-clock time of several runs of each and their ratio
(staging / plain xz), and the same for the CPU time of the children (user
plus system), which a busy shared machine disturbs less.

The payload is a tar of real files (shared libraries from the host's
/usr/lib, so it compresses like a root file system), at least --size-mib MiB,
compressed once with xz -6. Both sides run inside one simulated appliance,
alternating, with a sync between runs that is not timed.

Use a build without sanitizers (targets staging_driver, quor_cksum,
quor-mkpatch):

    cmake -S . -B build-release -DQUOR_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target staging_driver quor_cksum quor-mkpatch
    bench/payload_unpack.py --build build-release [--runs N] [--size-mib M]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
import quorsim  # noqa: E402

MIB = 1024 * 1024
VOLUME = "/volume1"
PATCH = VOLUME + "/upd@te"
SOURCES = ("/usr/lib/x86_64-linux-gnu", "/usr/lib")

# Runs inside the appliance: alternates the two sides and prints the times.
INSIDE = r"""
import json, resource, subprocess, sys, time
driver, patch, source, target, runs = sys.argv[1:6]
plain_cmd = ["/bin/sh", "-c", 'exec /usr/bin/xz -cd "$0" > "$1"', source, target]
def staging():
    out = subprocess.run([driver, "-x", "stage", patch], capture_output=True, text=True).stdout
    if "result 0" not in out:
        sys.exit("staging failed: " + out)
def plain():
    subprocess.run(plain_cmd, check=True)
def cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
def timed(fn):
    subprocess.run(["/bin/sync"], check=True)
    cpu0, start = cpu(), time.perf_counter()
    fn()
    return time.perf_counter() - start, cpu() - cpu0
timed(plain); timed(staging)  # warm-up: the source in the page cache
times = {"staging": [], "plain": []}
for _ in range(int(runs)):
    times["plain"].append(timed(plain))
    times["staging"].append(timed(staging))
print(json.dumps(times))
"""


def make_tar(path, size):
    """A tar of real files, at least `size` bytes."""
    written = 0
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as tar:
        for root in SOURCES:
            for folder, dirs, files in os.walk(root):
                dirs.sort()
                for name in sorted(files):
                    full = os.path.join(folder, name)
                    if os.path.islink(full) or not os.path.isfile(full):
                        continue
                    tar.add(full, recursive=False)
                    written += os.path.getsize(full) + 512
                    if written >= size:
                        return
    if written < size:
        sys.exit(f"only {written // MIB} MiB of files found under {', '.join(SOURCES)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size-mib", type=int, default=224)
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()
    build = Path(args.build).resolve()
    driver = build / "tests" / "bin" / "staging_driver"
    if not driver.exists():
        sys.exit(f"no {driver}: build the target staging_driver")

    with tempfile.TemporaryDirectory(prefix="bench-unpack-") as folder:
        tar = Path(folder) / "payload.tar"
        make_tar(tar, args.size_mib * MIB)
        subprocess.run(["/usr/bin/xz", "-6", "-T2", "-k", str(tar)], check=True)
        payload = Path(folder) / "payload.tar.xz"
        tar_size = tar.stat().st_size
        xz_size = payload.stat().st_size
        tar.unlink()
        unpacked_kib = tar_size // 1024
        description = {
            "version": {"unique": "quor_bench", "majorversion": 7, "minorversion": 1, "buildphase": "GM",
                        "buildnumber": 1, "extractsize": unpacked_kib, "packageextractsize": 0,
                        "indexdbextractsize": 0, "quorhdpackimgextractsize": 0},
            "payload": {"name": "hda1.tgz", "source": str(payload)},
        }
        volume_size = 2 * (tar_size + xz_size) + 256 * MIB
        fixture = {"volumes": [{"mount": VOLUME, "fs": "ext4", "size": str(volume_size)}],
                   "patch_tree": {PATCH: description}}
        with quorsim.Sim(fixture, build) as sim:
            result = sim.run(["/usr/bin/python3", "-c", INSIDE, str(driver), PATCH, PATCH + "/hda1.tgz",
                              VOLUME + "/QuorUpgrade.tar", str(args.runs)], timeout=3600)
            if result.status != 0:
                sys.exit(f"benchmark failed: {result.stderr.strip()}")
            times = json.loads(result.stdout)
            line = sim.read(VOLUME + "/checksum.quor").strip()

    print(f"payload: {tar_size / MIB:.0f} MiB tar, {xz_size / MIB:.0f} MiB as xz -6; {args.runs} runs each")
    for index, label in ((0, "wall"), (1, "cpu")):
        staging = statistics.median(t[index] for t in times["staging"])
        plain = statistics.median(t[index] for t in times["plain"])
        print(f"{label} xz -cd:   " + " ".join(f"{t[index]:.3f}" for t in times["plain"]))
        print(f"{label} staging: " + " ".join(f"{t[index]:.3f}" for t in times["staging"]))
        print(f"{label} median: staging {staging:.3f} s, xz -cd {plain:.3f} s, ratio {staging / plain:.3f}")
    print(f"checksum line: {line}")


if __name__ == "__main__":
    main()
