"""The raw copies an update leaves in its patch folder's b@ckup/, and the
record beside them: read back, and whether they make a whole set that a
later run may restore from (every copy there, with its recorded size and
cksum CRC)."""

import subprocess
from pathlib import Path

RECORD = "record"
PREFIX = "mtd_"
ENTRY_SIZE = 256


def parse_record(text: str) -> dict | None:
    """{"directory": [entry bytes], "copies": [(name, size, crc)]}, or None
    for anything but a whole record."""
    lines = text.split("\n")
    if len(lines) < 3 or lines[0] != "raw copies 1" or lines[-2:] != ["end", ""]:
        return None
    directory, copies = [], []
    for line in lines[1:-2]:
        kind, _, rest = line.partition(" ")
        if kind == "entry" and not copies:
            try:
                entry = bytes.fromhex(rest)
            except ValueError:
                return None
            if len(entry) != ENTRY_SIZE:
                return None
            directory.append(entry)
        elif kind == "copy":
            size, crc, name = (rest.split(" ", 2) + ["", ""])[:3]
            if not size.isdigit() or len(crc) != 8:
                return None
            copies.append((name, int(size), int(crc, 16)))
        else:
            return None
    names = [e[:16].split(b"\0")[0].decode("latin-1") for e in directory]
    if not names or names != [c[0] for c in copies]:
        return None
    return {"directory": directory, "copies": copies}


def cksum(path: Path) -> tuple[int, int]:
    """(CRC, size) as POSIX cksum gives them."""
    crc, size, _ = subprocess.run(["cksum", str(path)], check=True, capture_output=True,
                                  text=True).stdout.split(" ", 2)
    return int(crc), int(size)


def whole_set(folder: Path) -> bool:
    """Whether `folder` (a b@ckup/) holds a record whose every copy is there
    with the size and CRC it names."""
    try:
        record = parse_record((folder / RECORD).read_text(encoding="latin-1"))
    except OSError:
        return False
    if record is None:
        return False
    for name, size, crc in record["copies"]:
        copy = folder / (PREFIX + name)
        if not copy.is_file() or copy.is_symlink() or cksum(copy) != (crc, size):
            return False
    return True
