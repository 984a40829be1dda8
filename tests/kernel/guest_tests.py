#!/usr/bin/python3
"""Runs an armel cross build's tests on the real ARM kernel: every ctest test
whose program is an ARM executable boots in one qemu-system-arm guest (the
kernel check's kernel and base initramfs, plus the test programs and the
armel libraries they need, unpacked from Debian's packages); the other
ctest tests (host scripts, and those whose armel program starts no other,
which qemu-user runs) stay on the host, through ctest. Optionally the armel
`updater -a` checks a recovery patch that holds a 2.5 GiB sparse file, and
must agree with the host's updater in quor-sim on the same patch.

    guest_tests.py --cross DIR --images DIR --work DIR [--host-build DIR]
                   [--kernel ZIMAGE] [--dtb DTB]

Prints one line per test ("ok   NAME" or "FAIL NAME" with its output), the
time of the guest run and "guest-test: N passed, N failed"; exit status 1
when any test fails or the guest does not finish.
"""

from __future__ import annotations

import argparse
import json
import random
import re
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import armel_userland  # noqa: E402
from armel_userland import TRIPLET  # noqa: E402

MARK = "@@ "
TEST_TIMEOUT = 300          # seconds for one test inside the guest
GUEST_TIMEOUT = 3600        # the whole boot; it takes a few minutes on a shared machine
# The recovery patch: a payload of 2.5 GiB, a hole but for one marker
# beyond 2 GiB, so 32-bit sizes and offsets and the checksum child all count.
BIG_SIZE = 2560 << 20
BIG_MARK_AT = BIG_SIZE - 5000
BIG_MARK = b"QUOR"
DAMAGE_AT = BIG_SIZE - 3       # the byte the second run changes
PATCH = "/.quor/patch"
PAYLOAD = "hda1.tgz"
VERIFY_WORDS = ("verify", "checksum file")
FUTEX_ABORT = "The futex facility returned an unexpected error code"


class GuestTestError(Exception):
    pass


@dataclass
class Test:
    name: str
    command: list[str]
    guest: bool


@dataclass
class Outcome:
    name: str
    passed: bool
    detail: str = ""
    output: list[str] = field(default_factory=list)


# ---------------------------------------------------------------------------
# Which tests, and where they run

