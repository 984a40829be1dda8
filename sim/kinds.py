"""Fixture kinds of the simulated appliance.  Each kind prepares host-side
state in setup() and returns the bubblewrap arguments that put it inside;
teardown() releases what it made.  Kinds are set up in the order of KINDS and
torn down in reverse."""

from __future__ import annotations

import json
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Protocol

from simerror import SimError

# Writable trees every appliance has; fixtures may add more ("trees").
BASE_TREES = ("/tmp", "/run", "/var", "/etc", "/etc.defaults")


class Host(Protocol):
    """What a kind uses of the simulation that sets it up (quorsim.Sim and
    the machines built on it): named here so this module needs none of them."""

    work: Path
    state: Path | None
    rebooted: bool
    cut_after: int | None
    bin_dir: Path
    target_bin_dir: Path
    trees: dict[str, Path]

    def tree_dir(self, inside: str) -> Path: ...
    def register_tree(self, inside: str, host: Path) -> None: ...
    def disk_dir(self) -> Path: ...
    def on_volume(self, host: Path) -> bool: ...
    def host_path(self, inside: str) -> Path: ...
    def read(self, inside: str, binary: bool = False): ...
    def write(self, inside: str, content) -> None: ...
    def read_on_device(self, device: str, path: str, binary: bool = False): ...


def write_file(host: Path, value) -> None:
    """One file of a fixture: the content (str or bytes), or a dict with one
    of content / symlink / dir / copy (a host folder copied whole, with its
    modes: an unpacked patch, say), an optional mode and an optional owner (a
    user id, for the link itself when it is one)."""
    host.parent.mkdir(parents=True, exist_ok=True)
    if not isinstance(value, dict):
        value = {"content": value}
    if "symlink" in value:
        host.symlink_to(value["symlink"])
    elif "copy" in value:
        if not Path(value["copy"]).is_dir():
            raise SimError(f"files: {value['copy']} is not a folder to copy")
        shutil.copytree(value["copy"], host, symlinks=True, dirs_exist_ok=True)
    elif value.get("dir"):
        host.mkdir(parents=True, exist_ok=True)
    else:
        content = value.get("content", "")
        host.write_bytes(content.encode() if isinstance(content, str) else content)
    if "mode" in value and "symlink" not in value:
        host.chmod(value["mode"])
    if "owner" in value:
        os.lchown(host, value["owner"], value["owner"])


