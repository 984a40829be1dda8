"""The simulated appliance: a private root built with bubblewrap, in which the
real binaries run unchanged against the appliance's paths.

A fixture is a dict; each key names a fixture kind from KINDS (kinds.py), each value is
that kind's description.  For example:

    {
        "installed": True,                       # /initrd present
        "files": {"/etc.defaults/quorinfo.conf": 'support_emmc_boot="no"\\n'},
        "trees": {"/usr/quor/etc": None},        # one more writable tree
    }

Usage:

    with Sim(fixture, build_dir) as sim:
        result = sim.run(["updater", "-h"])
        result.status, result.stdout, sim.read("/tmp/update.progress"), sim.syslog()

Inside, /tmp, /run, /var (with /var/log), /etc and /etc.defaults are writable
folders of the simulation's work directory, so their files can be read after
the command.  /usr and the root's links come read-only from the host, the
build's programs are on PATH, /dev/log is a socket whose messages the
simulation collects.  Everything is released when the simulation closes,
also when a command or a kind fails.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from flashsim import mount_points  # noqa: E402
from kinds import DEFAULTS, KINDS, Kind  # noqa: E402,F401
from simerror import SimError  # noqa: E402

BWRAP = "/usr/bin/bwrap"
REPO = Path(__file__).resolve().parent.parent

# What the C library needs from the host's /etc to run programs.
HOST_ETC_FILES = ("ld.so.cache", "passwd", "group", "nsswitch.conf", "localtime", "hosts")


def default_build_dir() -> Path:
    return Path(os.environ.get("QUOR_BUILD_DIR", REPO / "build")).resolve()


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


# --------------------------------------------------------------------------


class SyslogCatcher:
    """Collects the datagrams that syslog(3) sends to /dev/log."""

    # "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" as the C library sends it.
    LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (?:[^:\[ ]*)(?:\[\d+\])?: ?(.*)$", re.S)
    # Our own datagrams begin with a NUL, which no syslog(3) message does.
    STOP = b"\0stop"
    MARK = b"\0mark "

    def __init__(self, path: Path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        os.chmod(path, 0o666)
        self.messages: list[tuple[int, str]] = []
        self.lock = threading.Lock()
        self.marked = threading.Condition(self.lock)
        self.marks_sent = 0
        self.marks_read: set[int] = set()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if data == self.STOP:
                return
            if data.startswith(self.MARK):
                with self.marked:
                    self.marks_read.add(int(data[len(self.MARK):]))
                    self.marked.notify_all()
                continue
            text = data.decode(errors="replace").rstrip("\n\0")
            match = self.LINE.match(text)
            entry = (int(match.group(1)), match.group(2)) if match else (-1, text)
            with self.lock:
                self.messages.append(entry)

    def _send(self, data: bytes):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(data, str(self.path))

    def complete(self, timeout: float = 30) -> list[tuple[int, str]]:
        """Every message sent before this call, read to the end: a datagram
        socket delivers in order, so once a mark sent now has been read, so
        has everything queued before it (a program that has ended has sent
        all of its messages)."""
        if self.thread.is_alive():
            with self.lock:
                self.marks_sent += 1
                mark = self.marks_sent
            self._send(self.MARK + str(mark).encode())
            with self.marked:
                if not self.marked.wait_for(lambda: mark in self.marks_read, timeout):
                    raise SimError(f"the system-log catcher read no mark within {timeout} s")
        with self.lock:
            return list(self.messages)

    def close(self):
        # Datagrams already queued are read before the stop marker.
        try:
            self._send(self.STOP)
        except OSError:
            pass
        self.thread.join(timeout=5)
        self.sock.close()


class Sim:
    """state: a folder that keeps the machine's flash (flash.img) and disk
    images; a later Sim on it starts from them, as the machine does after a
    reboot.  cut_after: the flash loses its power after that many counted
    operations (quor-flashsim's power-cut plan); the command runs on and
    every flash request after the cut fails.  This machine's disks are loop
    files in the host's page cache and its flash a shared mapping: whatever
    the command wrote reaches them, so no cut here loses unflushed data.
    cut_on_exit is accepted for that reason and changes nothing."""

    MACHINE = "bubblewrap"

    def __init__(self, fixture: dict | None = None, build_dir: Path | str | None = None,
                 state: Path | str | None = None, cut_after: int | None = None, cut_on_exit: bool = False):
        self.fixture = {**DEFAULTS, **(fixture or {})}
        unknown = set(self.fixture) - set(KINDS)
        if unknown:
            raise SimError(f"unknown fixture kinds: {', '.join(sorted(unknown))}")
        if cut_after is not None and (cut_after < 0 or "flash" not in self.fixture):
            raise SimError("--cut-after needs a fixture with a flash and N >= 0")
        self.build_dir = Path(build_dir).resolve() if build_dir else default_build_dir()
        self.bin_dir = self.build_dir / "bin"
        # Where the programs that go into the appliance (the patch's updater) come from.
        self.target_bin_dir = self.bin_dir
        self.state = Path(state).resolve() if state else None
        self.rebooted = False
        self.made_state = bool(self.state) and not self.state.exists()
        if self.state:
            self.state.mkdir(parents=True, exist_ok=True)
            marker = self.state / "machine"
            if marker.is_file():
                made_by = marker.read_text().strip()
                if made_by != self.MACHINE:
                    raise SimError(f"{self.state} holds the state of the {made_by} machine, not of the {self.MACHINE}")
                self.rebooted = True
        self.cut_after = cut_after
        self.cut_on_exit = cut_on_exit
        self.work = Path(tempfile.mkdtemp(prefix="quor-sim-"))
        self.kinds: list[Kind] = []
        self.kind_args: list[str] = []
        self.catcher: SyslogCatcher | None = None
        self.trees: dict[str, Path] = {}

    # -- paths ------------------------------------------------------------

    def tree_dir(self, inside: str) -> Path:
        """The host folder behind a writable tree, made on first use."""
        host = self.work / "trees" / inside.strip("/").replace("/", "%")
        host.mkdir(parents=True, exist_ok=True)
        self.trees[inside] = host
        return host

    def register_tree(self, inside: str, host: Path) -> None:
        """Makes a host folder that a kind binds at `inside` (a volume, say)
        reachable through host_path, read and write."""
        self.trees[inside] = host

    def disk_dir(self) -> Path:
        """Where disk images go: the machine state, else the work folder."""
        return self.state or self.work

    def on_volume(self, host: Path) -> bool:
        return str(host).startswith(str(self.work / "volumes") + "/")

    def host_path(self, inside: str) -> Path:
        """Where a path inside lies on the host: the deepest tree that holds it."""
        inside = os.path.normpath(inside)
        best = max((t for t in self.trees if inside == t or inside.startswith(t.rstrip("/") + "/")),
                   key=len, default=None)
        if best is None:
            raise SimError(f"{inside} is not in a writable tree of the simulation")
        rest = inside[len(best):].lstrip("/")
        return self.trees[best] / rest if rest else self.trees[best]

    def read(self, inside: str, binary: bool = False):
        """A file's content after the run, or None when it does not exist."""
        host = self.host_path(inside)
        if not host.is_file() or host.is_symlink():
            return None
        return host.read_bytes() if binary else host.read_text(errors="replace")

    def exists(self, inside: str) -> bool:
        return os.path.lexists(self.host_path(inside))

    def write(self, inside: str, content) -> None:
        host = self.host_path(inside)
        host.parent.mkdir(parents=True, exist_ok=True)
        host.write_bytes(content.encode() if isinstance(content, str) else content)

    def read_on_device(self, device: str, path: str, binary: bool = False):
        """A file's content on a block device of the loop_devices kind that
        holds a file system (mounted read-only for the moment), or None."""
        for kind in self.kinds:
            if hasattr(kind, "read_file"):
                found, content = kind.read_file(self, device, path, binary)
                if found:
                    return content
        raise SimError(f"{device} is not a loop device with a file system")

    def syslog(self) -> list[str]:
        """The messages logged so far, without priority, time and tag: all
        of them, including those still queued when the command ended."""
        return [text for _, text in self.catcher.complete()]

    def syslog_entries(self) -> list[tuple[int, str]]:
        return self.catcher.complete()

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        self.catcher = SyslogCatcher(self.work / "log.sock")
        for name, kind_class in KINDS.items():
            if name not in self.fixture:
                continue
            kind = kind_class()
            self.kinds.append(kind)
            self.kind_args += kind.setup(self, self.fixture[name])
        etc = self.host_path("/etc")
        for name in HOST_ETC_FILES:
            source = Path("/etc") / name
            if os.path.lexists(source) and not os.path.lexists(etc / name):
                if source.is_symlink():
                    (etc / name).symlink_to(os.readlink(source))
                else:
                    shutil.copy(source, etc / name)
        (self.host_path("/var") / "log").mkdir(exist_ok=True)
        if self.state:
            (self.state / "machine").write_text(self.MACHINE + "\n")

    def close(self):
        errors = []
        for kind in reversed(self.kinds):
            try:
                kind.teardown()
            except Exception as e:  # keep releasing the rest
                errors.append(e)
        self.kinds.clear()
        if self.catcher:
            self.catcher.close()
        self._release_stray_mounts()
        shutil.rmtree(self.work, ignore_errors=True)
        if errors:
            raise SimError(f"teardown failed: {errors}")

    def discard_made_state(self) -> None:
        """Removes the --state folder this run made, for a run that could not
        be made: it would hold a machine that never ran."""
        if self.made_state and self.state:
            shutil.rmtree(self.state, ignore_errors=True)

    def _release_stray_mounts(self):
        # Never delete through a mount that a kind forgot.
        prefix = str(self.work) + "/"
        for point in sorted((p for p in mount_points() if p.startswith(prefix)), key=len, reverse=True):
            subprocess.run(["/bin/umount", "-l", point], check=False)

    # -- running ----------------------------------------------------------

    def bwrap_args(self, cwd: str = "/") -> list[str]:
        args = [BWRAP, "--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                "--unshare-net", "--hostname", "quor-sim", "--cap-add", "ALL",
                "--tmpfs", "/", "--tmpfs", "/usr"]
        for entry in sorted(os.listdir("/usr")):
            if entry != "quor":
                args += ["--ro-bind", f"/usr/{entry}", f"/usr/{entry}"]
        for entry in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            host = Path("/") / entry
            if host.is_symlink():
                args += ["--symlink", os.readlink(host), f"/{entry}"]
            elif host.is_dir():
                args += ["--ro-bind", str(host), f"/{entry}"]
        args += ["--proc", "/proc", "--dev", "/dev", "--dir", "/root"]
        args += self.kind_args
        # Last, so that a build below /tmp or another tree stays visible inside.
        args += ["--ro-bind", str(self.build_dir), str(self.build_dir)]
        args += ["--bind", str(self.catcher.path), "/dev/log"]
        args += ["--clearenv", "--setenv", "PATH", f"/usr/sbin:/usr/bin:/sbin:/bin:{self.bin_dir}",
                 "--setenv", "HOME", "/root", "--setenv", "LANG", "C"]
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"):
            if name in os.environ:
                args += ["--setenv", name, os.environ[name]]
        args += ["--chdir", cwd]
        return args

    def run(self, argv: list[str], stdin: bytes | str | None = None, cwd: str = "/",
            timeout: float = 300, capture: bool = True,
            failing_syscalls: dict[int | tuple[int, int], int] | None = None) -> Result:
        """Runs argv inside; a bare program name is looked up on the inside PATH.
        failing_syscalls {number: errno} makes those system calls fail with
        that errno for everything inside (a seccomp filter); a key (number,
        value) only the calls whose first argument is that value."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        args = self.bwrap_args(cwd)
        pass_fds: tuple[int, ...] = ()
        filter_file = None
        if failing_syscalls:
            filter_file = tempfile.TemporaryFile()
            filter_file.write(seccomp_filter(failing_syscalls))
            filter_file.seek(0)
            pass_fds = (filter_file.fileno(),)
            args += ["--seccomp", str(filter_file.fileno())]
        command = args + ["--"] + list(argv)
        try:
            if not capture:
                done = subprocess.run(command, input=stdin, timeout=timeout, pass_fds=pass_fds)
                return Result(done.returncode, "", "")
            done = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout,
                                  pass_fds=pass_fds)
        finally:
            if filter_file:
                filter_file.close()
        return Result(done.returncode, done.stdout.decode(errors="replace"),
                      done.stderr.decode(errors="replace"))


# Audit architecture of the machine's system calls, as seccomp sees them.
_AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}


def seccomp_filter(failing: dict[int | tuple[int, int], int]) -> bytes:
    """A classic BPF program for seccomp: the listed system calls fail with
    their errno, everything else is allowed.  A key (number, value) fails the
    call only when its first argument is that value (compared in its low 32
    bits)."""
    ld_abs, jeq, ret = 0x20, 0x15, 0x06
    allow, errno_action = 0x7FFF0000, 0x00050000
    arch = _AUDIT_ARCH[os.uname().machine]
    body = []
    for key, error in sorted(failing.items(), key=lambda item: str(item[0])):
        fail = (ret, 0, 0, errno_action | (error & 0xFFFF))
        if isinstance(key, tuple):
            number, value = key
            body.append((jeq, 0, 4, number))
            body.append((ld_abs, 0, 0, 16))  # seccomp_data.args[0], low half
            body.append((jeq, 0, 1, value & 0xFFFFFFFF))
            body.append(fail)
            body.append((ld_abs, 0, 0, 0))  # the number again for the next rule
        else:
            body.append((jeq, 0, 1, key))
            body.append(fail)
    program = [(ld_abs, 0, 0, 4)]  # seccomp_data.arch
    # Skip to the final "allow" on a foreign architecture.
    program.append((jeq, 0, 1 + len(body), arch))
    program.append((ld_abs, 0, 0, 0))  # seccomp_data.nr
    program += body
    program.append((ret, 0, 0, allow))
    return b"".join(struct.pack("=HBBI", *instruction) for instruction in program)


def load_fixture(path: str) -> dict:
    """A fixture file; a name that is neither a file nor a named fixture
    (a misspelling) is a SimError, as is a file that is no JSON object."""
    try:
        with open(path) as f:
            fixture = json.load(f)
    except FileNotFoundError:
        from appliance import NAMED
        raise SimError(f"no fixture {path}: neither a file nor one of default, {', '.join(NAMED)}") from None
    except (OSError, ValueError) as e:
        raise SimError(f"fixture {path}: {e}") from None
    if not isinstance(fixture, dict):
        raise SimError(f"fixture {path}: a JSON object of fixture kinds, not {type(fixture).__name__}")
    return fixture
