#!/usr/bin/python3
"""The armel build as it ships (Release, static updater and cksum), timed in
the qemu-system-arm guest on one emulated core (-smp 1) against Debian's
armel tools doing the same work. One boot times the three pairs, each pair
alternately (ours, theirs, theirs, ours, ...; on the flash ours, theirs, ours,
...) after one warm-up run of each:

  - cksum: our cksum against GNU cksum (coreutils) on a 64 MiB file of
    random bytes in the guest's page cache (its root is in RAM);
  - quor-verify: a signed patch of 64 MiB (one large image and two small
    files) verified whole, against sha256sum over the same files;
  - flash stage: UPDTDoPatch of flash_driver (resize, unlock, erase, write,
    verify, FIS entry, progress file; the time the driver takes around the
    call) against flashcp (mtd-utils), each writing its own 2 MiB image into
    the zImage partition of the guest's pflash through the kernel's CFI
    driver, so that each run finds the other's bytes there.

A row shows each side's median, minimum and maximum wall time and the ratio
of the medians, ours over theirs. Then whole updates of appliance-qemu, one
boot each: the updater under guest_clock (-t: every descendant followed to
its exit), its own CPU time (user and system) against the run's wall time,
split by progress stage, its children's CPU time by program, and the flash
chip's modelled time (quor-plan on the chip before the update; QEMU's flash
takes no time, so the chip's time is added, not measured).

The emulated core runs ARMv5 code on a Cortex-A15 model under TCG: a ratio
on it says which program does less work, not how fast the appliance is.

    bench/guest_speed.py [--armel-build DIR] [--build DIR] [--runs N] [--updates N]

--armel-build is a Release cross build with QUOR_STATIC=ON (default
build-armel-ship/):

    QUOR_STATIC=ON QUOR_CROSS_BUILD_TYPE=Release QUOR_CROSS_BUILD_ONLY=1 \\
      QUOR_CROSS_BUILD_DIR=$PWD/build-armel-ship scripts/cross-test armel

--build is a host build with quor-mkpatch (the patches are made and signed
on the host). Debian's armel coreutils and mtd-utils come through the
package cache of sim/armel_userland.py. Exit status 1 when a ratio exceeds
its target (cksum 1.0, quor-verify 1.1, flash stage 1.0). Run as root.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "sim"))
import armel_userland  # noqa: E402
import qemu  # noqa: E402
from appliance import PATCH_DIR, appliance  # noqa: E402

from verify_throughput import make_patch  # noqa: E402

MIB = 1 << 20
CLOCK_SOURCE = Path(__file__).resolve().parent / "guest_clock.c"
FLASH_IMAGE = 2 * MIB
FLASH_DEVICE = "/dev/mtd1"   # appliance-qemu's zImage partition, 2560 KiB
# Debian's armel programs each pair runs against: (package, path in it).
THEIRS = {"cksum": ("coreutils", "usr/bin/cksum"), "sha256sum": ("coreutils", "usr/bin/sha256sum"),
          "flashcp": ("mtd-utils", "usr/sbin/flashcp")}
TARGETS = {"cksum": 1.0, "quor-verify": 1.1, "flash stage": 1.0}
B = "/bench"


def shipping_build(build: Path) -> None:
    cache = build / "CMakeCache.txt"
    text = cache.read_text() if cache.is_file() else ""
    for line in ("CMAKE_BUILD_TYPE:STRING=Release", "QUOR_STATIC:BOOL=ON", "armel.cmake"):
        if line not in text:
            sys.exit(f"{build} is not the shipping armel build (Release, QUOR_STATIC=ON): see the usage")
    for program in ("bin/updater", "bin/cksum", "bin/quor-verify", "tests/bin/flash_driver"):
        if not (build / program).is_file():
            sys.exit(f"no {build / program}: build it (see the usage)")


def their_programs(folder: Path) -> None:
    """Debian's armel programs, from the package cache, into folder."""
    packages = sorted({package for package, _ in THEIRS.values()})
    debs = dict(zip(packages, armel_userland.fetch_all([(p, None) for p in packages])))
    with tempfile.TemporaryDirectory(prefix="bench-debs-") as unpacked:
        for package in packages:
            armel_userland.unpack(debs[package], Path(unpacked))
        for name, (_, path) in THEIRS.items():
            program = Path(unpacked) / path
            # The guest's userland brings the C library and little more.
            extra = set(armel_userland.needed(program)) - {"libc.so.6", "ld-linux.so.3"}
            if extra:
                sys.exit(f"{path} of Debian's armel package needs {', '.join(sorted(extra))}")
            (folder / name).write_bytes(program.read_bytes())
            (folder / name).chmod(0o755)


