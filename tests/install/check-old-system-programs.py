#!/usr/bin/python3
"""The programs docs/building.md says the old system must provide, against
the programs the updater's code starts: the same absolute paths, and every
option the code passes to a program named in that program's row.
Usage: check-old-system-programs.py SOURCE_DIR"""

import re
import sys
from pathlib import Path

top = Path(sys.argv[1])
# quor-plan is a host tool: its paths are the updater's, named in its messages.
units = {p: p.read_text() for d in ("updater", "lib") for p in sorted((top / d).rglob("*"))
         if p.suffix in (".cpp", ".h") and p.name != "quor_plan.cpp"}
PROGRAM = r"(?:/usr)?/s?bin/[A-Za-z0-9_.+-]+|/usr/quor/etc/rc\.d/[A-Za-z0-9_.-]+"

named = {}   # constant name -> program path
for text in units.values():
    named.update(re.findall(rf'constexpr char (k\w+)\[\] = "({PROGRAM})";', text))

options = {}
for text in units.values():
    for path in re.findall(rf'"({PROGRAM})[ "]', text):
        options.setdefault(path, set())
    # Argument vectors ({PROGRAM, ..., nullptr}) and the process calls.
    calls = re.findall(r'\{([^{}]*?nullptr)\s*\}', text)
    calls += re.findall(r'QLIBC(?:Exec|ProcExecl|ProcPopen)\(([^;]*)\);', text)
    for call in calls:
        first = re.match(rf'\s*(?:[\w:]*::)?(k\w+)\b|\s*"({PROGRAM})"', call)
        path = first and (first.group(2) or named.get(first.group(1)))
        if path:
            options.setdefault(path, set()).update(re.findall(r'"(-[A-Za-z-]+)"', call))

doc = (top / "docs/building.md").read_text()
section = re.search(r"^### The programs it runs\n(.*?)^##", doc, re.S | re.M)
if not section:
    sys.exit("FAIL: docs/building.md has no section 'The programs it runs'")
rows = {m.group(1): m.group(2) for m in re.finditer(rf"^\| `({PROGRAM})` \|([^\n]*)$", section.group(1), re.M)}

problems = []
if set(rows) != set(options):
    problems.append(f"docs/building.md lists {sorted(set(rows) - set(options))} that the code does not run, "
                    f"and not {sorted(set(options) - set(rows))} that it does")
for path, wanted in sorted(options.items()):
    words = set(re.findall(r"(?<![\w-])-[A-Za-z-]+", rows.get(path, "")))
    missing = wanted - words
    if path in rows and missing:
        problems.append(f"{path}: the code passes {sorted(missing)}, its row does not name them")

for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