class Kind:
    def setup(self, sim: Host, spec) -> list[str]:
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
            if sim.rebooted and sim.on_volume(host):
                continue  # the volume kept what the last run left
            write_file(host, value)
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

    def image(self, path: Path, size: int, keep: bool = False) -> str:
        """A loop device on a new sparse image file, or with `keep` on the
        image file as it stands (a machine's state after a reboot)."""
        if not keep:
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
    "xfs" | "tmpfs", "size": "64M", "ro": False, "files": {}}.  Each is an
    image file on a loop device (tmpfs: a tmpfs of that size), mounted on the
    host under the work directory and bound in, so statfs and /proc/mounts
    inside tell the truth.  Two volumes with the same mount point stack, the
    later on top.  "files" maps a path below the volume to its content (str or
    bytes), written before a read-only volume turns read-only; a small file
    takes one 4 KiB block of a tmpfs.  sim.read and sim.write reach volumes.
    With a machine state (sim.state) the images live there, and a later start
    on the same state takes them as they are, files and all; a tmpfs starts
    empty, as after any reboot."""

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
            files = volume.get("files") or {}
            options = ["ro"] if volume.get("ro") and not files else []
            if fstype == "tmpfs":
                # An appliance's volume is root's, 0755: tmpfs would make it 1777.
                self.loops.mount("tmpfs", point, "tmpfs", options + [f"size={size}", "mode=0755"])
            elif fstype in self.MKFS:
                image = sim.disk_dir() / "volumes" / f"{index}.img"
                image.parent.mkdir(parents=True, exist_ok=True)
                kept = sim.rebooted and image.is_file()
                device = self.loops.image(image, size, keep=kept)
                if not kept:
                    _run_checked(self.MKFS[fstype] + [device])
                self.loops.mount(device, point, fstype, options)
                if kept:
                    files = {}
            else:
                raise SimError(f"volume {inside}: unsupported file system {fstype}")
            write_files(point, files)
            if files and volume.get("ro"):
                _run_checked(["/bin/mount", "-o", "remount,ro", str(point)])
            sim.register_tree(inside, point)  # readable after a run, also when read-only inside
            args += ["--ro-bind" if volume.get("ro") else "--bind", str(point), inside]
        return args

    def teardown(self):
        self.loops.release()


def write_files(root: Path, files: dict) -> None:
    """Writes {path: value} below root, each as write_file does."""
    for inside, value in (files or {}).items():
        write_file(root / inside.lstrip("/"), value)


class LoopDevices(Kind):
    """Block devices inside backed by loop devices on sparse image files:
    {"/dev/md0": {"size": "64M"}} (or just the size).  With "fs" ("ext4",
    "ext2") the device holds a fresh file system, and "files" ({path:
    content}, as the files kind takes them) are written into it first: a
    system partition with its /etc.defaults/VERSION, or a boot partition with
    its images.  sim.read_on_device(device, path) reads a file back after a
    run.  With a machine state the images live there and are kept as they
    are by a later start on it."""

    MKFS = {"ext4": ["/usr/sbin/mkfs.ext4", "-q", "-F"], "ext2": ["/usr/sbin/mkfs.ext2", "-q", "-F"]}

    def __init__(self):
        self.loops = LoopImages()
        self.with_fs: dict[str, tuple[str, str]] = {}  # inside -> (loop device, fs)

    def setup(self, sim, spec):
        args = []
        for index, (inside, value) in enumerate(sorted((spec or {}).items())):
            value = value if isinstance(value, dict) else {"size": value}
            size = parse_size(value.get("size"))
            image = sim.disk_dir() / "loopdevs" / f"{index}.img"
            image.parent.mkdir(parents=True, exist_ok=True)
            kept = sim.rebooted and image.is_file()
            device = self.loops.image(image, size, keep=kept)
            fstype = value.get("fs")
            if fstype:
                if fstype not in self.MKFS:
                    raise SimError(f"{inside}: unsupported file system {fstype}")
                if not kept:
                    _run_checked(self.MKFS[fstype] + [device])
                self.with_fs[inside] = (device, fstype)
                if value.get("files") and not kept:
                    point = sim.work / "loopdevs" / f"{index}.mnt"
                    self._mounted(device, fstype, point, [], lambda: write_files(point, value["files"]))
            args += ["--dev-bind", device, inside]
        return args

    def read_file(self, sim, inside, path, binary):
        if inside not in self.with_fs:
            return False, None
        device, fstype = self.with_fs[inside]
        point = sim.work / "loopdevs" / "read.mnt"
        result = []

        def read():
            host = point / path.lstrip("/")
            if host.is_file() and not host.is_symlink():
                result.append(host.read_bytes() if binary else host.read_text(errors="replace"))

        self._mounted(device, fstype, point, ["ro"], read)
        return True, (result[0] if result else None)

    @staticmethod
    def _mounted(device, fstype, point, options, action):
        point.mkdir(parents=True, exist_ok=True)
        argv = ["/bin/mount", "-t", fstype] + (["-o", ",".join(options)] if options else [])
        _run_checked(argv + [device, str(point)])
        try:
            action()
        finally:
            _run_checked(["/bin/umount", str(point)])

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
    taken down.  With a machine state the chip lives in STATE/flashsim, its
    bytes also as STATE/flash.img (the same file), and a later start on that
    state powers the chip on again: the partitions are made from the FIS
    directory, as a booting kernel makes them.  sim.cut_after adds a power
    cut after that many flash operations to the plan."""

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
        state = sim.state / "flashsim" if sim.state else None
        self.chip = FlashChip(sim.bin_dir / "quor-flashsim", work, state)
        sim.flash = self.chip
        if sim.rebooted and (self.chip.state / "chip").is_file():
            self.chip.remap_from_fis()
        else:
            if state:
                shutil.rmtree(state, ignore_errors=True)  # what a start that failed halfway left
                state.mkdir(parents=True)
            self.chip.create(spec.get("description"), spec.get("images"))
            if state:
                flash_img = sim.state / "flash.img"
                flash_img.unlink(missing_ok=True)
                os.link(state / "chip.img", flash_img)
        faults = spec.get("faults")
        if sim.cut_after is not None:
            faults = (faults or "") + f"power-cut {sim.cut_after}\n"
        self.chip.serve(faults)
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
    bytes is written to a file of the work directory first, and a "source"
    of "@build/NAME" is the build's program NAME (the updater).  A patch below a
    writable volume ("/volume1/upd@te") is built on that volume's file system,
    as the management software unpacks it there.
    "texts":
    {language: strings} adds texts/<language>/strings, the strings a dict of
    key to text (written key=text, one a line) or the file's text itself."""

    def setup(self, sim, spec):
        args = []
        for index, (inside, description) in enumerate(sorted((spec or {}).items())):
            sources = sim.work / f"patch-{index}-sources"
            sources.mkdir()
            description = json.loads(json.dumps(description, default=self._bytes_to_marker))
            texts = description.pop("texts", None)
            if texts:
                for language, strings in texts.items():
                    path = sources / "texts" / language / "strings"
                    path.parent.mkdir(parents=True)
                    if isinstance(strings, dict):
                        strings = "".join(f"{key}={text}\n" for key, text in strings.items())
                    path.write_text(strings)
                description.setdefault("files", []).append({"name": "texts", "source": str(sources / "texts")})
            for group in ("images", "companions", "control", "files", "payload"):
                entries = description.get(group)
                for entry in entries if isinstance(entries, list) else [entries] if entries else []:
                    source = entry.get("source", "")
                    if source.startswith("@build/"):  # a program of the build, such as the updater
                        entry["source"] = str(sim.target_bin_dir / source.removeprefix("@build/"))
                    content = entry.get("content")
                    if isinstance(content, dict) and "__bytes__" in content:
                        path = sources / entry["name"]
                        path.write_bytes(bytes.fromhex(content["__bytes__"]))
                        del entry["content"]
                        entry["source"] = str(path)
            on_volume = self._volume_path(sim, inside)
            if on_volume and sim.rebooted:
                continue  # the volume kept it, as it stood when the machine stopped
            description_file = sim.work / f"patch-{index}.json"
            description_file.write_text(json.dumps(description))
            host = on_volume if on_volume else sim.tree_dir(inside)  # quor-mkpatch takes its place
            # Fixtures build the odd patches whose refusals the tests show.
            _run_checked([str(sim.bin_dir / "quor-mkpatch"), "--no-updater-checks", str(description_file), str(host)])
            if not on_volume:
                args += ["--bind", str(host), inside]
        return args

    @staticmethod
    def _volume_path(sim, inside):
        try:
            host = sim.host_path(inside)
        except SimError:
            return None
        return host if sim.on_volume(host) else None

    @staticmethod
    def _bytes_to_marker(value):
        if isinstance(value, bytes):
            return {"__bytes__": value.hex()}
        raise TypeError(f"not JSON: {value!r}")


