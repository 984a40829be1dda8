#!/usr/bin/python3
"""The exit-status table of docs/integration.md against the program: every
failure number the update run returns is there with the stage letters
updater(8) gives it and the negated number in its progress record, and no
other; -p's report result and the rejected command line are there too.
Usage: check-integration-table.py SOURCE_DIR"""

import re
import subprocess
import sys
from pathlib import Path

top = Path(sys.argv[1])
problems = []

settings = (top / "updater/settings.h").read_text()
enum = re.search(r"^enum UpdateFailure[^{]*\{(.*?)^\};", settings, re.S | re.M).group(1)
code = {int(n) for n in re.findall(r"UPDT_ERR_[A-Z_]+ = (\d+),", enum)}
report = int(re.search(r"kReportResult = (\d+);", (top / "updater/compatibility.h").read_text()).group(1))

# The one table: its rows are "| MODE | EXIT | RECORD | MEANING |".
doc = (top / "docs/integration.md").read_text()
rows = [[cell.strip() for cell in line.strip().strip("|").split("|")]
        for line in doc.splitlines() if re.match(r"^\| *(update run|any|`-[pkad][^|]*`) *\| *\d+ *\|", line)]
if not rows:
    sys.exit("FAIL: docs/integration.md has no exit-status table")

run = {}
for mode, status, record, _meaning in rows:
    if mode == "update run":
        run.setdefault(int(status), []).append(record)
if set(run) != code | {0}:
    problems.append(f"update run rows give {sorted(run)}, the updater returns {sorted(code | {0})}")

# The letters updater(8) tables for each number, with the letters of the rows.
page = subprocess.run(["man", "-E", "UTF-8", "-l", str(top / "man/updater.8")], capture_output=True, text=True,
                      env={"LC_ALL": "C.UTF-8", "MANWIDTH": "200", "PATH": "/usr/bin:/bin"}).stdout
page_letters = {}
for number, letter in re.findall(r"^ +(\d+), stage ([APC])\b", page, re.M):
    page_letters.setdefault(int(number), set()).add(letter)
for number, records in sorted(run.items()):
    if number == 0:
        if not any("R:0:" in r for r in records):
            problems.append("the success row shows no R:0: record")
        continue
    if not all(f"-{number}" in r for r in records):
        problems.append(f"a row of failure {number} does not show -{number} in its record: {records}")
    letters = {m for r in records for m in re.findall(rf"`([APC]):-{number}:`", r)}
    if not page_letters.get(number, set()) <= letters:
        problems.append(f"failure {number}: updater(8) gives stages {sorted(page_letters[number])}, "
                        f"the table {sorted(letters)}")

def statuses(prefix):
    return {int(status) for mode, status, _r, _m in rows if mode.startswith(prefix)}

if report not in statuses("`-p"):
    problems.append(f"-p's report result {report} is not in the table")
if not any(mode == "any" and status == "255" and "A:-21:" in record for mode, status, record, _m in rows):
    problems.append("no row for the rejected command line (255, A:-21:)")
for mode in ("`-k pre", "`-k post", "`-a", "`-d"):
    if 0 not in statuses(mode):
        problems.append(f"no success row for {mode.strip('`')}")
stray = statuses("`-d") - code - {0, 255}
if stray:
    problems.append(f"-d rows give {sorted(stray)}, which the updater does not return")

for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
