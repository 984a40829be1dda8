"""Shared fixtures of the system tests: the build and the simulated appliance."""

import hashlib
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "sim"))
import quorsim  # noqa: E402


@pytest.fixture(scope="session")
def build_dir() -> Path:
    build = quorsim.default_build_dir()
    if not (build / "bin" / "updater").exists():
        pytest.exit(f"no build in {build}: run scripts/test or set QUOR_BUILD_DIR", returncode=2)
    return build


def driver_path(build_dir: Path, name: str) -> str:
    """A test-only driver program of the build, which calls library functions
    inside the simulated appliance and prints their results."""
    path = build_dir / "tests" / "bin" / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


def assert_same_bytes(actual, expected, what: str = "bytes") -> None:
    """Asserts that two images are equal. pytest's own report of two unequal
    byte strings of megabytes takes minutes; this one compares digests and
    names the first offset that differs."""
    __tracebackhide__ = True
    for value in (actual, expected):
        if not isinstance(value, (bytes, bytearray, memoryview)):
            pytest.fail(f"{what}: {value!r:.80} is no image")
    actual, expected = bytes(actual), bytes(expected)
    if hashlib.sha256(actual).digest() == hashlib.sha256(expected).digest():
        return
    chunk = 4096
    at = 0
    while at < min(len(actual), len(expected)) and actual[at:at + chunk] == expected[at:at + chunk]:
        at += chunk
    while at < min(len(actual), len(expected)) and actual[at] == expected[at]:
        at += 1
    pytest.fail(f"{what} differ: {len(actual)} bytes, sha256 {hashlib.sha256(actual).hexdigest()[:16]}, "
                f"where {len(expected)} bytes, sha256 {hashlib.sha256(expected).hexdigest()[:16]} were expected; "
                f"first difference at offset {at:#x}: {actual[at:at + 16].hex()} "
                f"where {expected[at:at + 16].hex()} was expected")


def asan_options_under_ptrace() -> str:
    """ASAN_OPTIONS for a program run under strace: LeakSanitizer cannot work
    under ptrace, and a sanitizer build would fail its exit for that alone."""
    return ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))


@pytest.fixture
def make_sim(build_dir):
    """make_sim(fixture) starts a simulated appliance that is released after the test."""
    sims = []

    def make(fixture=None):
        sim = quorsim.Sim(fixture, build_dir)
        sims.append(sim)
        return sim.__enter__()

    yield make
    for sim in reversed(sims):
        sim.close()
