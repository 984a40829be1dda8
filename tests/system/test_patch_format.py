"""The patch author's page, docs/patch-format.md, against the tools: its
example runs as written, from a tree whose build-ship is this build, and
its patch, built, signed, verified on the workstation, packed and
unpacked, verifies again on the simulated appliance, passes -p and
updates the appliance."""

import re
import shutil
import subprocess
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "patch-format.md"


def example_script():
    section = PAGE.read_text().split("\n## Example\n", 1)[1]
    blocks = re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)
    assert len(blocks) == 1, "the Example section holds one shell block"
    return blocks[0]


def test_the_pages_example_builds_signs_verifies_and_updates_the_appliance(build_dir, tmp_path):
    top = tmp_path / "top"
    top.mkdir()
    (top / "build-ship").symlink_to(build_dir)
    (top / "sim").symlink_to(REPO / "sim")
    where = tmp_path / "where"
    # The script as written, then where its mktemp folder is, to read and remove it.
    script = example_script() + f'printf "%s\\n" "$PWD" >{where}\n'
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=top, capture_output=True, text=True,
                          timeout=600)
    work = Path(where.read_text().strip()) if where.exists() else None
    try:
        assert done.returncode == 0, done.stdout + done.stderr
        out = done.stdout
        assert "quor-verify: patch verified: " in out
        assert "quor-verify: /volume1/upd@te verified: " in out
        assert re.search(r"^--- /tmp/update.progress\nR:0: +\n", out, re.M), out
        assert "--- /tmp/customized_reason\ncan_continue=yes\nreason=\n" in out
        # The VERSION the page shows is the one its description writes.
        shown = re.search(r"^The `VERSION` of the example below.*?\n\n((?:    .*\n)+)", PAGE.read_text(), re.M)
        assert (work / "patch" / "VERSION").read_text() == "".join(
            line[4:] + "\n" for line in shown.group(1).splitlines())
    finally:
        if work is not None and work.parent == Path("/tmp"):
            shutil.rmtree(work, ignore_errors=True)
