"""Shared fixtures of the system tests: the build and the simulated appliance."""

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
