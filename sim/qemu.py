"""The qemu-armel machine of quor-sim: the same fixture in a qemu-system-arm
virt guest, with the armel build and the real kernel.

The fixture's kinds are prepared on this host as for the bubblewrap machine
(so volumes, file systems and the patch are made by the same code), then
handed to the guest:

- the flash chip's image becomes pflash bank 1: the kernel makes its
  partitions from the FIS directory, /dev/mtd0.. in offset order;
- /dev/md0 and /dev/sda4 become partitions 1 and 4 of the first virtio-scsi
  disk, partition 1 a one-sided MD RAID1 without a superblock (mdadm
  --build), so the file system the host made is the array's content;
- each volume with a file system is a whole disk of its own, mounted at its
  place (a tmpfs volume is a tmpfs of its size);
- trees and files go into the guest's root, the armel programs into
  /usr/bin (cksum too, unless the fixture leaves the checksum kind off),
  the fixture's sfdisk stub to /sbin/sfdisk.

What the guest cannot serve is refused before it boots, naming the part.
The command's output (stdout and stderr together: the guest has one console)
goes to the terminal or into Result.stdout; the files named with `show` and
the system log come back over the console when the command has ended."""

from __future__ import annotations

import base64
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import time
from pathlib import Path

import machine
import quorsim
import recover
from kinds import parse_size
from machine import CHIP_SIZE, ERASE_SIZE
from simerror import SimError

REPO = Path(__file__).resolve().parent.parent
GUEST_INIT = Path(__file__).resolve().parent / "guest-init"
USERLAND_SCRIPT = Path(__file__).resolve().parent / "build-guest-userland"
# What the userland is built by: a change to either builds it again.
USERLAND_SOURCES = (USERLAND_SCRIPT, Path(__file__).resolve().parent / "armel_userland.py")

MARK = "@@ "
# The status reported when the power was cut before the command ended, as
# for a command killed by SIGKILL.
CUT_STATUS = 137
# The test kernel's parameter that cuts the power right after the N-th
# counted flash operation (0 is no cut, so the guest's cuts start at 1).
CUT_PARAMETER = "quor_cut_after"
# What that kernel prints on the console as it cuts (its only message above
# the console's log level): a run counts as cut only with this line, and only
# for the operation asked for.
CUT_LINE = re.compile(r"mtd: power cut after flash operation (\d+)$")
# Its parameter that cuts the power right after the N-th file-system flush
# (a sync, syncfs, fsync or fdatasync call on a file system with a disk
# under it, by any program since boot), and its line.
SYNC_CUT_PARAMETER = "quor_cut_after_sync"
SYNC_CUT_LINE = re.compile(r"sync: power cut after file-system flush (\d+)$")
# What that kernel logs (to its log, not the console) as each such call
# ends: the flush's number, the call, the program, the disk (or "all"), the
# counted flash operations before it, and the guest clock's nanoseconds at
# the last of them and at the flush.
SYNC_LINE = re.compile(r"sync: flush (\d+), (\w+) by (.+) on (\S+), after flash operation (\d+) "
                       r"\(at (\d+) ns\), done at (\d+) ns$")
# Its parameter that fails the K-th counted flash write with EIO, once for
# each K it lists (at most FAIL_WRITES_MAX): the fault plan's "fail write any K".
FAIL_PARAMETER = "mtd.quor_fail_write"
FAIL_WRITES_MAX = 8
FAIL_WRITE_RULE = re.compile(r"^fail write any ([1-9]\d{0,8})$")
SERVED_KINDS = {"trees", "installed", "volumes", "loop_devices", "sfdisk", "cksum", "patch_tree", "files",
                "services", "flash"}
DISK_DEVICES = {"/dev/md0": 1, "/dev/sda4": 4}   # device -> partition of the system disk
VOLUME_FS = ("ext4", "tmpfs")
PRIORITY = {"emerg": 0, "alert": 1, "crit": 2, "err": 3, "warn": 4, "warning": 4, "notice": 5, "info": 6,
            "debug": 7}
FACILITY = {"kern": 0, "user": 1, "mail": 2, "daemon": 3, "auth": 4, "syslog": 5, "lpr": 6, "news": 7,
            "uucp": 8, "cron": 9, "authpriv": 10, "ftp": 11, **{f"local{i}": 16 + i for i in range(8)}}
