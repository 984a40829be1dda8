"""Our cksum against GNU coreutils on the host: `cksum` and `-o 3` equal GNU
`cksum` byte for byte, `-o 1` and `-o 2` equal `sum -r` and `sum -s`. It runs
on the host because it only reads the files it is given."""

import os
import random
import subprocess
import threading
import time

import pytest

MIB = 1024 * 1024
# Past this many bytes a second thread reads while the first one sums.
THREAD_AFTER = 4 * MIB

# Sizes around the 8-byte table step, the 16- and 64-byte folding blocks, the
# 256 KiB read block and the switch to the reader thread; the large size makes
# the System V byte sum wrap.
SIZES = [0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 255, 256, 1000,
         1023, 1024, 1025, 4096, 65536 + 13,
         262143, 262144, 262145, 2 * 262144 + 17,
         THREAD_AFTER - 1, THREAD_AFTER, THREAD_AFTER + 1, THREAD_AFTER + 262144 + 3,
         40 * MIB + 5]

GNU = {"": ["/usr/bin/cksum"], "3": ["/usr/bin/cksum"],
       "1": ["/usr/bin/sum", "-r"], "2": ["/usr/bin/sum", "-s"]}


@pytest.fixture(scope="module")
def ours(build_dir):
    return str(build_dir / "bin" / "cksum")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cksum")
    rng = random.Random(6)
    files = []
    for size in SIZES:
        path = folder / f"r{size}"
        path.write_bytes(rng.randbytes(size))
        files.append(str(path))
    # All-ones bytes push every carry of the sums and the CRC's top bits.
    ones = folder / "ones"
    ones.write_bytes(b"\xff" * (17 * 1024 * 1024 + 1))
    files.append(str(ones))
    return files


def options(algorithm):
    return ["-o", algorithm] if algorithm else []


def run(argv, stdin=None):
    return subprocess.run(argv, input=stdin, capture_output=True, check=False)


@pytest.mark.parametrize("algorithm", ["", "3", "1", "2"])
def test_each_file_equals_gnu(ours, inputs, algorithm):
    for path in inputs + ["/dev/null"]:
        mine = run([ours, *options(algorithm), path])
        theirs = run(GNU[algorithm] + [path])
        assert mine.returncode == theirs.returncode == 0, path
        assert mine.stdout == theirs.stdout, path


@pytest.mark.parametrize("algorithm", ["", "3", "1", "2"])
def test_several_files_and_stdin_equal_gnu(ours, inputs, algorithm):
    some = inputs[::5]
    assert run([ours, *options(algorithm), *some]).stdout == run(GNU[algorithm] + some).stdout
    # Through a pipe the switch to the reader thread goes by bytes read, not by the size.
    for path in (inputs[-3], inputs[SIZES.index(THREAD_AFTER)], inputs[-2]):
        data = open(path, "rb").read()
        for operand in ([], ["-"]):
            mine = run([ours, *options(algorithm), *operand], stdin=data)
            theirs = run(GNU[algorithm] + operand, stdin=data)
            assert mine.returncode == 0
            assert mine.stdout == theirs.stdout, (path, operand)


def test_stdin_from_a_pipe_in_small_pieces(ours):
    # A pipe hands over short reads, some at the writer's pace; the result
    # must not depend on them, before the reader thread starts or after.
    rng = random.Random(17)
    pieces = [rng.randbytes(rng.choice([1, 7, 4096, 65537, 300000])) for _ in range(120)]
    process = subprocess.Popen([ours], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def write():
        for i, piece in enumerate(pieces):
            process.stdin.write(piece)
            process.stdin.flush()
            if i % 20 == 0:
                time.sleep(0.01)
        process.stdin.close()

    writer = threading.Thread(target=write)
    writer.start()
    output = process.stdout.read()
    writer.join()
    assert process.wait() == 0
    data = b"".join(pieces)
    assert len(data) > THREAD_AFTER
    assert output == run(["/usr/bin/cksum"], stdin=data).stdout


def test_a_file_cut_short_while_read_ends_like_a_plain_read(ours, tmp_path):
    # Reading a mapped file past a cut would end in SIGBUS; plain reads just
    # see the end sooner, and the line covers what was read.
    size = 128 * MIB
    original = random.Random(3).randbytes(size)
    path = tmp_path / "shrinking"
    path.write_bytes(original)
    process = subprocess.Popen([ours, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    fd = None
    deadline = time.monotonic() + 10
    while fd is None and time.monotonic() < deadline and process.poll() is None:
        try:
            for name in os.listdir(f"/proc/{process.pid}/fd"):
                if os.readlink(f"/proc/{process.pid}/fd/{name}") == str(path):
                    fd = name
        except OSError:
            pass
    assert fd is not None, "cksum never opened the file"
    os.truncate(path, 5 * MIB + 3)
    stdout, stderr = process.communicate()
    assert process.returncode == 0, stderr
    crc, length, name = stdout.decode().split()
    assert name == str(path)
    assert int(length) < size, "cksum finished before the cut: nothing was tested"
    prefix = tmp_path / "prefix"
    prefix.write_bytes(original[:int(length)])
    assert run(["/usr/bin/cksum", str(prefix)]).stdout.split()[:2] == [crc.encode(), length.encode()]


def test_devices_are_read_like_files(ours, inputs):
    assert run([ours, "/dev/null"]).stdout == b"4294967295 0 /dev/null\n"
    attach = run(["/sbin/losetup", "--find", "--show", "--read-only", inputs[-5]])
    if attach.returncode != 0:
        pytest.skip("no loop device: " + attach.stderr.decode())
    device = attach.stdout.decode().strip()
    try:
        for algorithm in ("3", "1", "2"):
            mine = run([ours, "-o", algorithm, device])
            assert mine.returncode == 0
            assert mine.stdout == run(GNU[algorithm] + [device]).stdout
    finally:
        run(["/sbin/losetup", "--detach", device])


def test_unreadable_file_fails_with_a_message_and_the_rest_is_summed(ours, inputs, tmp_path):
    missing = str(tmp_path / "missing")
    result = run([ours, "-o", "3", inputs[1], missing, str(tmp_path), inputs[2]])
    assert result.returncode != 0
    assert result.stdout == run(["/usr/bin/cksum", inputs[1], inputs[2]]).stdout
    errors = result.stderr.decode().splitlines()
    assert errors[0] == f"cksum: {missing}: No such file or directory"
    assert errors[1] == f"cksum: {tmp_path}: Is a directory"


@pytest.mark.parametrize("argv", [["-o", "4"], ["-o", ""], ["-x"], ["-o"]])
def test_bad_options_are_refused(ours, argv):
    result = run([ours, *argv, "/dev/null"])
    assert result.returncode == 2
    assert result.stdout == b""
    assert b"Usage: cksum" in result.stderr


def test_help_names_every_option(ours):
    result = run([ours, "--help"])
    assert result.returncode == 0
    text = result.stdout.decode()
    for option in ("-o 1", "-o 2", "-o 3", "--help"):
        assert option in text


def test_output_that_cannot_be_written_fails(ours):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([ours, "/dev/null"], stdout=full, stderr=subprocess.PIPE)
    assert result.returncode == 1
    assert b"cksum: write error" in result.stderr
