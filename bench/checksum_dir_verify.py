#!/usr/bin/python3
"""Verification of a patch-sized directory against its checksum.quor
(QUORChecksumDirVerify, reached through `updater -a /` over /.quor/patch in
the simulated appliance) against GNU cksum over the same files on the host.
Prints the median time of several runs of each and their ratio (ours / GNU).

The verifier starts cksum once per listed file (the tool interface runs it
on one file at a time) and samples each file, and `updater -a` adds its
start-up (log lines); GNU cksum reads all files in one process. So the ratio
grows with the number of files by the cost of a process start. The start of
the simulated appliance itself is measured with /bin/true and taken off.

Use a build without sanitizers (targets updater, quor_cksum, quor-mkpatch):

    bench/checksum_dir_verify.py --build build-release [--runs N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
import quorsim  # noqa: E402

MIB = 1024 * 1024
PATCH = "/.quor/patch"
# Roughly the files of a patch: boot images, the payload and its companions.
FILES = {"zImage": 5 * MIB, "rd.bin": 12 * MIB, "vendor": 1 * MIB, "hda1.tgz": 240 * MIB,
         "indexdb.txz": 20 * MIB, "quorhdpack_img.txz": 8 * MIB, "updater": 2 * MIB}


def median(fn, runs):
    fn()  # warm-up: the files in the page cache
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build")))
    args = parser.parse_args()
    build = Path(args.build).resolve()

    description = {
        "version": {"unique": "quor_bench", "majorversion": 7, "minorversion": 1, "buildnumber": 1},
        "images": [{"name": n, "content": os.urandom(FILES[n])} for n in ("zImage", "rd.bin", "vendor")],
        "payload": {"name": "hda1.tgz", "content": os.urandom(FILES["hda1.tgz"])},
        "companions": [{"name": n, "content": os.urandom(FILES[n])} for n in ("indexdb.txz", "quorhdpack_img.txz")],
        "files": [{"name": "updater", "content": os.urandom(FILES["updater"])}],
    }
    with quorsim.Sim({"patch_tree": {PATCH: description}}, build) as sim:
        folder = sim.host_path(PATCH)
        names = [line.split()[2] for line in (folder / "checksum.quor").read_text().splitlines()
                 if not line.startswith("#")]
        total = sum((folder / n).stat().st_size for n in names)

        def verify():
            result = sim.run(["updater", "-a", "/"])
            if result.status != 0:
                sys.exit(f"verification failed: {sim.syslog()[-2:]}")

        def start_only():
            sim.run(["/bin/true"])

        def gnu():
            subprocess.run(["/usr/bin/cksum", *names], cwd=folder, check=True, stdout=subprocess.DEVNULL)

        t_sim = median(start_only, args.runs)
        t_ours = median(verify, args.runs) - t_sim
        t_gnu = median(gnu, args.runs)
        print(f"{len(names)} files, {total / MIB:.0f} MiB: verify {t_ours * 1000:7.1f} ms "
              f"(simulation start {t_sim * 1000:.1f} ms taken off), GNU cksum {t_gnu * 1000:7.1f} ms, "
              f"ratio {t_ours / t_gnu:.2f}")


if __name__ == "__main__":
    main()
