"""quor-flashsim against the real mtd-utils and raw MTD requests: the chip
must answer as the kernel's MTD character driver does, keep its state across
serves and inject the faults its plan asks for."""

import errno
import fcntl
import os
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402
from flashsim import FlashChip  # noqa: E402
from conftest import assert_same_bytes  # noqa: E402

K = 1024
BLOCK = 64 * K

MEMGETINFO = 0x80204D01
MEMERASE = 0x40084D02
MEMLOCK = 0x40084D05
MEMUNLOCK = 0x40084D06
MEMERASE64 = 0x40104D14
MEMISLOCKED = 0x80084D17
RESIZE = 0x40084D16
FIS_UPDATE = 0x401C4D17
UNKNOWN = 0x40044D63  # _IOW('M', 99, int)

# A 1 MiB chip: mtd0 2 blocks, mtd1 4, mtd2 7, then one block each.
LAYOUT = """\
chip size=1M erasesize=64K
part mtd0 name=RedBoot offset=0 size=128K image=redboot.bin
part mtd1 name=zImage offset=128K size=256K image=zimage.bin
part mtd2 name=rd.gz offset=384K size=448K image=rd.bin
part mtd3 name=vendor offset=832K size=64K
part mtd4 name="RedBoot config" offset=896K size=64K
part mtd5 name="FIS directory" offset=960K size=64K
"""
IMAGES = {
    "redboot.bin": os.urandom(40 * K),
    "zimage.bin": os.urandom(100 * K),
    "rd.bin": os.urandom(300 * K),
}


@pytest.fixture(scope="module")
def flashsim_binary():
    binary = quorsim.default_build_dir() / "bin" / "quor-flashsim"
    if not binary.exists():
        pytest.fail(f"{binary} is not built")
    return binary


@pytest.fixture
def chip(flashsim_binary):
    """chip(description, images, faults) creates a chip and serves it; every
    chip is unmounted and removed after the test, also when it fails."""
    made = []

    def make(description=LAYOUT, images=IMAGES, faults=None, serve=True):
        c = FlashChip(flashsim_binary)
        made.append(c)
        c.create(description, images)
        if serve:
            c.serve(faults)
        return c

    yield make
    for c in made:
        c.close()


def run(*argv):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=60)


def erase(fd, start, length):
    fcntl.ioctl(fd, MEMERASE, struct.pack("=II", start, length))


def erase64(fd, start, length):
    fcntl.ioctl(fd, MEMERASE64, struct.pack("=QQ", start, length))


def lock(fd, start, length, request=MEMLOCK):
    fcntl.ioctl(fd, request, struct.pack("=II", start, length))


def is_locked(fd, start, length):
    return fcntl.ioctl(fd, MEMISLOCKED, bytearray(struct.pack("=II", start, length)), True)


def resize(fd, offset, size):
    fcntl.ioctl(fd, RESIZE, struct.pack("=II", offset, size))


def fis_update(fd, name, flash_base, size, data_length):
    fcntl.ioctl(fd, FIS_UPDATE, struct.pack("=16sIII", name.encode(), flash_base, size, data_length))


class Open:
    def __init__(self, path, flags=os.O_RDWR):
        self.fd = os.open(path, flags)

    def __enter__(self):
        return self.fd

    def __exit__(self, *exc):
        os.close(self.fd)


def partition(chip_state, file):
    return next(p for p in chip_state["partitions"] if p["file"] == file)


def fis_entry(chip_state, name):
    return next(e for e in chip_state["fis"] if e["name"] == name)


def test_flashcp_copies_an_image_and_cmp_finds_it(chip, tmp_path):
    c = chip()
    image = tmp_path / "kernel"
    image.write_bytes(os.urandom(150 * K))
    done = run("flashcp", image, c.device(1))
    assert done.returncode == 0, done.stderr
    assert run("cmp", "-n", 150 * K, image, c.device(1)).returncode == 0
    # The rest of the last erased block is blank.
    assert_same_bytes(Path(c.device(1)).read_bytes()[150 * K:192 * K], b"\xff" * (42 * K))