# busybox syslogd's file line: "Mmm dd hh:mm:ss HOST FACILITY.PRIORITY TAG[PID]: MESSAGE"
EXIT_LINE = re.compile(r"^(.*)@@ exit (\d+)$")
SYSLOG_LINE = re.compile(r"^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ (\w+)\.(\w+) ([^:\[ ]*)(?:\[\d+\])?: ?(.*)$")


def default_armel_build() -> Path:
    """$QUOR_CROSS_BUILD_DIR, else build-armel-guest/, the armel build that
    scripts/arm-guest-test (and so scripts/test) makes."""
    return Path(os.environ.get("QUOR_CROSS_BUILD_DIR", REPO / "build-armel-guest")).resolve()


def default_kernel_dir() -> Path:
    """zImage and virt.dtb of the guest: $QUOR_GUEST_KERNEL_DIR, else the
    kernel check's committed guest."""
    return Path(os.environ.get("QUOR_GUEST_KERNEL_DIR", REPO / "tests" / "kernel" / "images")).resolve()


def default_guest_build() -> Path:
    return Path(os.environ.get("QUOR_GUEST_BUILD_DIR", REPO / "build-guest")).resolve()


def unserved(fixture: dict) -> list[str]:
    """What of the fixture the guest cannot serve, each naming its part
    (the flash chip's geometry is checked once the chip is made)."""
    problems = [f"{kind}: no way to serve this kind in the guest" for kind in sorted(set(fixture) - SERVED_KINDS)]
    for volume in fixture.get("volumes") or []:
        fs = volume.get("fs", "ext4")
        if fs not in VOLUME_FS:
            problems.append(f"volume {volume.get('mount')}: the guest serves {' and '.join(VOLUME_FS)}, not {fs}")
    for device, value in sorted((fixture.get("loop_devices") or {}).items()):
        if device not in DISK_DEVICES:
            problems.append(f"loop_devices {device}: the guest's disks have only /dev/md0 and /dev/sda4")
        elif isinstance(value, dict) and value.get("fs") not in (None, "ext4"):
            problems.append(f"loop_devices {device}: the guest serves ext4 only, not {value.get('fs')}")
    flash = fixture.get("flash")
    if isinstance(flash, dict):
        problems += fault_plan(flash.get("faults"))[1]
    return problems


def fault_plan(plan: str | None) -> tuple[list[int], list[str]]:
    """The write numbers of a plan's "fail write any K" rules, the one kind
    the guest's kernel plays (its flash is QEMU's), and a problem for each
    other rule."""
    writes, problems = [], []
    for line in (plan or "").splitlines():
        rule = " ".join(line.split("#")[0].split())
        if not rule:
            continue
        match = FAIL_WRITE_RULE.match(rule)
        if match:
            writes.append(int(match.group(1)))
        else:
            problems.append(f"flash: the guest plays only \"fail write any K\" of a fault plan, not \"{rule}\" "
                            "(a power cut is had with --cut-after)")
    if len(writes) > FAIL_WRITES_MAX:
        problems.append(f"flash: the guest's kernel fails at most {FAIL_WRITES_MAX} writes, the plan names "
                        f"{len(writes)}")
    return writes, problems


def chip_problems(state: dict) -> list[str]:
    problems = []
    if state["size"] != CHIP_SIZE or state["erasesize"] != ERASE_SIZE:
        problems.append(f"flash: the guest's pflash is a {CHIP_SIZE >> 20} MiB chip with {ERASE_SIZE >> 10} KiB "
                        f"erase blocks, this chip has {state['size']} bytes and {state['erasesize']}-byte blocks")
    names = {entry["name"] for entry in state["fis"]}
    order = sorted(state["partitions"], key=lambda p: p["offset"])
    for index, part in enumerate(order):
        if part["name"] not in names:
            problems.append(f"flash: partition {part['file']} \"{part['name']}\" has no FIS entry, and the "
                            f"guest's kernel makes its partitions from the FIS directory")
        elif part["file"] != f"mtd{index}":
            problems.append(f"flash: partition {part['file']} is the {index + 1}. in offset order, and the "
                            f"guest's kernel would name it mtd{index}")
    if any(state.get("locks", [])):
        problems.append("flash: locked blocks; QEMU's pflash keeps no lock bits in its image")
    return problems


