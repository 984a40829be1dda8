"""Our cksum against GNU coreutils on the host: `cksum` and `-o 3` equal GNU
`cksum` byte for byte, `-o 1` and `-o 2` equal `sum -r` and `sum -s`. It runs
on the host because it only reads the files it is given."""

import os
import random
import signal
import subprocess
import time

import pytest

MIB = 1024 * 1024
# Regular files larger than this are summed in two halves by two threads.
SPLIT_ABOVE = 4 * MIB

# Sizes around the 8-byte table step, the 16- and 64-byte folding blocks, the
# 256 KiB read block and the split into two halves; the large size makes the
# System V byte sum wrap.
SIZES = [0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 255, 256, 1000,
         1023, 1024, 1025, 4096, 65536 + 13,
         262143, 262144, 262145, 2 * 262144 + 17,
         SPLIT_ABOVE - 1, SPLIT_ABOVE, SPLIT_ABOVE + 1, SPLIT_ABOVE + 262144 + 3,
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
    data = open(inputs[-3], "rb").read()
    for operand in ([], ["-"]):
        mine = run([ours, *options(algorithm), *operand], stdin=data)
        theirs = run(GNU[algorithm] + operand, stdin=data)
        assert mine.returncode == 0
        assert mine.stdout == theirs.stdout, operand


@pytest.mark.parametrize("algorithm", ["3", "1", "2"])
def test_a_large_file_as_stdin_is_summed_from_its_offset_to_its_end(ours, inputs, algorithm):
    # The halves are read by offset: they must start where standard input
    # stands and leave it at the end, as a plain reader would.
    path = inputs[-2]
    for offset in (0, 1000001):
        lines = []
        for argv in ([ours, "-o", algorithm], GNU[algorithm]):
            with open(path, "rb") as stdin:
                stdin.seek(offset)
                lines.append(subprocess.run(argv, stdin=stdin, capture_output=True, check=True).stdout)
                assert stdin.tell() == os.path.getsize(path)
        assert lines[0] == lines[1], offset


def test_stdin_from_a_pipe_in_small_pieces(ours):
    # A pipe hands over short reads; the result must not depend on them.
    script = "for i in $(seq 300); do printf 'x%.0s' $(seq $i); done"
    writer = subprocess.Popen(["/bin/sh", "-c", script], stdout=subprocess.PIPE)
    mine = subprocess.run([ours], stdin=writer.stdout, capture_output=True)
    writer.stdout.close()
    writer.wait()
    expected = run(["/usr/bin/cksum"], stdin=b"".join(b"x" * i for i in range(1, 301)))
    assert mine.stdout == expected.stdout


@pytest.mark.parametrize("cut", [5 * MIB + 3, 50 * MIB + 5])
def test_a_file_cut_short_while_read_ends_like_a_plain_read(ours, tmp_path, cut):
    # Reading a mapped file past a cut would end in SIGBUS; plain reads just
    # see the end sooner, and the line covers what was read. One cut lands in
    # the front half of the file, one in the back half.
    size = 64 * MIB
    original = random.Random(3).randbytes(size)
    path = tmp_path / "shrinking"
    path.write_bytes(original)
    process = subprocess.Popen([ours, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    opened = False
    deadline = time.monotonic() + 10
    while not opened and time.monotonic() < deadline and process.poll() is None:
        try:
            opened = any(os.readlink(f"/proc/{process.pid}/fd/{name}") == str(path)
                         for name in os.listdir(f"/proc/{process.pid}/fd"))
        except OSError:
            pass
    assert opened, "cksum never opened the file"
    # Held still while the file shrinks, so that the cut comes before the end.
    process.send_signal(signal.SIGSTOP)
    os.truncate(path, cut)
    process.send_signal(signal.SIGCONT)
    stdout, stderr = process.communicate()
    assert process.returncode == 0, stderr
    crc, length, name = stdout.decode().split()
    assert name == str(path)
    # Bytes read before the cut may count, the front half is read in any case.
    assert int(length) < size if cut < size // 2 else cut <= int(length) <= size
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