def build_clock(target: Path) -> None:
    subprocess.run([f"{armel_userland.TRIPLET}-gcc", "-static", "-O2", "-Wall", "-Wextra", "-Werror",
                    "-o", str(target), str(CLOCK_SOURCE)], check=True)


def bench_tree(root: Path, armel: Path, host: Path) -> dict:
    """/bench of the pairs' boot: the programs, a signed 64 MiB patch, the two
    flash images. Returns the argument vectors of each pair."""
    bench = root / B.lstrip("/")
    (bench / "gnu").mkdir(parents=True)
    their_programs(bench / "gnu")
    build_clock(bench / "guest_clock")
    driver = bench / "flash_driver"
    driver.write_bytes((armel / "tests/bin/flash_driver").read_bytes())
    driver.chmod(0o755)
    old = os.umask(0o022)  # quor-verify refuses a patch that others than root can write
    try:
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(bench / "team.key")], check=True,
                       capture_output=True)
        (bench / "keys").mkdir()
        subprocess.run(["openssl", "pkey", "-in", str(bench / "team.key"), "-pubout", "-out",
                        str(bench / "keys/team.pem")], check=True)
        patch = make_patch(bench, 64, host / "bin/quor-mkpatch")
        (bench / "flash").mkdir()
        (bench / "flash/zImage").write_bytes(os.urandom(FLASH_IMAGE))
        (bench / "theirs.img").write_bytes(os.urandom(FLASH_IMAGE))
    finally:
        os.umask(old)
    inside = f"{B}/{patch.name}"
    files = sorted(f"{inside}/{p.relative_to(patch)}" for p in patch.rglob("*")
                   if p.is_file() and not p.name.startswith("manifest"))
    return {
        "cksum": (["/usr/bin/cksum", f"{inside}/hda1.tgz"], [f"{B}/gnu/cksum", f"{inside}/hda1.tgz"]),
        "quor-verify": (["/usr/bin/quor-verify", "--keys", f"{B}/keys", "--allow-downgrade", "--allow-other-model",
                         inside],
                        [f"{B}/gnu/sha256sum", *files]),
        "flash stage": ([f"{B}/flash_driver", "patchdir", f"{B}/flash", "read", "plan", "timed", "patch"],
                        [f"{B}/gnu/flashcp", f"{B}/theirs.img", FLASH_DEVICE]),
    }


def pairs_script(pairs: dict, runs: int) -> str:
    """The guest's shell script: a warm-up of each side, then the rounds; a
    line "@T PAIR SIDE JSON" for each timed run, "@D ..." for the driver's
    own figure of the stage."""
    lines = ["set -e",
             f"run() {{ pair=$1 side=$2; shift 2; line=$({B}/guest_clock -o /tmp/out -- \"$@\"); "
             "echo \"@T $pair $side $line\"; "
             "if [ \"$side\" = ours ] && grep -q '^timed patch us=' /tmp/out; then "
             "grep -q '^patch result=0' /tmp/out || { cat /tmp/out; exit 1; }; "
             "echo \"@D $pair $(grep '^timed patch us=' /tmp/out)\"; fi; }",
             # The two sums must agree before either is timed.
             f"{shlex.join(pairs['cksum'][0])} >/tmp/a; {shlex.join(pairs['cksum'][1])} >/tmp/b",
             "cmp /tmp/a /tmp/b || { echo '@F cksum outputs differ'; cat /tmp/a /tmp/b; exit 1; }"]
    for name, (ours, theirs) in pairs.items():
        label = name.replace(" ", "_")
        lines.append(f"run {label} warm-ours {shlex.join(ours)}")
        lines.append(f"run {label} warm-theirs {shlex.join(theirs)}")
        for r in range(runs):
            # Turned each round (ours first, then theirs first), except on the
            # flash: a writer that follows itself finds its own image and skips it.
            order = [("ours", ours), ("theirs", theirs)]
            for side, argv in (order if r % 2 == 0 or name == "flash stage" else order[::-1]):
                lines.append(f"run {label} {side} {shlex.join(argv)}")
    # Each run found the other's bytes: the partition holds the last writer's image.
    lines.append(f"head -c {FLASH_IMAGE} {FLASH_DEVICE} | cmp - {B}/theirs.img || "
                 "{ echo '@F the partition does not hold the last image written'; exit 1; }")
    return "\n".join(lines) + "\n"


