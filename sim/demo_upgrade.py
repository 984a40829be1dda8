#!/usr/bin/python3
"""A whole upgrade on a simulated appliance, as a person would want to watch
it: the flash's boot check before, a live progress bar fed from
/tmp/update.progress, the boot check after, the staged files; then an upgrade
whose flash write fails on every attempt, its rollback, and the flash booting
the old images again.

    sim/demo_upgrade.py [--build DIR]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import quorsim  # noqa: E402
from appliance import NEW_IMAGES, OLD_IMAGES, PATCH_DIR, appliance  # noqa: E402

STAGES = {"A": "checks", "P": "flash", "C": "staging", "R": "done", "S": "done"}
FINISHED = ("R", "S")
# The first write of each of the three attempts on the kernel partition fails.
FLAKY_FLASH = "".join(f"fail write mtd1 {k}\n" for k in range(1, 4))


class ProgressBar:
    """Draws the progress record while the updater runs, as the management
    interface would show it."""

    def __init__(self, path: Path):
        self.path = path
        self.stop_event = threading.Event()
        self.last = ""
        self.started = time.monotonic()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()
        self._draw()
        print()

    def _loop(self):
        while not self.stop_event.is_set():
            self._draw()
            time.sleep(0.02)

    def _draw(self):
        try:
            letter, value, _ = self.path.read_text().split(":", 2)
            value = int(value)
        except (OSError, ValueError):
            return
        if f"{letter}{value}" == self.last:
            return
        self.last = f"{letter}{value}"
        stage = STAGES.get(letter, "?")
        elapsed = time.monotonic() - self.started
        if value < 0:
            line = f"  [{letter}] {stage:<8} failed with {-value}"
        elif letter in FINISHED:
            # R:0: and S:0: say the run is over, not that nothing is done.
            line = f"  [{letter}] {stage:<8} [{'#' * 40}] complete"
        else:
            filled = value * 40 // 100
            line = f"  [{letter}] {stage:<8} [{'#' * filled}{'.' * (40 - filled)}] {value:3d}%"
        print(f"\r{line}  {elapsed:5.1f}s\033[K", end="", flush=True)


def boot_check(sim, scratch: Path, images: dict[str, bytes], label: str) -> int:
    compare = {}
    for name, data in images.items():
        path = scratch / f"{label}-{name}"
        path.write_bytes(data)
        compare[name] = path
    done = sim.flash.boot_check(compare)
    print(f"  boot-check --compare with the {label} images: "
          f"{'boots' if done.returncode == 0 else 'does not boot'} (exit {done.returncode})")
    for line in (done.stdout + done.stderr).strip().splitlines():
        print(f"    {line}")
    return done.returncode


def show(sim, *argv: str) -> None:
    result = sim.run(list(argv))
    for line in (result.stdout + result.stderr).rstrip().splitlines():
        print(f"    {line}")


def upgrade(sim, scratch: Path, title: str) -> int:
    print(f"\n== {title}")
    with ProgressBar(sim.host_path("/tmp/update.progress")):
        result = sim.run([PATCH_DIR + "/updater"])
    print(f"  exit status {result.status}; /tmp/update.progress: {sim.read('/tmp/update.progress').strip()!r}")
    message = sim.read("/tmp/update.message")
    if message:
        print(f"  /tmp/update.message: {message.strip()}")
    print("  update log:")
    for line in sim.read("/var/log/quorupdate.log").splitlines():
        print(f"    {line}")
    return result.status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", help="build directory (default: ./build)")
    args = parser.parse_args()
    new = {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": NEW_IMAGES["zImage"], "rd.gz": NEW_IMAGES["rd.bin"]}
    old = {"RedBoot": OLD_IMAGES["RedBoot"], "zImage": OLD_IMAGES["zImage"], "rd.gz": OLD_IMAGES["rd.gz"]}

    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = Path(scratch_name)
        with quorsim.Sim(appliance(emmc=True), args.build) as sim:
            print("\n== An appliance booting from eMMC and NOR flash, with a patch in /volume1/upd@te")
            show(sim, "/bin/cat", "/etc.defaults/VERSION")
            boot_check(sim, scratch, old, "installed")
            status = upgrade(sim, scratch, "The upgrade")
            if status != 0:
                print("the upgrade failed: the demo expected it to succeed", file=sys.stderr)
                return 1
            boot_check(sim, scratch, new, "new")
            print("  staged for the next boot on /volume1:")
            show(sim, "/bin/ls", "-l", "/volume1")
            show(sim, "/bin/cat", "/volume1/checksum.quor")

        with quorsim.Sim(appliance(flash_faults=FLAKY_FLASH), args.build) as sim:
            status = upgrade(sim, scratch, "An upgrade whose kernel partition refuses every write attempt")
            if status != 20:
                print(f"expected failure 20, got {status}", file=sys.stderr)
                return 1
            print("  what the updater logged about the flash:")
            for line in sim.syslog():
                if any(word in line for word in ("fail", "roll", "Roll", "restore")):
                    print(f"    {line}")
            if boot_check(sim, scratch, old, "old") != 0:
                print("the flash does not boot the old images after the rollback", file=sys.stderr)
                return 1
            print("  staged files left on /volume1:")
            show(sim, "/bin/ls", "/volume1")
    return 0


if __name__ == "__main__":
    sys.exit(main())