class QemuSim(quorsim.Sim):
    MACHINE = "qemu-armel"

    def __init__(self, fixture: dict | None = None, build_dir=None, armel_build=None, show=(),
                 state=None, cut_after: int | None = None, cut_on_exit: bool = False,
                 kernel_dir=None, guest_build=None, cut_after_sync: int | None = None):
        problems = unserved(fixture or {})
        self.recorded_fixture = fixture or {}
        if problems:
            raise SimError("the qemu-armel guest cannot serve this fixture: " + "; ".join(problems))
        # The failing writes are the kernel's; the host's flash serves no plan.
        self.failing_writes: list[int] = []
        if isinstance((fixture or {}).get("flash"), dict):
            fixture = {**fixture, "flash": dict(fixture["flash"])}
            self.failing_writes = fault_plan(fixture["flash"].pop("faults", None))[0]
        # The power cut is the kernel's, not the flash simulator's.
        super().__init__(fixture, build_dir, state, None, cut_on_exit)
        try:
            self._check(cut_after, cut_after_sync, armel_build, kernel_dir, guest_build, show)
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            # A state folder this refused run made would hold nothing.
            if self.made_state:
                shutil.rmtree(self.state, ignore_errors=True)
            raise

    def _check(self, cut_after, cut_after_sync, armel_build, kernel_dir, guest_build, show) -> None:
        if cut_after is not None and (cut_after < 1 or "flash" not in self.fixture):
            raise SimError("--cut-after on the qemu-armel guest needs a fixture with a flash and N >= 1")
        if cut_after_sync is not None and cut_after_sync < 1:
            raise SimError("--cut-after-sync needs N >= 1")
        if cut_after is not None and cut_after_sync is not None:
            raise SimError("one power cut at a time: --cut-after or --cut-after-sync")
        # The kernel's cut asked for, as its console line names it: ("flash", N) or ("sync", N).
        self.guest_cut = ("flash", cut_after) if cut_after is not None else \
            ("sync", cut_after_sync) if cut_after_sync is not None else None
        self.armel_build = Path(armel_build).resolve() if armel_build else default_armel_build()
        self.target_bin_dir = self.armel_build / "bin"
        self.kernel_dir = Path(kernel_dir).resolve() if kernel_dir else default_kernel_dir()
        self.guest_build = Path(guest_build).resolve() if guest_build else default_guest_build()
        self.show = list(show)
        self.shown: dict[str, bytes | None] = {}
        self.guest_syslog: list[tuple[int, str]] = []
        self.disks: list[tuple[int, Path]] = []   # (scsi id, image)
        self.machine_lines: list[str] = []
        self.root = self.work / "guest-root"
        self.seconds = 0.0
        # Checked before anything is made, so that a missing one leaves nothing behind.
        for program, package in (("qemu-system-arm", "qemu-system-arm"), ("cpio", "cpio"), ("gzip", "gzip")):
            if not shutil.which(program):
                raise SimError(f"{program} is not installed (scripts/install-deps installs {package})")
        for name in ("zImage", "virt.dtb"):
            if not (self.kernel_dir / name).is_file():
                raise SimError(f"no guest kernel: {self.kernel_dir / name} is missing")
        for name in ("updater", "cksum"):
            if not (self.target_bin_dir / name).is_file():
                raise SimError(f"no armel build: {self.target_bin_dir / name} is missing (scripts/arm-guest-test "
                               "builds it in build-armel-guest/)")

    # -- bringing the fixture up --------------------------------------------

    def start(self):
        system_disk = self.state / "sda.img" if self.state else None
        if self.rebooted and system_disk and system_disk.is_file():
            # The system disk kept its partitions: they are not made again.
            kept_devices = self.fixture.pop("loop_devices", {})
        else:
            kept_devices = None
        super().start()
        if self.kinds and getattr(self, "flash", None) is not None:
            self.flash.stop()
            problems = chip_problems(self.flash.inspect())
            if problems:
                raise SimError("the qemu-armel guest cannot serve this fixture: " + "; ".join(problems))
        self._build_root()
        devices = kept_devices if kept_devices is not None else self.fixture.get("loop_devices") or {}
        self._hand_over(devices, kept_devices is not None)

    def _hand_over(self, devices: dict, kept: bool) -> None:
        """Releases the host's mounts and loop devices and makes the guest's
        disks of their images, with the lines of /quor/machine that bring
        them up inside."""
        volumes = self.fixture.get("volumes") or []
        # With a cut ahead, only what a program flushes may survive it, not
        # what the journal's five-second commit or the flusher thread wrote
        # by chance while the emulated run was slow.
        cut = self.cut_on_exit or self.guest_cut is not None
        fs_options = ",commit=3600" if cut else ""
        for kind in reversed(self.kinds):
            kind.teardown()
        lines = ["umount_all() {", "  :"]
        unmounts = []
        setup = []
        if cut:
            setup.append("echo 360000 >/proc/sys/vm/dirty_expire_centisecs 2>/dev/null")
        if devices:
            disk = self.state / "sda.img" if self.state else self.work / "sda.img"
            if not kept:
                self._system_disk(disk, devices)
            self.disks.append((0, disk))
            setup.append("wait_disk 0 sda >/dev/null")
            if "/dev/md0" in devices:
                setup.append("mdadm --build /dev/md0 --level=1 --raid-devices=2 --force /dev/sda1 missing "
                             ">/dev/null 2>&1 || fail 'mdadm --build /dev/md0'")
                unmounts.append("mdadm --stop /dev/md0 >/dev/null 2>&1")
        next_id = 1
        for index, volume in enumerate(volumes):
            inside = volume["mount"]
            fs = volume.get("fs", "ext4")
            ro = ",ro" if volume.get("ro") else ""
            setup.append(f"mkdir -p {shlex.quote(inside)}")
            if fs == "tmpfs":
                size = parse_size(volume.get("size", "16M"))
                setup.append(f"mount -t tmpfs -o size={size},mode=0755{ro} tmpfs {shlex.quote(inside)} "
                             f"|| fail {shlex.quote('mount ' + inside)}")
            else:
                image = self.disk_dir() / "volumes" / f"{index}.img"
                self.disks.append((next_id, image))
                setup.append(f"dev=$(wait_disk {next_id})")
                setup.append(f"mount -t {fs} -o rw{fs_options}{ro} /dev/$dev {shlex.quote(inside)} "
                             f"|| fail {shlex.quote('mount ' + inside)}")
                next_id += 1
            unmounts.insert(0, f"umount {shlex.quote(inside)} || echo '@@ fail umount {inside}'")
        lines += ["  " + line for line in unmounts] + ["}"]
        self.machine_lines = [WAIT_DISK] + lines + setup

    def _system_disk(self, disk: Path, devices: dict) -> None:
        """An MBR disk: partition 1 the image of /dev/md0, 4 that of /dev/sda4,
        each copied in without its holes."""
        images = {}
        for index, (inside, value) in enumerate(sorted(devices.items())):
            value = value if isinstance(value, dict) else {"size": value}
            images[inside] = (self.disk_dir() / "loopdevs" / f"{index}.img", parse_size(value.get("size")))
        mib = 1 << 20
        start = mib
        table = ["label: dos", "unit: sectors"]
        layout = []
        for inside, number in sorted(DISK_DEVICES.items(), key=lambda item: item[1]):
            if inside not in images:
                continue
            image, size = images[inside]
            size = -(-size // mib) * mib
            layout.append((start, image))
            table.append(f"{disk}{number} : start={start // 512}, size={size // 512}, type=83")
            start += size
        with open(disk, "wb") as f:
            f.truncate(start)
        # Partition 4 without 1 to 3 is a valid table; sfdisk numbers by the name.
        done = subprocess.run(["/usr/sbin/sfdisk", "--no-reread", "--no-tell-kernel", "-q", str(disk)],
                              input="\n".join(table) + "\n", capture_output=True, text=True)
        if done.returncode != 0:
            raise SimError(f"sfdisk on {disk} failed: {done.stderr.strip()}")
        for offset, image in layout:
            copy_sparse(image, disk, offset)
            image.unlink()

    def _build_root(self) -> None:
        """The per-run archive's tree: trees and files, the armel programs,
        /init and what /quor holds."""
        root = self.root
        root.mkdir()
        for inside, host in sorted(self.trees.items()):
            if self.on_volume(host):
                continue
            target = root / inside.lstrip("/")
            shutil.copytree(host, target, symlinks=True, dirs_exist_ok=True)
        # The host's loader cache describes the host's libraries.
        (root / "etc" / "ld.so.cache").unlink(missing_ok=True)
        if self.fixture.get("installed"):
            (root / "initrd").mkdir(exist_ok=True)
        usr_bin = root / "usr" / "bin"
        usr_bin.mkdir(parents=True, exist_ok=True)
        for program in sorted(self.target_bin_dir.iterdir()):
            if program.is_file() and os.access(program, os.X_OK) and program.name != "cksum":
                shutil.copy(program, usr_bin / program.name)
        if self.fixture.get("cksum"):
            shutil.copy(self.target_bin_dir / "cksum", usr_bin / "cksum")
        if "sfdisk" in self.fixture:
            for place in ("sbin", "usr/sbin"):
                (root / place).mkdir(parents=True, exist_ok=True)
                shutil.copy(self.work / "sfdisk", root / place / "sfdisk")
        shutil.copy(GUEST_INIT, root / "init")
        (root / "quor").mkdir()

    # -- running ------------------------------------------------------------

    def userland(self) -> Path:
        archive = self.guest_build / "userland.cpio.gz"
        if not archive.is_file() or max(p.stat().st_mtime for p in USERLAND_SOURCES) > archive.stat().st_mtime:
            done = subprocess.run([str(USERLAND_SCRIPT), str(self.armel_build), str(self.guest_build)])
            if done.returncode != 0 or not archive.is_file():
                raise SimError(f"the guest's userland could not be built ({USERLAND_SCRIPT})")
        return archive

    def qemu_argv(self, initrd: Path) -> list[str]:
        append = "console=ttyAMA0 panic=-1 loglevel=1"
        if self.guest_cut is not None:
            where, n = self.guest_cut
            append += f" {CUT_PARAMETER if where == 'flash' else SYNC_CUT_PARAMETER}={n}"
        if self.failing_writes:
            append += f" {FAIL_PARAMETER}={','.join(map(str, self.failing_writes))}"
        return machine.qemu_argv(kernel=self.kernel_dir / "zImage", dtb=self.kernel_dir / "virt.dtb", initrd=initrd,
                                 append=append,
                                 flash=self.flash.state / "chip.img" if "flash" in self.fixture else None,
                                 disks=self.disks, disk_options="cache=writeback")

    def run(self, argv: list[str], stdin=None, cwd: str = "/", timeout: float = 600, capture: bool = True,
            failing_syscalls=None, echo: bool = False) -> quorsim.Result:
        """With echo the console is printed as it comes, and captured too."""
        if stdin is not None or failing_syscalls:
            raise SimError("the qemu-armel guest takes no stdin and no failing system calls")
        if self.state is not None and recover.is_update(argv):
            # What a recovery boot of this machine runs again (recover.py).
            recover.record(self.state, self.recorded_fixture, argv, cwd)
        quor = self.root / "quor"
        (quor / "machine").write_text("\n".join(self.machine_lines) + "\n")
        (quor / "command").write_text(f"cd {shlex.quote(cwd)} || exit 125\nexec {shlex.join(argv)}\n")
        (quor / "show").write_text("".join(path + "\n" for path in self.show))
        (quor / "cut-on-exit").unlink(missing_ok=True)
        if self.cut_on_exit:
            (quor / "cut-on-exit").write_text("")
        initrd = self.work / "guest.initrd"
        listing = subprocess.run(["find", ".", "-mindepth", "1"], cwd=self.root, capture_output=True, check=True)
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=self.root, input=listing.stdout,
                                 capture_output=True)
        if archive.returncode != 0:
            raise SimError(f"cpio of the guest's root failed: {archive.stderr.decode(errors='replace')}")
        # The kernel unpacks concatenated archives one after the other.
        with open(initrd, "wb") as f:
            userland = self.userland().read_bytes()
            f.write(userland)
            # An uncompressed archive must start 4-byte aligned; zeros between are skipped.
            f.write(b"\0" * (-len(userland) % 512))
            f.write(archive.stdout)
        started = time.monotonic()
        process = subprocess.Popen(self.qemu_argv(initrd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        output = []
        status = None
        cut = None
        section = None
        body: list[str] = []
        failures = []
        try:
            for raw in console_lines(process, started + timeout, timeout):
                line = raw.decode(errors="replace").rstrip("\r\n")
                if section is not None:
                    if line in ("@@ show-end", "@@ syslog-end"):
                        data = base64.b64decode("".join(body))
                        if section == "syslog":
                            self.guest_syslog = parse_syslog(data.decode(errors="replace"))
                        else:
                            self.shown[section] = data
                        section, body = None, []
                    else:
                        body.append(line)
                elif EXIT_LINE.match(line) and status is None:
                    # Output that did not end its line shares the exit's.
                    rest, number = EXIT_LINE.match(line).groups()
                    if rest and capture:
                        output.append(rest)
                    if rest and (echo or not capture):
                        print(rest, flush=True)
                    status = int(number)
                elif line.startswith("@@ show-begin "):
                    section = line[len("@@ show-begin "):]
                elif line.startswith("@@ show-absent "):
                    self.shown[line[len("@@ show-absent "):]] = None
                elif line == "@@ syslog-begin":
                    section = "syslog"
                elif line.startswith("@@ fail "):
                    failures.append(line[len("@@ fail "):])
                elif line.startswith("@@ warn "):
                    print(f"quor-sim: guest: {line[len('@@ warn '):]}", file=sys.stderr)
                elif line == "@@ power-off":
                    pass
                elif status is None:
                    if match := CUT_LINE.search(line):
                        cut = ("flash", int(match.group(1)))
                    elif match := SYNC_CUT_LINE.search(line):
                        cut = ("sync", int(match.group(1)))
                    if capture:
                        output.append(line)
                    if echo or not capture:
                        print(line, flush=True)
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            self.seconds = time.monotonic() - started
        stderr = process.stderr.read().decode(errors="replace")
        if failures and status is None:
            raise SimError("the guest failed: " + "; ".join(failures))
        if status is None:
            if cut is None or cut != self.guest_cut:
                raise SimError(f"the guest stopped before the command ended (qemu {process.returncode}: "
                               f"{stderr.strip()[:300]})")
            status = CUT_STATUS
        if failures:
            raise SimError("the guest failed after the command: " + "; ".join(failures))
        return quorsim.Result(status, "\n".join(output) + ("\n" if output else ""), "")

    # -- after the run ------------------------------------------------------

    def read(self, inside: str, binary: bool = False):
        if inside not in self.shown:
            if inside in self.show:
                return None
            raise SimError(f"{inside}: the guest returns only the files named with show")
        data = self.shown[inside]
        if data is None:
            return None
        return data if binary else data.decode(errors="replace")

    def syslog(self) -> list[str]:
        return [text for _, text in self.guest_syslog]

    def syslog_entries(self) -> list[tuple[int, str]]:
        return list(self.guest_syslog)


def console_lines(process, deadline: float, timeout: float):
    """The guest's console output line by line, until QEMU closes it; a
    SimError once the deadline has passed, whether the guest talks or not."""
    fd = process.stdout.fileno()
    pending = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not select.select([fd], [], [], remaining)[0]:
            raise SimError(f"the guest did not end within {timeout} s")
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            break
        *lines, pending = (pending + chunk).split(b"\n")
        yield from lines
    if pending:
        yield pending


# The system disk is scsi-id 0: sda.  A volume's disk is found by its scsi
# id, since nothing promises the order in which the kernel names disks.
WAIT_DISK = r"""wait_disk() {
  tries=0
  while [ $tries -lt 100 ]; do
    for d in /sys/block/sd*; do
      [ -e "$d/device" ] || continue
      case $(readlink "$d/device") in
        *:0:$1:0)
          name=${d##*/}
          [ -z "$2" ] || [ "$name" = "$2" ] || fail "the disk of scsi id $1 is $name, not $2"
          echo "$name"
          return 0 ;;
      esac
    done
    sleep 0.05
    tries=$((tries + 1))
  done
  fail "no disk with scsi id $1"
}"""


def parse_syslog(text: str) -> list[tuple[int, str]]:
    entries = []
    for line in text.splitlines():
        match = SYSLOG_LINE.match(line)
        if match:
            facility, priority, _, message = match.groups()
            if facility == "syslog":
                continue
            entries.append((FACILITY.get(facility, 1) * 8 + PRIORITY.get(priority, 7), message))
        elif line and " syslog." not in line:  # syslogd's own start and end
            entries.append((-1, line))
    return entries


def copy_sparse(source: Path, target: Path, offset: int) -> None:
    """Copies source into target at offset, only its data, not its holes."""
    with open(source, "rb") as src, open(target, "r+b") as dst:
        size = os.fstat(src.fileno()).st_size
        position = 0
        while position < size:
            try:
                data_start = os.lseek(src.fileno(), position, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            data_end = os.lseek(src.fileno(), data_start, os.SEEK_HOLE)
            src.seek(data_start)
            dst.seek(offset + data_start)
            remaining = data_end - data_start
            while remaining:
                chunk = src.read(min(remaining, 1 << 20))
                dst.write(chunk)
                remaining -= len(chunk)
            position = data_end