def is_arm_executable(path: str) -> bool:
    """An ELF file for 32-bit ARM (e_machine 40)."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    return len(head) == 20 and head[:4] == b"\x7fELF" and head[4] == 1 and head[18:20] == b"\x28\x00"


def ctest_tests(cross: Path) -> list[Test]:
    done = subprocess.run(["ctest", "--show-only=json-v1"], cwd=cross, capture_output=True, text=True)
    if done.returncode != 0:
        raise GuestTestError(f"ctest --show-only in {cross} failed: {done.stderr.strip()}")
    tests = []
    for entry in json.loads(done.stdout)["tests"]:
        command = entry.get("command") or []
        # In a cross build ctest puts the emulator in front of our programs.
        if command and Path(command[0]).name.startswith("qemu-"):
            program = command[1:]
        else:
            program = command
        guest = bool(program) and is_arm_executable(program[0])
        tests.append(Test(entry["name"], program if guest else command, guest))
    return tests


# ---------------------------------------------------------------------------
# The guest's files: programs, their libraries from Debian's armel packages

def add_libraries(root: Path, programs: list[Path]) -> list[str]:
    """Unpacks into `root` the armel packages that hold every library the
    programs need (from the cache all our armel guests share); returns the
    packages."""
    try:
        unpacked = armel_userland.add_libraries(root, programs)
    except armel_userland.UserlandError as e:
        raise GuestTestError(str(e)) from None
    # Documentation and character-set modules take room in the guest's memory and serve no test.
    shutil.rmtree(root / "usr/share", ignore_errors=True)
    shutil.rmtree(root / "usr/lib" / TRIPLET / "gconv", ignore_errors=True)
    return unpacked


# ---------------------------------------------------------------------------
# The recovery-patch check on the host's updater, in quor-sim

@dataclass
class Recovery:
    files: dict[str, bytes]        # the patch's files but the payload
    runs: list[tuple[str, int, list[str]]]   # (case, status, log lines)


def recovery_on_host(host_build: Path, work: Path) -> Recovery:
    import quorsim

    sources = work / "recovery-sources"
    shutil.rmtree(sources, ignore_errors=True)
    sources.mkdir(parents=True)
    big = sources / PAYLOAD
    with open(big, "wb") as f:
        f.truncate(BIG_SIZE)
        f.seek(BIG_MARK_AT)
        f.write(BIG_MARK)
    rng = random.Random(28)
    description = {
        "version": {"unique": "quor_armel_q7", "majorversion": 7, "minorversion": 1, "buildphase": "GM",
                    "buildnumber": 42218},
        "images": [{"name": "zImage", "content": rng.randbytes(200_003)}],
        "payload": {"name": PAYLOAD, "source": str(big)},
        "companions": [{"name": "indexdb.txz", "content": rng.randbytes(5000)}],
    }
    runs = []
    try:
        with quorsim.Sim({"patch_tree": {PATCH: description}}, host_build) as sim:
            folder = sim.host_path(PATCH)
            files = {p.relative_to(folder).as_posix(): p.read_bytes()
                     for p in sorted(folder.rglob("*")) if p.is_file() and p.name != PAYLOAD}
            for case in ("whole", "changed beyond 2 GiB"):
                if case != "whole":
                    with open(folder / PAYLOAD, "r+b") as f:
                        f.seek(DAMAGE_AT)
                        f.write(b"\x01")
                before = len(sim.syslog())
                result = sim.run(["updater", "-a", "/"], timeout=600)
                logged = [m for m in sim.syslog()[before:] if any(w in m for w in VERIFY_WORDS)]
                runs.append((case, result.status, logged))
    except quorsim.SimError as e:
        raise GuestTestError(f"the recovery patch in quor-sim: {e}") from None
    finally:
        big.unlink(missing_ok=True)
    return Recovery(files, runs)


RECOVERY_SCRIPT = r"""
recovery() {
  mkdir -p /.quor /initrd
  if ! mount -t tmpfs -o size=64m tmpfs /.quor 2>/dev/null; then
    echo "@@ recovery-skip the guest kernel has no tmpfs (CONFIG_SHMEM, CONFIG_TMPFS) for a sparse file"
    return
  fi
  # The payload is made here, as the host made it: a hole but for the marker.
  cp -R /recovery /.quor/patch
  truncate -s {size} /.quor/patch/{payload}
  printf '{mark}' | dd of=/.quor/patch/{payload} bs=1 seek={mark_at} conv=notrunc 2>/dev/null
  logged=
  if syslogd -O /tmp/syslog 2>/dev/null && sleep 1 && [ -S /dev/log ]; then logged=1; fi
  for case in whole changed; do
    if [ $case = changed ]; then
      printf '\001' | dd of=/.quor/patch/{payload} bs=1 seek={damage_at} conv=notrunc 2>/dev/null
    fi
    : >/tmp/syslog
    start=$(cut -d' ' -f1 /proc/uptime)
    /updater -a /
    rc=$?
    echo "@@ recovery $case $rc $start $(cut -d' ' -f1 /proc/uptime)"
    if [ -n "$logged" ]; then sed 's/^/@@ syslog /' /tmp/syslog; else echo "@@ nosyslog"; fi
  done
}
recovery
"""


def recovery_script() -> str:
    return RECOVERY_SCRIPT.replace("{size}", str(BIG_SIZE)).replace("{payload}", PAYLOAD) \
        .replace("{mark}", BIG_MARK.decode()).replace("{mark_at}", str(BIG_MARK_AT)) \
        .replace("{damage_at}", str(DAMAGE_AT))


# ---------------------------------------------------------------------------
# The guest

TESTS_SCRIPT = r"""
run() {
  name=$1
  shift
  n=$((n + 1))
  mkdir -p /w/$n
  cd /w/$n
  echo "@@ begin $name"
  start=$(cut -d' ' -f1 /proc/uptime)
  timeout -s KILL {timeout} "$@" </dev/null 2>&1
  rc=$?
  echo "@@ result $rc $start $(cut -d' ' -f1 /proc/uptime) $name"
  cd /
  rm -rf /w/$n
}
n=0
"""


def build_initrd(tests: list[Test], cross: Path, images: Path, work: Path,
                 recovery: Recovery | None) -> tuple[Path, list[str]]:
    root = work / "guest-root"
    shutil.rmtree(root, ignore_errors=True)
    (root / "t").mkdir(parents=True)
    programs: dict[str, Path] = {}
    for test in tests:
        source = Path(test.command[0])
        if source.name not in programs:
            target = root / "t" / source.name
            subprocess.run([f"{TRIPLET}-strip", "-o", str(target), str(source)], check=True)
            programs[source.name] = target
    lines = ["#!/bin/sh", TESTS_SCRIPT.replace("{timeout}", str(TEST_TIMEOUT))]
    for test in tests:
        argv = ["/t/" + Path(test.command[0]).name] + test.command[1:]
        lines.append("run " + " ".join(shlex.quote(a) for a in [test.name] + argv))
    if recovery:
        # Our cksum where the updater runs it.
        (root / "usr/bin").mkdir(parents=True)
        for name, target in (("updater", "updater"), ("cksum", "usr/bin/cksum")):
            subprocess.run([f"{TRIPLET}-strip", "-o", str(root / target), str(cross / "bin" / name)], check=True)
            programs[target] = root / target
        for name, data in recovery.files.items():
            path = root / "recovery" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        lines.append(recovery_script())
    lines.append("exit 0")
    (root / "check").write_text("\n".join(lines) + "\n")
    (root / "check").chmod(0o755)
    packages = add_libraries(root, list(programs.values()))
    extra = work / "guest-tests.cpio.gz"
    try:
        armel_userland.pack(root, extra, level=1)
    except armel_userland.UserlandError as e:
        raise GuestTestError(str(e)) from None
    initrd = work / "guest-tests.initrd"
    # The kernel unpacks concatenated archives one after the other; a later
    # file replaces an earlier one (the multiarch loader and C library
    # replace the base's, as the programs were linked against them).
    with open(initrd, "wb") as out:
        out.write((images / "base.cpio.gz").read_bytes())
        out.write(extra.read_bytes())
    return initrd, packages


def boot(initrd: Path, kernel: Path, dtb: Path, work: Path) -> tuple[str, float]:
    import machine

    argv = machine.qemu_argv(kernel=kernel, dtb=dtb, initrd=initrd, append="console=ttyAMA0 panic=-1")
    console_file = work / "guest-tests.console"
    start = time.monotonic()
    # The console goes to its file as it comes, so a guest that hangs leaves what it printed.
    with open(console_file, "wb") as out:
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                  timeout=GUEST_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise GuestTestError(f"the guest did not power off within {GUEST_TIMEOUT} s "
                                 f"(console in {console_file})") from None
    seconds = time.monotonic() - start
    console = console_file.read_bytes().decode(errors="replace").replace("\r", "")
    if done.returncode != 0 or MARK + "end 0" not in console.splitlines():
        raise GuestTestError(f"qemu exited {done.returncode} without the tests' end "
                             f"({done.stderr.decode(errors='replace').strip()[:300]}; console in {console_file})")
    return console, seconds


def guest_outcomes(tests: list[Test], console: str) -> list[Outcome]:
    """One outcome per guest test, from the console's begin/result lines;
    a test the console does not finish is a failure."""
    results: dict[str, Outcome] = {}
    current: list[str] | None = None
    for line in console.splitlines():
        if line.startswith(MARK + "begin "):
            current = []
        elif line.startswith(MARK + "result "):
            _, _, rc, start, end, name = line.split(" ", 5)
            seconds = float(end) - float(start)
            detail = f"{seconds:.1f} s" if rc == "0" else \
                f"exit {rc}{' (killed: timeout?)' if rc == '137' else ''}, {seconds:.1f} s"
            results[name] = Outcome(name, rc == "0", detail, current or [])
            current = None
        elif current is not None:
            current.append(line)
    return [results.get(t.name, Outcome(t.name, False, "no result from the guest")) for t in tests]


def host_outcomes(tests: list[Test], cross: Path) -> list[Outcome]:
    outcomes = []
    for test in tests:
        if not test.command:
            outcomes.append(Outcome(test.name, False, "not built"))
            continue
        done = subprocess.run(["ctest", "--output-on-failure", "-R", f"^{re.escape(test.name)}$"], cwd=cross,
                              capture_output=True, text=True)
        where = "on the host" + (", under qemu-user" if any(Path(a).name.startswith("qemu-") for a in test.command)
                                 else "")
        outcomes.append(Outcome(test.name, done.returncode == 0, where,
                                done.stdout.splitlines() if done.returncode else []))
    return outcomes


def recovery_outcomes(recovery: Recovery, console: str) -> list[Outcome]:
    lines = [line[len(MARK):] for line in console.splitlines() if line.startswith(MARK)]
    skip = [line for line in lines if line.startswith("recovery-skip ")]
    if skip:
        return [Outcome("recovery check of a 2.5 GiB sparse payload", False, skip[0].split(" ", 1)[1])]
    guest_runs = []
    for i, line in enumerate(lines):
        if not line.startswith("recovery "):
            continue
        _, case, rc, start, end = line.split(" ")
        logged, has_log = [], True
        for following in lines[i + 1:]:
            if following.startswith("syslog "):
                logged.append(following[len("syslog "):])
            elif following == "nosyslog":
                has_log = False
            else:
                break
        guest_runs.append((int(rc), logged, has_log, float(end) - float(start)))
    outcomes = []
    for (case, status, host_logged), guest in zip(recovery.runs, guest_runs + [None] * 2):
        name = f"recovery check (updater -a), payload of 2.5 GiB {case}"
        if guest is None:
            outcomes.append(Outcome(name, False, "no result from the guest"))
            continue
        rc, guest_logged, has_log, seconds = guest
        problems = []
        # updater's exit status: the x86-64 run's is what the armel one must give.
        if rc != status:
            problems.append(f"exit {rc} in the guest, {status} in quor-sim")
        if has_log:
            # The message after busybox syslogd's "Mmm dd hh:mm:ss HOST FACILITY.PRIO TAG[PID]: ".
            texts = [re.sub(r"^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ \S+\.\S+ [^ :\[]+(\[\d+\])?: ", "", m)
                     for m in guest_logged]
            texts = [t for t in texts if any(w in t for w in VERIFY_WORDS)]
            if texts != host_logged:
                problems.append(f"logged {texts} in the guest, {host_logged} in quor-sim")
        detail = f"exit {rc} on both, {seconds:.1f} s in the guest" + ("" if has_log else
                                                                      ", no syslog in the guest")
        outcomes.append(Outcome(name, not problems, "; ".join(problems) or detail))
    return outcomes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cross", type=Path, required=True, help="the armel cross build")
    parser.add_argument("--images", type=Path, required=True, help="zImage, virt.dtb and base.cpio.gz")
    parser.add_argument("--kernel", type=Path, help="another zImage (default: the one in --images)")
    parser.add_argument("--dtb", type=Path, help="another device tree (default: the one in --images)")
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--host-build", type=Path,
                        help="the host build for the recovery check in quor-sim (no check without it)")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    args.work = args.work.resolve()
    kernel = args.kernel or args.images / "zImage"
    dtb = args.dtb or args.images / "virt.dtb"

    outcomes: list[Outcome] = []
    try:
        tests = ctest_tests(args.cross)
        in_guest = [t for t in tests if t.guest]
        on_host = [t for t in tests if not t.guest]
        recovery = recovery_on_host(args.host_build, args.work) if args.host_build else None
        initrd, packages = build_initrd(in_guest, args.cross, args.images, args.work, recovery)
        print(f"guest-test: {len(in_guest)} tests in the guest, {len(on_host)} on the host; "
              f"libraries from {', '.join(packages)}")
        sys.stdout.flush()
        console, seconds = boot(initrd, kernel, dtb, args.work)
        outcomes += guest_outcomes(in_guest, console)
        if recovery:
            outcomes += recovery_outcomes(recovery, console)
        outcomes += host_outcomes(on_host, args.cross)
    except GuestTestError as e:
        print(f"FAIL {e}")
        print(f"guest-test: {sum(o.passed for o in outcomes)} passed, {sum(not o.passed for o in outcomes) + 1} failed")
        return 1
    for outcome in outcomes:
        print(f"{'ok  ' if outcome.passed else 'FAIL'} {outcome.name}" + (f": {outcome.detail}" if outcome.detail else ""))
        if not outcome.passed:
            for line in outcome.output[-60:]:
                print(f"     {line}")
    if any(FUTEX_ABORT in line for o in outcomes if not o.passed for line in o.output):
        print("     (the guest kernel lacks CONFIG_COMPAT_32BIT_TIME: Debian's armel C library still "
              "wakes futexes through the 32-bit time system call)")
    print(f"guest-test: the guest ran for {seconds:.0f} s (console in {args.work / 'guest-tests.console'})")
    passed = sum(o.passed for o in outcomes)
    failed = len(outcomes) - passed
    print(f"guest-test: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
