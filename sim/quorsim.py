"""The simulated appliance: a private root built with bubblewrap, in which the
real binaries run unchanged against the appliance's paths.

A fixture is a dict; each key names a fixture kind from KINDS, each value is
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
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

BWRAP = "/usr/bin/bwrap"
REPO = Path(__file__).resolve().parent.parent

# Writable trees every appliance has; fixtures may add more ("trees").
BASE_TREES = ("/tmp", "/run", "/var", "/etc", "/etc.defaults")

# What the C library needs from the host's /etc to run programs.
HOST_ETC_FILES = ("ld.so.cache", "passwd", "group", "nsswitch.conf", "localtime", "hosts")


def default_build_dir() -> Path:
    return Path(os.environ.get("QUOR_BUILD_DIR", REPO / "build")).resolve()


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str


class SimError(Exception):
    pass


# --------------------------------------------------------------------------
# Fixture kinds.  Each kind prepares host-side state in setup() and returns the
# bubblewrap arguments that put it inside; teardown() releases what it made.
# Kinds are set up in the order of KINDS and torn down in reverse.


class Kind:
    def setup(self, sim: "Sim", spec) -> list[str]:
        return []

    def teardown(self) -> None:
        pass


class Trees(Kind):
    """Writable folders inside, each backed by a folder of the work directory.
    The value maps an inside path to None (empty) or a host folder to copy."""

    def setup(self, sim, spec):
        args = []
        for inside in list(BASE_TREES) + sorted((spec or {}).keys()):
            host = sim.tree_dir(inside)
            source = (spec or {}).get(inside)
            if source:
                shutil.copytree(source, host, symlinks=True, dirs_exist_ok=True)
            args += ["--bind", str(host), inside]
        return args


class Files(Kind):
    """Files placed in the writable trees.  A value is the content (str or
    bytes) or a dict with one of content / symlink / dir, and an optional mode."""

    def setup(self, sim, spec):
        for inside, value in (spec or {}).items():
            host = sim.host_path(inside)
            host.parent.mkdir(parents=True, exist_ok=True)
            if not isinstance(value, dict):
                value = {"content": value}
            if "symlink" in value:
                host.symlink_to(value["symlink"])
                continue
            if value.get("dir"):
                host.mkdir(parents=True, exist_ok=True)
            else:
                content = value.get("content", "")
                host.write_bytes(content.encode() if isinstance(content, str) else content)
            if "mode" in value:
                host.chmod(value["mode"])
        return []


class Installed(Kind):
    """True (default): an installed system, /initrd present.  False: the
    installer environment."""

    def setup(self, sim, spec):
        return ["--dir", "/initrd"] if spec else []


def parse_size(value) -> int:
    """Bytes from an int or a text such as "64M", "1G", "4096"."""
    if isinstance(value, int):
        return value
    text = str(value).strip().upper().removesuffix("B").removesuffix("I")
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


def _run_checked(argv: list[str]) -> str:
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise SimError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout.strip()


class LoopImages:
    """Image files on loop devices and host mounts of them, released in reverse
    order of creation (mounts before the devices they sit on)."""

    def __init__(self):
        self.devices: list[str] = []
        self.mounts: list[str] = []

    def image(self, path: Path, size: int) -> str:
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: only what the file system writes takes room
        device = _run_checked(["/usr/sbin/losetup", "--find", "--show", str(path)])
        self.devices.append(device)
        return device

    def mount(self, source: str, point: Path, fstype: str, options: list[str]) -> None:
        point.mkdir(parents=True, exist_ok=True)
        argv = ["/bin/mount", "-t", fstype]
        if options:
            argv += ["-o", ",".join(options)]
        _run_checked(argv + [source, str(point)])
        self.mounts.append(str(point))

    def release(self) -> None:
        errors = []
        for point in reversed(self.mounts):
            if subprocess.run(["/bin/umount", point], capture_output=True).returncode != 0:
                if subprocess.run(["/bin/umount", "-l", point], capture_output=True).returncode != 0:
                    errors.append(f"umount {point}")
        self.mounts.clear()
        for device in reversed(self.devices):
            if subprocess.run(["/usr/sbin/losetup", "-d", device], capture_output=True).returncode != 0:
                errors.append(f"losetup -d {device}")
        self.devices.clear()
        if errors:
            raise SimError("not released: " + ", ".join(errors))


class Volumes(Kind):
    """Data volumes: a list of {"mount": "/volume1", "fs": "ext4" | "btrfs" |
    "xfs" | "tmpfs", "size": "64M", "ro": False}.  Each is an image file on a
    loop device (tmpfs: a tmpfs of that size), mounted on the host under the
    work directory and bound in, so statfs and /proc/mounts inside tell the
    truth.  Two volumes with the same mount point stack, the later on top."""

    MKFS = {
        "ext4": ["/usr/sbin/mkfs.ext4", "-q", "-F"],
        "btrfs": ["/usr/sbin/mkfs.btrfs", "-q", "-f"],
        "xfs": ["/usr/sbin/mkfs.xfs", "-q", "-f"],
    }
    # Smallest sizes the tools accept, as defaults.
    DEFAULT_SIZE = {"ext4": "32M", "btrfs": "128M", "xfs": "320M", "tmpfs": "16M"}

    def __init__(self):
        self.loops = LoopImages()

    def setup(self, sim, spec):
        args = []
        for index, volume in enumerate(spec or []):
            fstype = volume.get("fs", "ext4")
            inside = volume["mount"]
            size = parse_size(volume.get("size", self.DEFAULT_SIZE.get(fstype, "32M")))
            point = sim.work / "volumes" / str(index)
            options = ["ro"] if volume.get("ro") else []
            if fstype == "tmpfs":
                self.loops.mount("tmpfs", point, "tmpfs", options + [f"size={size}"])
            elif fstype in self.MKFS:
                image = sim.work / "volumes" / f"{index}.img"
                image.parent.mkdir(parents=True, exist_ok=True)
                device = self.loops.image(image, size)
                _run_checked(self.MKFS[fstype] + [device])
                self.loops.mount(device, point, fstype, options)
            else:
                raise SimError(f"volume {inside}: unsupported file system {fstype}")
            args += ["--ro-bind" if volume.get("ro") else "--bind", str(point), inside]
        return args

    def teardown(self):
        self.loops.release()


class LoopDevices(Kind):
    """Block devices inside backed by loop devices on sparse image files:
    {"/dev/md0": {"size": "64M"}} (or just the size)."""

    def __init__(self):
        self.loops = LoopImages()

    def setup(self, sim, spec):
        args = []
        for index, (inside, value) in enumerate(sorted((spec or {}).items())):
            size = parse_size(value.get("size") if isinstance(value, dict) else value)
            image = sim.work / "loopdevs" / f"{index}.img"
            image.parent.mkdir(parents=True, exist_ok=True)
            args += ["--dev-bind", self.loops.image(image, size), inside]
        return args

    def teardown(self):
        self.loops.release()


class Sfdisk(Kind):
    """A stub /sbin/sfdisk: for `sfdisk -l -uS -N<n> /dev/<disk>` it prints the
    text the fixture gives, {"/dev/sda": {"1": "/dev/sda1 2048 ... fd Linux"}},
    and fails for any other disk or partition.  Every call's arguments are
    appended to /run/sfdisk.calls."""

    CALLS = "/run/sfdisk.calls"

    def setup(self, sim, spec):
        lines = ["#!/bin/sh", f'printf "%s\\n" "$*" >> {self.CALLS}', 'case "$3 $4" in']
        for disk, partitions in sorted((spec or {}).items()):
            for number, text in sorted(partitions.items()):
                if not text.endswith("\n"):
                    text += "\n"
                pattern = shlex.quote(f"-N{number} {disk}")
                lines.append(f"{pattern}) printf %s {shlex.quote(text)} ;;")
        lines += ["*) exit 1 ;;", "esac", "exit 0", ""]
        script = sim.work / "sfdisk"
        script.write_text("\n".join(lines))
        script.chmod(0o755)
        # /sbin is a link to usr/sbin: the stub goes over the host's tool.
        if not os.path.exists("/usr/sbin/sfdisk"):
            raise SimError("the sfdisk stub needs /usr/sbin/sfdisk on the host to bind over (package fdisk)")
        return ["--ro-bind", str(script), "/usr/sbin/sfdisk"]


class Flash(Kind):
    """The NOR flash, served by quor-flashsim and bound at /dev/mtd0.. inside:
    True for the default chip, or {"description": text, "images": {name:
    bytes}, "faults": plan text}; image names are files next to the
    description.  The chip is `sim.flash` (a flashsim.FlashChip): tests may
    inspect it, stop it and serve it again between runs.  Its mount is always
    taken down."""

    def __init__(self):
        self.chip = None

    def setup(self, sim, spec):
        sim_dir = str(Path(__file__).resolve().parent)
        if sim_dir not in sys.path:
            sys.path.insert(0, sim_dir)
        from flashsim import FlashChip

        spec = spec if isinstance(spec, dict) else {}
        work = sim.work / "flash"
        work.mkdir()
        self.chip = FlashChip(sim.bin_dir / "quor-flashsim", work)
        sim.flash = self.chip
        self.chip.create(spec.get("description"), spec.get("images"))
        self.chip.serve(spec.get("faults"))
        args = []
        for device in self.chip.devices():
            args += ["--bind", str(device), f"/dev/{device.name}"]
        return args

    def teardown(self):
        if self.chip:
            self.chip.stop()


class Cksum(Kind):
    """Our checksum program bound at /usr/bin/cksum, where the updater runs it
    (on by default; False leaves the host's)."""

    def setup(self, sim, spec):
        if not spec:
            return []
        tool = sim.bin_dir / "cksum"
        if not tool.exists():
            raise SimError(f"no {tool}: build the target quor_cksum")
        return ["--ro-bind", str(tool), "/usr/bin/cksum"]


class PatchTree(Kind):
    """Patch directories built by quor-mkpatch, each a writable tree:
    {"/.quor/patch": description}.  The description is what quor-mkpatch
    reads (see its --help), with host paths as sources; a "content" given as
    bytes is written to a file of the work directory first."""

    def setup(self, sim, spec):
        args = []
        for index, (inside, description) in enumerate(sorted((spec or {}).items())):
            sources = sim.work / f"patch-{index}-sources"
            sources.mkdir()
            description = json.loads(json.dumps(description, default=self._bytes_to_marker))
            for group in ("images", "companions", "control", "files", "payload"):
                entries = description.get(group)
                for entry in entries if isinstance(entries, list) else [entries] if entries else []:
                    content = entry.get("content")
                    if isinstance(content, dict) and "__bytes__" in content:
                        path = sources / entry["name"]
                        path.write_bytes(bytes.fromhex(content["__bytes__"]))
                        del entry["content"]
                        entry["source"] = str(path)
            description_file = sim.work / f"patch-{index}.json"
            description_file.write_text(json.dumps(description))
            host = sim.tree_dir(inside)  # empty: quor-mkpatch takes its place
            _run_checked([str(sim.bin_dir / "quor-mkpatch"), str(description_file), str(host)])
            args += ["--bind", str(host), inside]
        return args

    @staticmethod
    def _bytes_to_marker(value):
        if isinstance(value, bytes):
            return {"__bytes__": value.hex()}
        raise TypeError(f"not JSON: {value!r}")


# The order of setup.  New kinds go here.
KINDS: dict[str, type[Kind]] = {
    "trees": Trees,
    "installed": Installed,
    "files": Files,
    "volumes": Volumes,
    "loop_devices": LoopDevices,
    "sfdisk": Sfdisk,
    "cksum": Cksum,
    "patch_tree": PatchTree,
    "flash": Flash,
}

DEFAULTS = {"installed": True, "trees": {}, "cksum": True}


# --------------------------------------------------------------------------


class SyslogCatcher:
    """Collects the datagrams that syslog(3) sends to /dev/log."""

    # "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE" as the C library sends it.
    LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (?:[^:\[ ]*)(?:\[\d+\])?: ?(.*)$", re.S)

    def __init__(self, path: Path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(path))
        os.chmod(path, 0o666)
        self.messages: list[tuple[int, str]] = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if data == b"\0stop":
                return
            text = data.decode(errors="replace").rstrip("\n\0")
            match = self.LINE.match(text)
            entry = (int(match.group(1)), match.group(2)) if match else (-1, text)
            with self.lock:
                self.messages.append(entry)

    def close(self):
        # Datagrams already queued are read before the stop marker.
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(b"\0stop", str(self.path))
            except OSError:
                pass
        self.thread.join(timeout=5)
        self.sock.close()


class Sim:
    def __init__(self, fixture: dict | None = None, build_dir: Path | str | None = None):
        self.fixture = {**DEFAULTS, **(fixture or {})}
        unknown = set(self.fixture) - set(KINDS)
        if unknown:
            raise SimError(f"unknown fixture kinds: {', '.join(sorted(unknown))}")
        self.build_dir = Path(build_dir).resolve() if build_dir else default_build_dir()
        self.bin_dir = self.build_dir / "bin"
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

    def syslog(self) -> list[str]:
        """The messages logged so far, without priority, time and tag."""
        with self.catcher.lock:
            return [text for _, text in self.catcher.messages]

    def syslog_entries(self) -> list[tuple[int, str]]:
        with self.catcher.lock:
            return list(self.catcher.messages)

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

    def _release_stray_mounts(self):
        # Never delete through a mount that a kind forgot.
        prefix = str(self.work) + "/"
        with open("/proc/self/mounts") as f:
            points = [line.split()[1] for line in f]
        for point in sorted((p for p in points if p.startswith(prefix)), key=len, reverse=True):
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
            timeout: float = 300, capture: bool = True) -> Result:
        """Runs argv inside; a bare program name is looked up on the inside PATH."""
        if isinstance(stdin, str):
            stdin = stdin.encode()
        command = self.bwrap_args(cwd) + ["--"] + list(argv)
        if not capture:
            done = subprocess.run(command, input=stdin, timeout=timeout)
            return Result(done.returncode, "", "")
        done = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout)
        return Result(done.returncode, done.stdout.decode(errors="replace"),
                      done.stderr.decode(errors="replace"))


def load_fixture(path: str) -> dict:
    with open(path) as f:
        return json.load(f)