# Every figure rests on the guest having the appliance's one core.
ONE_CORE = ("[ \"$(grep -c ^processor /proc/cpuinfo)\" = 1 ] || "
            "{ echo '@F the guest has more than one core'; exit 1; }\n")

UPDATE_SCRIPT = f"""set -e
# The whole chip as quor-plan reads a raw dump: each partition at its offset.
for d in /sys/class/mtd/mtd[0-9]; do
  n=${{d##*/mtd}}
  dd if=/dev/mtd$n of=/tmp/chip.bin bs=262144 seek=$(( $(cat $d/offset) / 262144 )) conv=notrunc 2>/dev/null
done
quor-plan --json --erase-size 256K {PATCH_DIR} /tmp/chip.bin >/tmp/plan.json || true
echo "@P $(tr -d '\\n' </tmp/plan.json)"
rm /tmp/chip.bin
echo "@U $({B}/guest_clock -t -p /tmp/update.progress -- {PATCH_DIR}/updater)"
"""


def guest(fixture: dict, host: Path, armel: Path, prepare) -> list[str]:
    """The output lines of one boot of the fixture; prepare(root) puts what
    the run needs below the guest's root and returns the shell script."""
    with qemu.QemuSim(fixture, host, armel_build=armel) as sim:
        script = prepare(sim.root)
        done = sim.run(["/bin/sh", "-c", ONE_CORE + script], timeout=3600)
        if done.status != 0:
            sys.exit(f"the guest's run failed ({done.status}):\n{done.stdout[-3000:]}")
        return done.stdout.splitlines()


def spread(values: list[float]) -> str:
    return f"{statistics.median(values):8.3f} s [{min(values):.3f}, {max(values):.3f}]"


def pair_rows(lines: list[str]) -> bool:
    times: dict[tuple[str, str], list[float]] = {}
    for line in lines:
        if line.startswith("@T "):
            _, pair, side, report = line.split(" ", 3)
            figures = json.loads(report)
            if figures["status"] != 0:
                sys.exit(f"{pair} {side}: exit status {figures['status']}")
            times.setdefault((pair.replace("_", " "), side), []).append(figures["wall"])
        elif line.startswith("@D "):
            pair = line.split()[1].replace("_", " ")
            times.setdefault((pair, "stage"), []).append(int(line.rsplit("=", 1)[1]) / 1e6)
        elif line.startswith("@F "):
            sys.exit(line[3:])
    within = True
    print(f"{'pair':12} {'ours: median [min, max]':>30} {'theirs: median [min, max]':>30} {'ratio':>6} target")
    for name, target in TARGETS.items():
        # The flash stage is the driver's figure of the call; its whole process is shown beside it.
        ours = times[(name, "stage" if name == "flash stage" else "ours")]
        theirs = times[(name, "theirs")]
        ratio = statistics.median(ours) / statistics.median(theirs)
        within &= ratio <= target
        print(f"{name:12} {spread(ours):>30} {spread(theirs):>30} {ratio:6.3f} {target:.2f}"
              f"{'' if ratio <= target else '  ABOVE TARGET'}")
        if name == "flash stage":
            process = times[(name, "ours")]
            print(f"{'':12} {spread(process):>30} (the driver's whole process: start, FIS directory, plan, "
                  f"stage), ratio {statistics.median(process) / statistics.median(theirs):.3f}")
    return within


