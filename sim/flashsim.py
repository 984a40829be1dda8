"""Driving quor-flashsim from Python: create a chip, serve it on a private
mount point, inspect it, and always take the mount down again.

    chip = FlashChip(build_dir / "bin" / "quor-flashsim", workdir)
    chip.create(description_text, images={"zimage.bin": b"..."})
    chip.serve(faults="fail erase mtd1 2\\n")
    ... chip.device(1) is the file mtd1 ...
    chip.stop()                     # unmount; the state stays
    chip.inspect()["fis"]
    chip.close()                    # stop and remove the work folder
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

FUSERMOUNT = "/usr/bin/fusermount3"


class FlashSimError(Exception):
    pass


def parse_mounts(text: str) -> list[tuple[str, str]]:
    """(device, mount point) of each line of a mount table such as
    /proc/self/mounts, which writes a blank, tab, newline or backslash in
    either as an octal escape ("\\040")."""
    def unescape(field: str) -> str:
        return re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), field)
    return [(unescape(fields[0]), unescape(fields[1]))
            for fields in (line.split(" ") for line in text.splitlines()) if len(fields) > 1]


def mount_points() -> list[str]:
    with open("/proc/self/mounts") as f:
        return [point for _, point in parse_mounts(f.read())]


class FlashChip:
    def __init__(self, binary: Path | str, work: Path | str | None = None, state: Path | str | None = None):
        self.binary = str(binary)
        if not os.path.exists(self.binary):
            raise FlashSimError(f"{self.binary} is not built")
        self.owns_work = work is None
        self.work = Path(work) if work else Path(tempfile.mkdtemp(prefix="quor-flash-"))
        self.state = Path(state) if state else self.work / "state"
        self.mount = self.work / "mnt"
        self.pid_file = self.work / "serve.pid"
        self.pid: int | None = None

    # -- commands ---------------------------------------------------------

    def _run(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        done = subprocess.run([self.binary, *args], capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise FlashSimError(f"quor-flashsim {args[0]} failed ({done.returncode}): {done.stderr.strip()}")
        return done

    def create(self, description: str | None = None, images: dict[str, bytes] | None = None) -> None:
        """Writes image files next to the description (so relative image=
        paths find them) and creates the chip."""
        args = ["create", str(self.state)]
        if description is not None:
            for name, data in (images or {}).items():
                (self.work / name).write_bytes(data.encode() if isinstance(data, str) else data)
            path = self.work / "chip.desc"
            path.write_text(description)
            args.append(str(path))
        self._run(*args)

    def serve(self, faults: str | None = None, journal: bool = False) -> None:
        """Serves the chip; with `journal`, every counted operation is
        recorded (see journal())."""
        self.mount.mkdir(exist_ok=True)
        args = ["serve", str(self.state), str(self.mount), "--background", "--pid-file", str(self.pid_file)]
        if journal:
            args += ["--journal", str(self.work / "journal")]
        if faults is not None:
            plan = self.work / "faults.plan"
            plan.write_text(faults)
            args += ["--faults", str(plan)]
        self._run(*args)
        self.pid = int(self.pid_file.read_text())

    def reboot(self, faults: str | None = None) -> None:
        """Power the chip off and on again, as a machine that restarts: the
        kernel then makes its partitions anew from the FIS directory in the
        last erase block (its RedBoot parser: only when an entry is named
        exactly "FIS directory"; bounds from flash_base and size), not from
        the bounds the last run's resize requests left.  So every window
        whose name has an entry takes that entry's bounds; the others stay.
        Then serves the chip again."""
        self.stop()
        self.remap_from_fis()
        self.serve(faults)

    def remap_from_fis(self) -> None:
        """The partitions a booting kernel makes (see reboot), for a chip
        that is not served."""
        state = self.inspect()
        fis = {e["name"]: e for e in state["fis"]}
        if "FIS directory" in fis:
            chip_size = state["size"]
            lines = ["# file offset size name"]
            for p in state["partitions"]:
                offset, size = p["offset"], p["size"]
                entry = fis.get(p["name"])
                if entry is not None:
                    offset = entry["flash_base"] & (chip_size - 1)
                    size = min(entry["size"], chip_size - offset)
                lines.append(f"{p['file']} 0x{offset:08X} 0x{size:08X} {p['name']}")
            scratch = self.state / "map.reboot"
            scratch.write_text("\n".join(lines) + "\n")
            os.replace(scratch, self.state / "map")

    def stop(self) -> None:
        """Unmounts and waits for the server to end; harmless when not serving.
        Also after a serve that failed halfway: the pid file and the mount
        table say what is left."""
        pid, self.pid = self.pid, None
        if pid is None:
            pid = self._server_from_pid_file()
        self._unmount(self.mount)
        if pid is None or self._wait_gone(pid, 5.0):
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
            if self._wait_gone(pid, 5.0):
                return

    def close(self) -> None:
        try:
            self.stop()
        finally:
            # Any other mount below the work folder (a second serve a test
            # started) goes too, so nothing is removed through a mount.
            for point in self._mounts_below(self.work):
                self._unmount(Path(point))
            if self.owns_work and not self._mounts_below(self.work):
                shutil.rmtree(self.work, ignore_errors=True)

    def journal(self) -> list[str]:
        """The operations and reads recorded by a serve with a journal:
        "N KIND FILE ADDRESS LENGTH NS" (see the simulator's README)."""
        path = self.work / "journal"
        return path.read_text().splitlines() if path.exists() else []

    def inspect(self) -> dict:
        return json.loads(self._run("inspect", str(self.state), "--json").stdout)

    def boot_check(self, compare: dict[str, Path | str] | None = None) -> subprocess.CompletedProcess:
        args = ["boot-check", str(self.state)]
        for name, path in (compare or {}).items():
            args += ["--compare", f"{name}={path}"]
        return self._run(*args, check=False)

    # -- paths ------------------------------------------------------------

    def device(self, index: int) -> Path:
        return self.mount / f"mtd{index}"

    def devices(self) -> list[Path]:
        return sorted(self.mount.glob("mtd*"), key=lambda p: int(p.name[3:]))

    # -- helpers ----------------------------------------------------------

    def _server_from_pid_file(self) -> int | None:
        """The pid in the pid file, if that process still serves this state
        (a killed server leaves a stale file whose pid may be anyone's)."""
        try:
            pid = int(self.pid_file.read_text())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, ValueError):
            return None
        return pid if b"serve" in argv and os.fsencode(str(self.state)) in argv else None

    @staticmethod
    def _mounts_below(folder: Path) -> list[str]:
        prefix = str(folder) + "/"
        return sorted((p for p in mount_points() if p.startswith(prefix)), key=len, reverse=True)

    @classmethod
    def _unmount(cls, point: Path) -> None:
        """fusermount3 -u, retried while the mount is busy, then lazily."""
        for _ in range(50):
            if str(point) not in cls._mounts_below(point.parent):
                return
            if subprocess.run([FUSERMOUNT, "-u", str(point)], capture_output=True).returncode == 0:
                return
            time.sleep(0.1)
        subprocess.run([FUSERMOUNT, "-uz", str(point)], capture_output=True)

    @staticmethod
    def _wait_gone(pid: int, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            # A zombie child of ours also counts as gone.
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().split(")")[-1].split()[0] == "Z":
                        return True
            except OSError:
                return True
            time.sleep(0.05)
        return False