def test_flash_lock_and_unlock_change_lock_bits_and_guard_erase(chip):
    c = chip()
    assert run("flash_lock", c.device(1), BLOCK, 1).returncode == 0
    assert partition(c.inspect(), "mtd1")["locked"] == [0, 1, 0, 0]
    assert "Lock status: locked\n" in run("flash_unlock", "-i", c.device(1), BLOCK, 1).stdout
    assert "Lock status: unlocked\n" in run("flash_unlock", "-i", c.device(1), 0, 1).stdout

    assert run("flash_lock", c.device(1)).returncode == 0
    assert partition(c.inspect(), "mtd1")["locked"] == [1, 1, 1, 1]
    before = partition(c.inspect(), "mtd1")["crc32"]
    refused = run("mtd_debug", "erase", c.device(1), 0, BLOCK)
    assert refused.returncode != 0 and "Read-only file system" in refused.stderr
    with Open(c.device(1)) as fd:
        with pytest.raises(OSError) as e:
            os.pwrite(fd, b"\0", 0)
        assert e.value.errno == errno.EROFS
    assert partition(c.inspect(), "mtd1")["crc32"] == before

    assert run("flash_unlock", c.device(1)).returncode == 0
    assert partition(c.inspect(), "mtd1")["locked"] == [0, 0, 0, 0]
    assert run("mtd_debug", "erase", c.device(1), 0, BLOCK).returncode == 0
    assert_same_bytes(Path(c.device(1)).read_bytes()[:BLOCK], b"\xff" * BLOCK)
    # Lock bits are per erase block of the chip, so other partitions keep theirs.
    assert all(p["locked"] == [0] * len(p["locked"]) for p in c.inspect()["partitions"])


@pytest.mark.parametrize("check_writes", ["no", "yes"])
def test_write_without_erase(chip, tmp_path, check_writes):
    c = chip(LAYOUT.replace("erasesize=64K", f"erasesize=64K check-writes={check_writes}"))
    first, second = os.urandom(4 * K), os.urandom(4 * K)
    (tmp_path / "a").write_bytes(first)
    (tmp_path / "b").write_bytes(second)
    anded = bytes(x & y for x, y in zip(first, second))
    (tmp_path / "and").write_bytes(anded)
    assert run("mtd_debug", "write", c.device(3), 0, 4 * K, tmp_path / "a").returncode == 0
    again = run("mtd_debug", "write", c.device(3), 0, 4 * K, tmp_path / "b")
    if check_writes == "no":
        # NOR programming only clears bits: the second write corrupts silently.
        assert again.returncode == 0
        assert run("cmp", "-n", 4 * K, tmp_path / "and", c.device(3)).returncode == 0
    else:
        assert again.returncode != 0 and "Input/output error" in again.stderr
        assert run("cmp", "-n", 4 * K, tmp_path / "a", c.device(3)).returncode == 0


def test_info_reads_and_writes_follow_the_window(chip):
    c = chip()
    size = 448 * K
    with Open(c.device(2)) as fd:
        info = fcntl.ioctl(fd, MEMGETINFO, bytes(32))
        assert struct.unpack("=BxxxIIIIIQ", info) == (3, 0xC00, size, BLOCK, 1, 0, 0)
        assert os.pread(fd, 16, size) == b""
        assert len(os.pread(fd, 100, size - 10)) == 10
        erase(fd, size - BLOCK, BLOCK)
        assert os.pwrite(fd, b"\0" * 100, size - 10) == 10
        with pytest.raises(OSError) as e:
            os.pwrite(fd, b"\0", size)
        assert e.value.errno == errno.ENOSPC