def update_split(reports: list[tuple[dict, dict]]) -> None:
    """Medians over the updates: per stage its wall time, the updater's own
    CPU time and its children's; the children by program; the chip."""
    stage_rows: dict[str, list[tuple[float, float, float]]] = {}
    walls, owns, kids, chips = [], [], [], []
    programs: dict[str, list[float]] = {}
    for plan, run in reports:
        if run["status"] != 0:
            sys.exit(f"the update failed with {run['status']}")
        walls.append(run["wall"])
        owns.append(run["user"] + run["sys"])
        kids.append(run["cuser"] + run["csys"])
        if not (plan.get("time") or {}).get("whole_ns"):
            sys.exit("quor-plan gave no flash time for the update")
        chips.append(plan["time"]["whole_ns"] / 1e9)
        # The last stage ends with the run.
        marks = run["stages"] + [["end", run["wall"], run["user"], run["sys"], run["cuser"], run["csys"]]]
        for (letter, at, u, s, cu, cs), (_, at2, u2, s2, cu2, cs2) in zip(marks, marks[1:]):
            stage_rows.setdefault(letter, []).append((at2 - at, u2 + s2 - u - s, cu2 + cs2 - cu - cs))
        for name, (_, user, system) in run["children"].items():
            programs.setdefault(name, []).append(user + system)
    n = len(reports)
    wall, own, kid, chip = (statistics.median(v) for v in (walls, owns, kids, chips))
    print(f"whole update of appliance-qemu, {n} runs, one boot each (medians):")
    print(f"  wall {wall:.3f} s: the updater's own CPU {own:.3f} s ({100 * own / wall:.0f} %), its children "
          f"{kid:.3f} s ({100 * kid / wall:.0f} %), the rest waiting")
    print(f"  the flash chip, modelled (quor-plan's flash time; QEMU's flash takes no time): {chip:.3f} s")
    print(f"  on a chip like the model: {chip:.3f} s chip + {own:.3f} s own + {kid:.3f} s children; the updater's "
          f"own work is {100 * own / (chip + own + kid):.1f} % of it")
    print(f"  {'stage':5} {'wall s':>8} {'own CPU s':>10} {'children s':>11}   (CPU by stage: /proc's 10 ms ticks)")
    for letter, rows in stage_rows.items():
        print(f"  {letter:5} {statistics.median(r[0] for r in rows):8.3f} "
              f"{statistics.median(r[1] for r in rows) + 0.0:10.2f} {statistics.median(r[2] for r in rows) + 0.0:11.2f}")
    print("  children by program (CPU s; runs in one update):")
    runs = reports[0][1]["children"]
    for name, values in sorted(programs.items(), key=lambda item: -statistics.median(item[1])):
        values += [0.0] * (n - len(values))
        print(f"    {name:12} {statistics.median(values):7.4f}  ({runs.get(name, [0])[0]} runs)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--armel-build", default=str(REPO / "build-armel-ship"))
    parser.add_argument("--build", default=os.environ.get("QUOR_BUILD_DIR", str(REPO / "build-release")))
    parser.add_argument("--runs", type=int, default=7, help="timed runs of each side of a pair (at least 5)")
    parser.add_argument("--updates", type=int, default=5, help="whole updates, one boot each (0: none)")
    args = parser.parse_args()
    if args.runs < 5:
        sys.exit("--runs: at least 5")
    armel, host = Path(args.armel_build).resolve(), Path(args.build).resolve()
    shipping_build(armel)
    if not (host / "bin/quor-mkpatch").is_file():
        sys.exit(f"no {host / 'bin/quor-mkpatch'}: build the host's quor-mkpatch")
    os.environ.setdefault("DEBIAN_FRONTEND", "noninteractive")
    fixture = appliance(qemu_chip=True)

    lines = guest(fixture, host, armel,
                  lambda root: pairs_script(bench_tree(root, armel, host), args.runs))
    print(f"one emulated core (qemu-system-arm -smp 1), {args.runs} runs of each side after a warm-up; "
          f"wall times, ratio = median ours / median theirs")
    within = pair_rows(lines)
    sys.stdout.flush()

    reports = []
    for _ in range(args.updates):
        def prepare(root):
            (root / B.lstrip("/")).mkdir()
            build_clock(root / B.lstrip("/") / "guest_clock")
            return UPDATE_SCRIPT
        out = guest(fixture, host, armel, prepare)
        # quor-plan's report; none when it could not read the chip.
        plan = next((json.loads(line[3:]) for line in out if line.startswith("@P {")), {})
        run = next(json.loads(line[3:]) for line in out if line.startswith("@U "))
        reports.append((plan, run))
    if reports:
        update_split(reports)
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