class Services(Kind):
    """Service configuration files: {"base": {name: config}, "override":
    {...}, "runtime": {...}} written to /usr/quor/etc/quorservice.d,
    /usr/quor/etc/quorservice.override and /run/quorservice/service.  A name
    is the service's (the file is name + ".cfg"), or an exact file name when
    it holds a dot.  A config that is a dict or list is written as JSON, a str
    or bytes as it stands (to plant files that are not JSON).  The base folder
    always exists; /usr/quor/etc becomes a writable tree."""

    FOLDERS = {
        "base": "/usr/quor/etc/quorservice.d",
        "override": "/usr/quor/etc/quorservice.override",
        "runtime": "/run/quorservice/service",
    }

    def setup(self, sim, spec):
        spec = spec or {}
        unknown = set(spec) - set(self.FOLDERS)
        if unknown:
            raise SimError(f"services: unknown layers {', '.join(sorted(unknown))}")
        args = []
        if "/usr/quor/etc" not in sim.trees:  # a "trees" entry already binds it
            args = ["--bind", str(sim.tree_dir("/usr/quor/etc")), "/usr/quor/etc"]
        sim.host_path(self.FOLDERS["base"]).mkdir(parents=True, exist_ok=True)
        for layer, configs in spec.items():
            folder = sim.host_path(self.FOLDERS[layer])
            folder.mkdir(parents=True, exist_ok=True)
            for name, config in (configs or {}).items():
                path = folder / (name if "." in name else name + ".cfg")
                if isinstance(config, bytes):
                    path.write_bytes(config)
                elif isinstance(config, str):
                    path.write_text(config)
                else:
                    path.write_text(json.dumps(config, indent=4))
        return args


# The order of setup.  New kinds go here.
KINDS: dict[str, type[Kind]] = {
    "trees": Trees,
    "installed": Installed,
    "volumes": Volumes,
    "loop_devices": LoopDevices,
    "sfdisk": Sfdisk,
    "cksum": Cksum,
    "patch_tree": PatchTree,
    "files": Files,  # after the volumes and patches, so files can go into them
    "services": Services,
    "flash": Flash,
}

DEFAULTS = {"installed": True, "trees": {}, "cksum": True}
