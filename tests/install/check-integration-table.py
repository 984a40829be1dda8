#!/usr/bin/python3
"""The exit-status table of docs/integration.md against the program: every
failure number the update run returns is there with exactly the stage
letters the code writes it with, and so is updater(8)'s list; -h, a rejected
command line, -p's report result and the other modes have their rows.
The stages come from the update run's code: each step of the run belongs to
one stage, and a failure raised in a step carries that step's letter.
Usage: check-integration-table.py SOURCE_DIR"""

import re
import subprocess
import sys
from pathlib import Path

top = Path(sys.argv[1])
problems = []

settings = (top / "updater/settings.h").read_text()
enum = re.search(r"^enum UpdateFailure[^{]*\{(.*?)^\};", settings, re.S | re.M).group(1)
number_of = {name: int(n) for name, n in re.findall(r"(UPDT_ERR_[A-Z_]+) = (\d+),", enum)}
code = set(number_of.values())
report = int(re.search(r"kReportResult = (\d+);", (top / "updater/compatibility.h").read_text()).group(1))


def failures_in(*units):
    return {number_of[name] for unit in units for name in re.findall(r"UPDT_ERR_[A-Z_]+", (top / unit).read_text())}


# The steps of the update run and their stage; "reached" is the common end,
# which writes the letter of the stage the run had reached. A step that
# passes on a number it got (Fail(result)) has the numbers of the units it
# called.
STEPS = {
    "EnterPatchDirectory": "A", "RunChecks": "A", "SmallUpdateIdentityCheck": "A", "VolumeUsable": "A",
    "RunPrepareProgram": "A",
    "FlashStage": "A", "EmmcPart": "P", "FlashPart": "P", "PostAction": "C", "CommonEnd": "reached",
}
PASSED_ON = {
    "RunChecks": ("updater/eligibility.cpp", "updater/version.cpp"),
    "PostAction": ("updater/post_action.cpp", "updater/staging.cpp", "updater/migration_backup.cpp"),
}
sequence = (top / "updater/sequence.cpp").read_text()
stages = {}
for step, body in re.findall(r"^\w+ UpdateRun::(\w+)\([^)]*\)(?: const)?\n\{\n(.*?)^\}", sequence, re.S | re.M):
    raised = re.findall(r"UPDT_ERR_[A-Z_]+", body)
    passed = re.search(r"Fail\(result\)", body) is not None
    if not raised and not passed:
        continue
    if step not in STEPS:
        problems.append(f"UpdateRun::{step} fails the run, and this check does not know its stage")
        continue
    # The flash stage's own letter is set part of the way through it.
    parts = body.split("letter_ = 'P';") if step == "FlashStage" else [body]
    for letter, part in zip((STEPS[step], "P"), parts):
        for name in re.findall(r"UPDT_ERR_[A-Z_]+", part):
            stages.setdefault(number_of[name], set()).add(letter)
    if passed:
        for number in failures_in(*PASSED_ON.get(step, ())):
            stages.setdefault(number, set()).add(STEPS[step])
        if step not in PASSED_ON:
            problems.append(f"UpdateRun::{step} passes a failure number on, and this check does not know from where")
if set(stages) != code:
    problems.append(f"the run raises {sorted(stages)}, the failure numbers are {sorted(code)}")

# The one table: its rows are "| MODE | EXIT | RECORD | MEANING |".
doc = (top / "docs/integration.md").read_text()
rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
        for line in doc.splitlines() if re.match(r"^\| *(update run|any|`-[hpkad][^|]*`) *\| *\d+ *\|", line)]
if not rows:
    sys.exit("FAIL: docs/integration.md has no exit-status table")

run = {}
for mode, status, record, _meaning in rows:
    if mode == "update run":
        run.setdefault(int(status), []).append(record)
if set(run) != code | {0}:
    problems.append(f"update run rows give {sorted(run)}, the updater returns {sorted(code | {0})}")
for mode, status, record, meaning in rows:
    if re.search(r"`[RS]:-\d+:`", record + meaning):
        problems.append(f"{mode} {status}: R and S are written only after a success, with 0")


def reached(text):
    return "reached" in text


# The letters updater(8) gives each number: "N, stage A", "N, stage A or P",
# "N, the stage reached".
page = subprocess.run(["man", "-E", "UTF-8", "-l", str(top / "man/updater.8")], capture_output=True, text=True,
                      env={"LC_ALL": "C.UTF-8", "MANWIDTH": "200", "PATH": "/usr/bin:/bin"}).stdout
page_stages = {}
for number, text in re.findall(r"^ {7}(\d+), ((?:stage|the stage)[^\n]*)$", page, re.M):
    page_stages.setdefault(int(number), set()).update(re.findall(r"\b([APC])\b", text))
    if reached(text):
        page_stages[int(number)].add("reached")

for number, records in sorted(run.items()):
    if number == 0:
        if not any("`R:0:`" in r for r in records) or not any("`S:0:`" in r for r in records):
            problems.append("the success row shows no R:0: and S:0: records")
        continue
    if not all(f"-{number}" in r for r in records):
        problems.append(f"a row of failure {number} does not show -{number} in its record: {records}")
    letters = {m for r in records for m in re.findall(rf"`([APC]):-{number}:`", r)}
    if any(reached(r) for r in records):
        letters.add("reached")
    want = stages.get(number, set())
    if letters != want:
        problems.append(f"failure {number}: the code writes it in {sorted(want)}, the table says {sorted(letters)}")
    if page_stages.get(number, set()) != want:
        problems.append(f"failure {number}: the code writes it in {sorted(want)}, updater(8) says "
                        f"{sorted(page_stages.get(number, set()))}")


def statuses(prefix):
    return {int(status) for mode, status, _r, _m in rows if mode.startswith(prefix)}


if report not in statuses("`-p"):
    problems.append(f"-p's report result {report} is not in the table")
if not any(mode == "any" and status == "255" and "A:-21:" in record for mode, status, record, _m in rows):
    problems.append("no row for the rejected command line (255, A:-21:)")
if not any(mode.startswith("`-h") and status == "0" and record == "—" for mode, status, record, _m in rows):
    problems.append("no row for -h (0, no progress record)")
for mode in ("`-k pre", "`-k post", "`-a", "`-d"):
    if 0 not in statuses(mode):
        problems.append(f"no success row for {mode.strip('`')}")
stray = statuses("`-d") - code - {0, 255}
if stray:
    problems.append(f"-d rows give {sorted(stray)}, which the updater does not return")

for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
