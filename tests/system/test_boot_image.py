"""The eMMC boot-image installer inside the simulated appliance, on a real
ext4 boot partition at /dev/sda4 mounted at /tmp/bootmnt, with patches built
by quor-mkpatch on the upgrade volume: which images a patch carries, their
backup, their install with the partition's checksum file, its verification,
and the restore of the previous partition."""

import json
import random
import re
import subprocess

import pytest

from conftest import driver_path

PATCH = "/volume1/upd@te"
BOOT = "/dev/sda4"
BACKUP = "/volume1/quorb@ckup"
SYSTEM_FILES = {"/etc.defaults/quorinfo.conf": "unique=quor_x86\n",
                "/etc.defaults/VERSION": "majorversion=6\nminorversion=2\nbuildphase=0\nproductversion=6.2\n"
                                         "buildnumber=25556\n"}
VERSION = {"unique": "quor_x86", "majorversion": 7, "minorversion": 1, "buildphase": 0,
           "productversion": "7.1", "buildnumber": 42218, "extractsize": 1024, "packageextractsize": 0,
           "indexdbextractsize": 0, "quorhdpackimgextractsize": 0}

# Run inside: mount the boot partition as the update run does, run the
# driver, then list what the partition holds.
SCRIPT = """mkdir -p /tmp/bootmnt && mount /dev/sda4 /tmp/bootmnt || exit 99
"$@"
status=$?
echo "== partition"
ls -A /tmp/bootmnt
umount /tmp/bootmnt
exit $status
"""


def images(seed, *names, sizes=None):
    rng = random.Random(seed)
    sizes = sizes or {}
    return {name: rng.randbytes(sizes.get(name, rng.randrange(3, 50_000))) for name in names}


def description(files, version=VERSION):
    entries = [{"name": name, "content": data, **({"partition": "rd.gz"} if name == "rd.bin" else {})}
               for name, data in files.items()]
    return {"version": version, "images": entries}


def checksum_lines(checksum_text, names):
    """The file lines of `names`, in that order."""
    by_name = {line.split()[2]: line + "\n" for line in checksum_text.splitlines() if not line.startswith("#")}
    return "".join(by_name[name] for name in names)


@pytest.fixture
def old_partition(build_dir, tmp_path):
    """Files of a boot partition as an earlier update left it: images and a
    checksum file (the earlier patch's lines) that verifies them."""

    def make(files):
        sources = tmp_path / "old-sources"
        sources.mkdir()
        entries = []
        for name, data in files.items():
            (sources / name).write_bytes(data)
            entries.append({"source": str(sources / name)})
        desc = tmp_path / "old.json"
        desc.write_text(json.dumps({"version": VERSION, "images": entries}))
        out = tmp_path / "old-patch"
        subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), str(desc), str(out)], check=True,
                       capture_output=True)
        lines = checksum_lines((out / "checksum.quor").read_text(), list(files))
        return {**{"/" + name: data for name, data in files.items()}, "/checksum.quor": lines}

    return make


def appliance(boot_files, patches, volume="/volume1", size="16M", files=None):
    return {
        "volumes": [{"mount": volume, "fs": "ext4", "size": "96M"}],
        "loop_devices": {BOOT: {"size": size, "fs": "ext4", "files": boot_files}},
        "patch_tree": patches,
        "files": {**SYSTEM_FILES, **(files or {})},
    }


@pytest.fixture
def driver(build_dir):
    return driver_path(build_dir, "boot_image_driver")


def run(sim, driver, *args, patch=PATCH):
    """Results of the steps ("init 0 flags 1 1 1", "backup 0", ...) and the
    names on the boot partition afterwards."""
    result = sim.run(["/bin/sh", "-c", SCRIPT, "sh", driver, patch, *args])
    assert result.status == 0, result.stderr
    out, listing = result.stdout.split("== partition\n")
    return out.splitlines(), sorted(set(listing.split()) - {"lost+found"})


def on_partition(sim, name):
    return sim.read_on_device(BOOT, "/" + name, binary=True)


def boot_logs(sim):
    return [line for line in sim.syslog() if line.startswith(("updater:", "QUORBoot"))]


def matches(patterns, lines):
    return len(patterns) == len(lines) and all(re.fullmatch(p, line) for p, line in zip(patterns, lines))


def logged(text):
    """A "%s:%d " line of the updater."""
    return r"updater:\d+ " + re.escape(text)


NEW = images(2, "zImage", "rd.bin", "vendor")
OLD = images(1, "zImage", "rd.bin")


def test_install_writes_the_images_and_their_checksum_lines(make_sim, driver, old_partition):
    old = old_partition(OLD)
    sim = make_sim(appliance(old, {PATCH: description(NEW)}))
    out, names = run(sim, driver, "init", "backup", "install", "verify")
    assert out == ["init 0 flags 1 1 1", "backup 0", "install 0", "verify 0"]
    assert names == ["checksum.quor", "rd.bin", "vendor", "zImage"]
    for name, data in NEW.items():
        assert on_partition(sim, name) == data, name
    patch_checksums = sim.read(PATCH + "/checksum.quor")
    assert on_partition(sim, "checksum.quor").decode() == checksum_lines(patch_checksums,
                                                                         ["zImage", "rd.bin", "vendor"])
    # The previous images and checksum file are backed up under the names they had.
    for name, data in OLD.items():
        assert sim.read(f"{BACKUP}/{name}", binary=True) == data
    assert sim.read(f"{BACKUP}/checksum.quor") == old["/checksum.quor"]
    assert not sim.exists(f"{BACKUP}/vendor")

    grep = "/bin/grep -i {} checksum.quor >> /tmp/checksum.quor.tmp"
    expected = []
    for part, file in [("zImage", "zImage"), ("rd.gz", "rd.bin"), ("vendor", "vendor")]:
        expected += [logged(f"checksum generated by [{grep.format(part)}]"),
                     logged(f"file [{file}] is being copied to [/tmp/bootmnt]"),
                     logged(f"file [/tmp/bootmnt/{file}] process done.")]
    expected.append(logged("checksum file updated by [/bin/cp -f /tmp/checksum.quor.tmp "
                           "/tmp/bootmnt/checksum.quor]"))
    assert matches(expected, boot_logs(sim)), boot_logs(sim)