@pytest.mark.parametrize(
    "case, flags, call, expected",
    [
        ("erase start misaligned", os.O_RDWR, lambda fd: erase(fd, 1, BLOCK), errno.EINVAL),
        ("erase end misaligned", os.O_RDWR, lambda fd: erase(fd, 0, BLOCK + 1), errno.EINVAL),
        ("erase beyond the end", os.O_RDWR, lambda fd: erase(fd, BLOCK, 4 * BLOCK), errno.EINVAL),
        ("erase at the end", os.O_RDWR, lambda fd: erase(fd, 4 * BLOCK, 0), errno.EINVAL),
        ("erase of length 0", os.O_RDWR, lambda fd: erase(fd, 0, 0), None),
        ("erase64 beyond the end", os.O_RDWR, lambda fd: erase64(fd, 0, 1 << 32), errno.EINVAL),
        ("erase64 in range", os.O_RDWR, lambda fd: erase64(fd, BLOCK, 3 * BLOCK), None),
        ("erase read-only", os.O_RDONLY, lambda fd: erase(fd, 0, BLOCK), errno.EPERM),
        ("lock read-only", os.O_RDONLY, lambda fd: lock(fd, 0, BLOCK), errno.EPERM),
        ("unlock read-only", os.O_RDONLY, lambda fd: lock(fd, 0, BLOCK, MEMUNLOCK), errno.EPERM),
        ("resize read-only", os.O_RDONLY, lambda fd: resize(fd, 0, BLOCK), errno.EPERM),
        ("lock beyond the end", os.O_RDWR, lambda fd: lock(fd, BLOCK, 4 * BLOCK), errno.EINVAL),
        ("islocked beyond the end", os.O_RDONLY, lambda fd: is_locked(fd, 4 * BLOCK, 1), errno.EINVAL),
        # Lock ranges are whole erase blocks; the driver does not widen them.
        ("lock start misaligned", os.O_RDWR, lambda fd: lock(fd, 1, BLOCK), errno.EINVAL),
        ("lock length misaligned", os.O_RDWR, lambda fd: lock(fd, 0, BLOCK - 1), errno.EINVAL),
        ("unlock length misaligned", os.O_RDWR, lambda fd: lock(fd, BLOCK, 1, MEMUNLOCK), errno.EINVAL),
        ("islocked misaligned", os.O_RDONLY, lambda fd: is_locked(fd, 0, 1), errno.EINVAL),
        ("islocked read-only", os.O_RDONLY, lambda fd: is_locked(fd, 0, BLOCK), None),
        ("unknown request", os.O_RDWR, lambda fd: fcntl.ioctl(fd, UNKNOWN, bytes(4)), errno.ENOTTY),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_request_checks(chip, case, flags, call, expected):
    c = chip()
    before = partition(c.inspect(), "mtd1")
    data = bytearray(Path(c.device(1)).read_bytes())
    with Open(c.device(1), flags) as fd:
        if expected is None:
            call(fd)
        else:
            with pytest.raises(OSError) as e:
                call(fd)
            assert e.value.errno == expected, case
    # Only the successful erase changes the chip, and only its range.
    if case == "erase64 in range":
        data[BLOCK:4 * BLOCK] = b"\xff" * (3 * BLOCK)
    assert_same_bytes(Path(c.device(1)).read_bytes(), data)
    if expected is not None:
        assert partition(c.inspect(), "mtd1") == before


def test_the_mount_directory_is_no_device(chip):
    c = chip()
    with Open(c.mount, os.O_RDONLY) as fd:
        with pytest.raises(OSError) as e:
            fcntl.ioctl(fd, MEMGETINFO, bytes(32))
        assert e.value.errno == errno.ENOTTY


def test_fault_plan_fails_the_second_erase_of_mtd1(chip, tmp_path):
    c = chip(faults="fail erase mtd1 2\n")
    image = tmp_path / "kernel"
    image.write_bytes(os.urandom(100 * K))
    # Erases of other partitions do not count toward mtd1's.
    assert run("flashcp", image, c.device(2)).returncode == 0
    # Verbose flashcp erases one block per request.
    failed = run("flashcp", "-v", image, c.device(1))
    assert failed.returncode != 0 and "Input/output error" in failed.stderr
    data = Path(c.device(1)).read_bytes()
    assert_same_bytes(data[:BLOCK], b"\xff" * BLOCK)
    assert_same_bytes(data[BLOCK:100 * K], IMAGES["zimage.bin"][BLOCK:100 * K])
    # A retry is the third erase and goes through.
    assert run("flashcp", image, c.device(1)).returncode == 0


def test_block_fault_keeps_the_bytes_before_the_failing_block(chip):
    # Chip block 3 is the second block of mtd1.
    c = chip(faults="fail write block:3 1\n")
    data = os.urandom(BLOCK + 100)
    with Open(c.device(1)) as fd:
        erase(fd, 0, 2 * BLOCK)
        with pytest.raises(OSError) as e:
            os.pwrite(fd, data, 0)
        assert e.value.errno == errno.EIO
        assert_same_bytes(os.pread(fd, BLOCK + 100, 0), data[:BLOCK] + b"\xff" * 100)


@pytest.mark.parametrize("plan, kept", [
    ("fail fis-update mtd5 2\n", 0),
    ("fail fis-update block:15 2\n", 0),
    # An interrupted program: the first three entries of the new directory,
    # rd.gz's new one among them, and nothing after them.
    ("fail fis-update mtd5 2 keep=768\n", 3),
    ("fail fis-update block:15 2 keep=512\n", 2),
])
def test_a_failing_fis_update_leaves_the_directory_block_erased(chip, plan, kept):
    # As the appliance kernel: the block is erased, then its program fails.
    c = chip(faults=plan)
    with Open(c.device(5)) as fd:
        fis_update(fd, "zImage", 128 * K, 256 * K, 5)
        new = bytearray(os.pread(fd, BLOCK, 0))
        with pytest.raises(OSError) as e:
            fis_update(fd, "rd.gz", 384 * K, 448 * K, 6)
        assert e.value.errno == errno.EIO
    new[2 * 256 + 32:2 * 256 + 36] = struct.pack("=I", 6)
    keep = int(plan.split("keep=")[1]) if "keep=" in plan else 0
    assert_same_bytes(Path(c.device(5)).read_bytes(), bytes(new[:keep]) + b"\xff" * (BLOCK - keep))
    assert_same_bytes(Path(c.device(2)).read_bytes()[:300 * K], IMAGES["rd.bin"])
    state = c.inspect()
    assert state["operations"] == 2
    assert [e["name"] for e in state["fis"]] == ["RedBoot", "zImage", "rd.gz"][:kept]
    assert "\nFIS directory: missing\n" in c.boot_check().stdout


# Each read: (file, offset, length) and what it returns: "ok" (the chip's
# bytes), "EIO", or (offset in the result, bit) of the one bit flipped.
READS = [(1, 0, 16 * K), (2, 0, 16 * K), (1, 16 * K, 16 * K), (1, 60 * K, 8 * K), (1, 0, 64 * K)]


@pytest.mark.parametrize("plan, expected", [
    # Counted on the file: mtd2's read is not mtd1's second.
    ("fail read mtd1 2", ["ok", "ok", "EIO", "ok", "ok"]),
    # Chip block 3 is mtd1's second block: the fourth read is the first to reach it.
    ("fail read block:3 1", ["ok", "ok", "ok", "EIO", "ok"]),
    ("fail read any 2", ["ok", "EIO", "ok", "ok", "ok"]),
    # Without an offset: the first byte the read returns (from the block).
    ("flip read mtd1 3 bit=7", ["ok", "ok", "ok", (0, 7), "ok"]),
    ("flip read block:3 1 bit=2", ["ok", "ok", "ok", (4 * K, 2), "ok"]),
    # With one, only the reads that return that byte count.
    ("flip read mtd1 2 at=20000 bit=3", ["ok", "ok", "ok", "ok", (20000, 3)]),
    ("flip read any 1 at=100", [(100, 0), "ok", "ok", "ok", "ok"]),
    ("fail read mtd1 1\nflip read mtd1 1", ["EIO", "ok", "ok", "ok", "ok"]),
])
def test_read_faults_hit_the_kth_read_and_leave_the_chip_alone(chip, plan, expected):
    c = chip(faults=plan + "\n")
    chip_bytes = (c.state / "chip.img").read_bytes()
    for (index, offset, length), want in zip(READS, expected):
        window = partition(c.inspect(), f"mtd{index}")["offset"]
        stored = bytearray(chip_bytes[window + offset:window + offset + length])
        with Open(c.device(index), os.O_RDONLY) as fd:
            if want == "EIO":
                with pytest.raises(OSError) as e:
                    os.pread(fd, length, offset)
                assert e.value.errno == errno.EIO
                continue
            got = os.pread(fd, length, offset)
        if want != "ok":
            stored[want[0]] ^= 1 << want[1]
        assert_same_bytes(got, bytes(stored))
    c.stop()
    assert (c.state / "chip.img").read_bytes() == chip_bytes and c.inspect()["operations"] == 0


def test_bit_flip_after_write_is_caught_by_the_verify(chip, tmp_path):
    c = chip(faults="flip write mtd2 1 at=5 bit=0\n")
    image = tmp_path / "ramdisk"
    image.write_bytes(os.urandom(20 * K))
    assert run("flashcp", image, c.device(2)).returncode != 0
    stored = Path(c.device(2)).read_bytes()[:20 * K]
    expected = bytearray(image.read_bytes())
    expected[5] ^= 1
    assert_same_bytes(stored, bytes(expected))


def test_power_cut_keeps_the_chip_and_a_new_serve_serves_it(chip):
    c = chip(faults="power-cut 3 keep=100\n")
    data, late = os.urandom(400), os.urandom(300)
    with Open(c.device(3)) as fd:
        erase(fd, 0, BLOCK)                       # 1
        os.pwrite(fd, data[:200], 0)              # 2
        os.pwrite(fd, data[200:], 200)            # 3
        # The cut write lands on programmed bytes: its first 100 bytes are
        # programmed, which on NOR stores old AND new.
        for request in (lambda: os.pwrite(fd, late, 100),
                        lambda: os.pread(fd, 10, 0),
                        lambda: fcntl.ioctl(fd, MEMGETINFO, bytes(32)),
                        lambda: erase(fd, 0, BLOCK)):
            with pytest.raises(OSError) as e:
                request()
            assert e.value.errno == errno.EIO
    c.stop()
    assert c.inspect()["operations"] == 3
    c.serve()
    anded = bytes(x & y for x, y in zip(data[100:200], late[:100]))
    assert_same_bytes(Path(c.device(3)).read_bytes()[:500], data[:100] + anded + data[200:] + b"\xff" * 100)


@pytest.mark.parametrize("directory, after", [
    ("fis-directory entries", (384 * K, 448 * K)),  # the kernel's parser makes rd.gz from its entry
    ("fis-directory none", (448 * K, 384 * K)),     # no directory: nothing to make partitions from
])
def test_reboot_takes_the_windows_from_the_fis_directory(chip, directory, after):
    # A power cut between a partition's resize and its FIS entry update
    # leaves the window moved and the entry as it was; a machine that
    # starts again has the kernel's partitions, made from the entries.
    c = chip(LAYOUT + directory + "\n")
    with Open(c.device(2)) as fd:
        resize(fd, 448 * K, 384 * K)
    c.reboot()
    state = c.inspect()
    assert (partition(state, "mtd2")["offset"], partition(state, "mtd2")["size"]) == after
    assert partition(state, "mtd1")["offset"] == 128 * K
    assert os.stat(c.device(2)).st_size == after[1]


@pytest.mark.parametrize("request_kind", ["erase", "write"])
def test_a_locked_block_stops_the_request_after_the_blocks_before_it(chip, request_kind):
    c = chip()
    old = Path(c.device(1)).read_bytes()
    assert run("flash_lock", c.device(1), 2 * BLOCK, 1).returncode == 0
    data = bytes(range(256)) * (4 * BLOCK // 256)
    with Open(c.device(1)) as fd:
        with pytest.raises(OSError) as e:
            if request_kind == "erase":
                erase(fd, 0, 4 * BLOCK)
            else:
                erase(fd, 0, 2 * BLOCK)
                os.pwrite(fd, data, 0)
        assert e.value.errno == errno.EROFS
    # Blocks 0 and 1 are done, the locked block 2 and block 3 after it untouched.
    done = b"\xff" * (2 * BLOCK) if request_kind == "erase" else data[:2 * BLOCK]
    assert_same_bytes(Path(c.device(1)).read_bytes(), done + old[2 * BLOCK:])


def test_serve_with_relative_paths_saves_a_resize_and_removes_its_pid_file(chip):
    c = chip(serve=False)
    (c.work / "rel").mkdir()
    done = subprocess.run([c.binary, "serve", "state", "rel", "--background", "--pid-file", "rel.pid"],
                          cwd=c.work, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    pid = int((c.work / "rel.pid").read_text())
    with Open(c.work / "rel" / "mtd2") as fd:
        resize(fd, 448 * K, 384 * K)
    assert os.stat(c.work / "rel" / "mtd2").st_size == 384 * K
    FlashChip._unmount(c.work / "rel")
    assert FlashChip._wait_gone(pid, 10.0)
    assert not (c.work / "rel.pid").exists()
    assert (partition(c.inspect(), "mtd2")["offset"], partition(c.inspect(), "mtd2")["size"]) == \
        (448 * K, 384 * K)


def test_names_keep_their_blanks_through_create_map_and_serve(chip):
    c = chip(LAYOUT.replace("name=RedBoot", 'name=" RedBoot"').replace("name=vendor", 'name="vendor  "'))
    with Open(c.device(2)) as fd:
        resize(fd, 448 * K, 384 * K)  # the server writes the map again
    c.stop()
    state = c.inspect()
    names = [" RedBoot", "zImage", "rd.gz", "vendor  "]
    assert [p["name"] for p in state["partitions"]][:4] == names
    assert [e["name"] for e in state["fis"]][:4] == names


def test_inspect_and_boot_check_skip_a_deleted_entry(chip, tmp_path):
    c = chip(serve=False)
    # A deleted entry (first name byte 0xFF) between zImage and rd.gz: the
    # entries after it still count, up to the one starting 0xFF 0xFF.
    image = c.state / "chip.img"
    chip_bytes = bytearray(image.read_bytes())
    directory = chip_bytes[-BLOCK:]
    deleted = b"\xffold" + bytes(12) + struct.pack("=IIIII", 0, 0, BLOCK, 0, BLOCK) + bytes(220)
    directory[2 * 256:] = (deleted + directory[2 * 256:])[:BLOCK - 2 * 256]
    chip_bytes[-BLOCK:] = directory
    image.write_bytes(chip_bytes)

    state = c.inspect()
    assert [e["name"] for e in state["fis"]] == \
        ["RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", "FIS directory"]
    (tmp_path / "rd.bin").write_bytes(IMAGES["rd.bin"])
    done = c.boot_check({"rd.gz": tmp_path / "rd.bin"})
    assert done.returncode == 0 and done.stdout.endswith("\nbootable\n"), done.stdout
    # The served chip's entry update finds rd.gz behind it as well.
    c.serve()
    with Open(c.device(5)) as fd:
        fis_update(fd, "rd.gz", 384 * K, 448 * K, 1234)
    assert fis_entry(c.inspect(), "rd.gz")["data_length"] == 1234
    assert Path(c.device(5)).read_bytes()[2 * 256:2 * 256 + 4] == b"\xffold"


@pytest.mark.parametrize(
    "plan, message",
    [
        ("flip write mtd3 1 at=64K\n", "at=65536 lies outside mtd3"),
        ("flip write block:3 1 at=0x10000 bit=1\n", "at=65536 lies outside the erase block"),
        ("flip write any 1 at=100K\n", "at=102400 lies outside mtd3"),
        ("flip write mtd9 1 at=0\n", "no partition mtd9"),
        ("fail erase block:16 1\n", "block:16 is beyond the chip"),
        ("flip read mtd3 1 at=64K\n", "at=65536 lies outside mtd3"),
        ("fail read block:16 1\n", "block:16 is beyond the chip"),
        ("flip erase mtd1 1\n", "only writes and reads flip bits"),
        ("fail write mtd1 1 keep=10\n", "unknown word 'keep=10'"),
        ("fail read mtd1 0\n", "K >= 1"),
    ],
)
def test_serve_refuses_a_plan_it_cannot_carry_out(chip, plan, message):
    c = chip(serve=False)
    with pytest.raises(Exception) as e:
        c.serve(plan)
    assert message in str(e.value) and "faults.plan:1: " in str(e.value)


def test_one_server_per_state(chip):
    c = chip()
    other = c.work / "mnt2"
    other.mkdir()
    done = run(c.binary, "serve", c.state, other, "--background")
    assert done.returncode == 1 and "already being served" in done.stderr


def test_resize_and_fis_update_show_in_inspect(chip):
    c = chip()
    with Open(c.device(2)) as fd:
        resize(fd, 448 * K, 384 * K)
        for bad in ((448 * K + 1, 384 * K), (448 * K, 0), (448 * K, 640 * K), (448 * K, BLOCK - 1)):
            with pytest.raises(OSError) as e:
                resize(fd, *bad)
            assert e.value.errno == errno.EINVAL
    assert os.stat(c.device(2)).st_size == 384 * K
    with Open(c.device(5)) as fd:
        fis_update(fd, "RD.GZ", 448 * K, 384 * K, 12345)
        with pytest.raises(OSError) as e:
            fis_update(fd, "initrd", 0, BLOCK, 1)
        assert e.value.errno == errno.ENOENT
    with Open(c.device(5), os.O_RDONLY) as fd:
        with pytest.raises(OSError) as e:
            fis_update(fd, "zImage", 0, BLOCK, 1)
        assert e.value.errno == errno.EPERM

    state = c.inspect()
    assert (partition(state, "mtd2")["offset"], partition(state, "mtd2")["size"]) == (448 * K, 384 * K)
    entry = fis_entry(state, "rd.gz")
    assert (entry["flash_base"], entry["mem_base"], entry["size"], entry["data_length"]) == \
        (448 * K, 384 * K, 384 * K, 12345)
    assert [e["name"] for e in state["fis"]] == \
        ["RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", "FIS directory"]
    # The new window survives a reboot.
    c.stop()
    c.serve()
    assert os.stat(c.device(2)).st_size == 384 * K


def test_create_writes_the_fis_directory_in_the_last_block(chip):
    c = chip()
    # The chip's last erase block, as fis init lays it out: one 256-byte entry
    # a partition (mem_base = flash_base, entry_point and checksums 0), then an
    # entry starting with two 0xFF bytes.
    directory = (c.state / "chip.img").read_bytes()[-BLOCK:]
    expected = [("RedBoot", 0, 128 * K, 40 * K), ("zImage", 128 * K, 256 * K, 100 * K),
                ("rd.gz", 384 * K, 448 * K, 300 * K), ("vendor", 832 * K, 64 * K, 0),
                ("RedBoot config", 896 * K, 64 * K, 0), ("FIS directory", 960 * K, 64 * K, 0)]
    for i, (name, base, size, length) in enumerate(expected):
        raw = directory[i * 256:(i + 1) * 256]
        assert struct.unpack("=16sIIIII212xII", raw) == \
            (name.encode().ljust(16, b"\0"), base, base, size, 0, length, 0, 0)
    assert directory[6 * 256:6 * 256 + 2] == b"\xff\xff"
    assert_same_bytes(Path(c.device(5)).read_bytes(), directory)

    # The inspector's checksums are those of the data it names.
    state = c.inspect()
    for p in state["partitions"]:
        assert p["crc32"] == zlib.crc32(Path(c.mount / p["file"]).read_bytes()), p["file"]
    images = {"RedBoot": "redboot.bin", "zImage": "zimage.bin", "rd.gz": "rd.bin"}
    for name, image in images.items():
        assert fis_entry(state, name)["crc32"] == zlib.crc32(IMAGES[image]), name


def test_default_chip(chip):
    c = chip(description=None)
    state = c.inspect()
    assert (state["size"], state["erasesize"]) == (8 * 1024 * K, BLOCK)
    names = ["RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", "FIS directory"]
    assert [(p["file"], p["name"]) for p in state["partitions"]] == \
        [(f"mtd{i}", name) for i, name in enumerate(names)]
    # Windows follow each other from 0 to the end of the chip; the FIS
    # directory partition is the last block and holds the directory.
    ends = [0] + [p["offset"] + p["size"] for p in state["partitions"]]
    assert [p["offset"] for p in state["partitions"]] == ends[:-1] and ends[-1] == state["size"]
    assert partition(state, "mtd5")["size"] == BLOCK
    assert [(e["name"], e["flash_base"], e["mem_base"], e["size"]) for e in state["fis"]] == \
        [(p["name"], p["offset"], p["offset"], p["size"]) for p in state["partitions"]]


def test_boot_check(chip, tmp_path):
    c = chip()
    for name, data in IMAGES.items():
        (tmp_path / name).write_bytes(data)
    compare = {"redboot": tmp_path / "redboot.bin", "ZIMAGE": tmp_path / "zimage.bin", "rd.gz": tmp_path / "rd.bin"}
    done = c.boot_check(compare)
    assert done.returncode == 0 and done.stdout.endswith("\nbootable\n"), done.stdout
    assert c.boot_check({"zImage": tmp_path / "rd.bin"}).returncode == 1

    assert run("mtd_debug", "erase", c.device(1), 0, 2 * BLOCK).returncode == 0
    done = c.boot_check()
    assert done.returncode == 1 and "zImage: " in done.stdout and "data erased" in done.stdout


def test_boot_check_needs_the_directory_entry_named_exactly_so(chip):
    # The kernel's RedBoot parser compares the name byte for byte.
    c = chip(serve=False)
    assert "\nFIS directory: ok\n" in c.boot_check().stdout
    image = c.state / "chip.img"
    chip_bytes = bytearray(image.read_bytes())
    at = chip_bytes.rindex(b"FIS directory\0")
    chip_bytes[at:at + 4] = b"FIS "
    chip_bytes[at + 4] = ord("D")
    image.write_bytes(chip_bytes)
    done = c.boot_check()
    assert done.returncode == 1 and "\nFIS directory: missing\n" in done.stdout, done.stdout
    assert done.stdout.endswith("\nrd.gz: flash_base=0x00060000 size=0x00070000 data_length=0x0004B000 ok\n"
                                "not bootable\n"), done.stdout


@pytest.mark.parametrize(
    "description, message",
    [
        ("chip size=1M erasesize=64K\npart mtd0 name=A offset=0 size=64K image=zimage.bin\n",
         "image larger than the partition"),
        ("chip size=1M erasesize=64K\npart mtd0 name=A offset=1K size=64K\n", "whole erase blocks"),
        ("chip size=1M erasesize=64K\npart mtd0 name=A offset=0 size=2M\n", "whole erase blocks"),
        ("chip size=1M erasesize=64K\npart mtd0 name=A offset=960K size=64K image=redboot.bin\n",
         "overlaps the FIS directory"),
        ("chip size=1M erasesize=64K colour=blue\n", "unknown key 'colour'"),
        ("chip size=1M erasesize=64K erase-time=0.7\n", "bad value"),
        ("chip size=1M erasesize=64K program-time=1.0001ns\n", "bad value"),
        ("chip size=1M erasesize=64K program-unit=0\n", "bad value"),
        ("part mtd0 name=\"RedBoot offset=0 size=64K\n", "unterminated quote"),
        ("chip size=1M erasesize=64K\npart mtd0 name=ThisNameIsTooLong offset=0 size=64K\n", "1 to 15"),
        # The served chip's entry update and the boot loader must read the
        # same block.
        (LAYOUT.replace('"FIS directory" offset=960K', '"FIS directory" offset=832K')
         .replace("vendor offset=832K", "vendor offset=960K"), "must be the chip's last erase block"),
    ],
)
def test_create_refuses_bad_descriptions(chip, description, message):
    with pytest.raises(Exception) as e:
        chip(description, serve=False)
    assert message in str(e.value)


@pytest.mark.parametrize("timing, erase_ns, program_ns, read_ns", [
    ("", 700_000_000, 11_000, 70),                       # the data sheet's typical figures, by word
    (" erase-time=1.5s program-time=240us program-unit=64 read-time=25ns read-unit=4",
     1_500_000_000, 240_000, 25),                          # a write buffer of 64 bytes
], ids=["default", "write buffer"])
def test_journal_and_inspect_carry_the_device_time(chip, timing, erase_ns, program_ns, read_ns):
    c = chip(description=LAYOUT.replace("erasesize=64K", "erasesize=64K" + timing), serve=False)
    state = c.inspect()
    unit, read_unit = state["timing"]["program_unit"], state["timing"]["read_unit"]
    assert (state["timing"]["erase_ns"], state["timing"]["program_ns"], state["timing"]["read_ns"]) == \
        (erase_ns, program_ns, read_ns)
    c.serve(journal=True)
    with Open(c.device(2)) as fd:
        erase(fd, 0, 3 * BLOCK)              # three blocks in one request
        os.pwrite(fd, b"\x00" * 1001, 100)   # rounded up to whole program units
        lock(fd, 0, BLOCK, MEMUNLOCK)
        os.pread(fd, 4097, 0)
    with Open(c.device(5)) as fd:
        fis_update(fd, "zImage", 128 * K, 256 * K, 5)
    c.stop()
    programs = -(-1001 // unit)
    expected = [
        f"1 erase mtd2 0x00060000 {3 * BLOCK} {3 * erase_ns}",
        f"2 write mtd2 0x00060064 1001 {programs * program_ns}",
        f"3 unlock mtd2 0x00060000 {BLOCK} 0",
        f"3 read mtd2 0x00060000 4097 {-(-4097 // read_unit) * read_ns}",
        # The directory block is erased and programmed whole.
        f"4 fis-update mtd5 0x000F0000 {BLOCK} {erase_ns + BLOCK // unit * program_ns}",
    ]
    assert c.journal() == expected
    state = c.inspect()
    assert state["device_time_ns"] == 4 * erase_ns + (programs + BLOCK // unit) * program_ns
    assert state["read_time_ns"] == -(-4097 // read_unit) * read_ns
