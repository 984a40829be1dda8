#!/usr/bin/python3
"""Runs the two checks of scripts/kernel-check and prints one line per case,
the known differences, and "N passed, N failed".

    kernel_check.py --build DIR --images DIR --trace BINARY --work DIR [--only layout|trace]
"""

from __future__ import annotations

import argparse
import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_layout  # noqa: E402
import check_trace  # noqa: E402
from guest import Guest  # noqa: E402


class Tally:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def record(self, name: str, problems: list[str], detail: str = "") -> None:
        if problems:
            self.failed += 1
            print(f"FAIL {name}" + (f": {detail}" if detail else ""))
            for problem in problems:
                print(f"     {problem}")
        else:
            self.passed += 1
            print(f"ok   {name}" + (f": {detail}" if detail else ""))
        sys.stdout.flush()


def attempt(tally: Tally, name: str, run):
    """run()'s result, or None with the exception recorded as case `name`'s failure."""
    try:
        return run()
    except Exception as e:
        traceback.print_exc(file=sys.stdout)
        tally.record(name, [f"{type(e).__name__}: {e}"])
        return None


def layout(args, guest: Guest, tally: Tally) -> None:
    # The sweep's operation count needs a whole update.
    cases = attempt(tally, "layout: counting the operations of an update", lambda: check_layout.cases(args.build))
    if cases is None:
        return
    for case in cases:
        try:
            check_layout.run_case(case, args.build, guest, args.work)
        except Exception as e:
            traceback.print_exc(file=sys.stdout)
            case.problems.append(f"{type(e).__name__}: {e}")
        tally.record(f"layout {case.name}", case.problems, case.summary)
        if case.name == "grown-kernel" and case.partitions:
            print("     the kernel's partitions after the grown-kernel update:")
            for start, end, name in case.partitions:
                print(f'       0x{start:012x}-0x{end:012x} : "{name}"')


def trace(args, guest: Guest, tally: Tally) -> None:
    result = attempt(tally, "trace", lambda: check_trace.run(args.build, guest, args.trace, args.work))
    if result is None:
        return
    tally.record("trace: simulator and kernel agree", result.problems,
                 f"{len(result.host)} lines each; traces in {args.work}")
    if result.known:
        print("     known differences (QEMU's chip: lock bits not enforced, programming stores the new bytes):")
        for line in result.known:
            print(f"     {line}")


def requests(args, guest: Guest, tally: Tally) -> None:
    result = attempt(tally, "requests", lambda: check_trace.requests(args.build, guest, args.trace, args.work))
    if result is None:
        return
    tally.record("requests: resize and FIS entry update agree, also after a reboot", result.problems,
                 f"{result.lines} lines, {result.operations} flash operations each")
    for n, problems in result.cuts.items():
        tally.record(f"requests: a power cut after operation {n} leaves the same flash", problems)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--images", type=Path, required=True)
    parser.add_argument("--trace", type=Path, required=True, help="the armel quor-mtdtrace")
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--only", choices=["layout", "trace"])
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    guest = Guest(args.images, args.work)
    tally = Tally()
    if args.only in (None, "trace"):
        trace(args, guest, tally)
        requests(args, guest, tally)
    if args.only in (None, "layout"):
        layout(args, guest, tally)
    print(f"kernel-check: {tally.passed} passed, {tally.failed} failed")
    return 0 if tally.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
