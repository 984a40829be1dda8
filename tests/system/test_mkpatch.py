"""quor-mkpatch on the host (it writes only below the test's own folder): the
directory it builds, the checksum lines and trailer, and its refusals. That
its output verifies is shown inside the simulated appliance
(test_recover_patch.py)."""

import hashlib
import json
import os
import re
import struct
import subprocess

import pytest


@pytest.fixture
def mkpatch(build_dir, tmp_path):
    def run(description, out=None, *options):
        desc = tmp_path / "description.json"
        desc.write_text(json.dumps(description))
        out = out or tmp_path / "patch"
        return subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), *options, str(desc), str(out)],
                              capture_output=True, text=True)
    return run


@pytest.fixture
def sources(tmp_path):
    folder = tmp_path / "src"
    folder.mkdir()
    (folder / "zImage").write_bytes(bytes(range(256)) * 40)
    (folder / "rd.bin").write_bytes(b"\x7f" * 1001)
    (folder / "payload.tgz").write_bytes(b"x" * 5)
    (folder / "packages").mkdir()
    (folder / "packages" / "a.spk").write_text("a")
    return folder


def base(sources):
    return {
        "version": {"unique": "quor_x", "majorversion": 7, "minorversion": 0, "buildphase": "0",
                    "buildnumber": "42218", "extractsize": 100, "packageextractsize": 0, "indexdbextractsize": 0,
                    "quorhdpackimgextractsize": 0},
        "images": [{"source": str(sources / "zImage")}, {"source": str(sources / "rd.bin")}],
        "payload": {"source": str(sources / "payload.tgz")},
        "companions": [{"source": str(sources / "packages")}],
        "control": [{"name": "uboot_do_upd.sh", "content": "#!/bin/sh\n", "mode": "0755"},
                    {"name": "RedBoot Config", "content": "cfg"}],
        "files": [{"name": "#notes", "content": "a line begins with the checksum"}],
    }


def test_builds_files_version_and_checksum_lines(mkpatch, sources, tmp_path, build_dir):
    result = mkpatch(base(sources), None, "--partition", "rd.bin=rd.gz")
    assert result.returncode == 0, result.stderr
    out = tmp_path / "patch"
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["zImage", "rd.bin", "hda1.tgz", "packages", "uboot_do_upd.sh", "RedBoot Config", "#notes", "VERSION",
         "checksum.quor"])
    assert (out / "VERSION").read_text() == "".join(f'{k}="{v}"\n' for k, v in base(sources)["version"].items())
    assert (out / "uboot_do_upd.sh").stat().st_mode & 0o777 == 0o755
    assert (out / "hda1.tgz").read_bytes() == b"x" * 5
    assert (out / "packages" / "a.spk").read_text() == "a"
    assert "RedBoot Config is not listed" in result.stderr

    lines = (out / "checksum.quor").read_text().splitlines()
    listed = [line.split() for line in lines[:-1]]
    assert [w[2] for w in listed] == ["zImage", "rd.bin", "hda1.tgz", "uboot_do_upd.sh", "#notes", "VERSION"]
    assert [len(w) for w in listed] == [5, 6, 5, 5, 5, 5]
    assert listed[1][5] == "rd.gz"
    sizes = keys = samples = 0
    for words in listed:
        tool = subprocess.run([str(build_dir / "bin" / "cksum"), "-o", "3", words[2]], cwd=out,
                              capture_output=True, text=True).stdout.split()
        assert words[:3] == tool
        size, key, sample = int(words[1]), int(words[3]), int(words[4])
        data = (out / words[2]).read_bytes()
        assert size == len(data)
        position = key - size
        assert 0 <= position < size
        # The sample comes from four bytes moved away from the end.
        at = position
        if at + 3 >= size:
            at = (size - 4 if size > 3 else 0) if at <= 3 else at - 4
        assert sample == sum(data[at:at + 4])
        sizes, keys, samples = sizes + size, keys + key, samples + sample
    assert lines[-1] == f"#Quorcksum {sizes} {keys} {samples}"


@pytest.mark.parametrize("change, message", [
    (lambda d: d["images"].append({"source": "/nonexistent/vendor"}), "/nonexistent/vendor"),
    (lambda d: d.update(extra=1), 'unknown key "extra"'),
    (lambda d: d["images"].append({"name": "zImage", "content": "again"}), "given twice"),
    (lambda d: d["control"].append({"name": "../escape", "content": ""}), "bad file name"),
    (lambda d: d["control"].append({"name": "VERSION", "content": ""}), "reserved"),
    (lambda d: d["files"].append({"name": "manifest.quor.sig", "content": ""}), "reserved"),
    # VERSION keys the key=value reader would not find again.
    (lambda d: d["version"].update({"bad key": "1"}), 'key "bad key" could not be read back'),
    (lambda d: d["version"].update({";key": "1"}), "beginning with ';' is a comment"),
    (lambda d: d["version"].update({"[key]": "1"}), "beginning with '[' is a section header"),
    (lambda d: d["version"].update({"a=b": "1"}), "'=' ends the key"),
    (lambda d: d["version"].update({"size": 1.5}), "expected a string or an integer"),
    (lambda d: d["images"].append({"name": "x", "source": "/etc/hostname", "content": "y"}), "exactly one"),
])
def test_bad_descriptions_leave_nothing_behind(mkpatch, sources, tmp_path, change, message):
    description = base(sources)
    change(description)
    result = mkpatch(description)
    assert result.returncode == 1
    assert message in result.stderr
    assert not any(p.name.startswith("patch") for p in tmp_path.iterdir())


STRINGS = {"not_enough_version": "Install %s first.", "ldap_with_sha_desc": "LDAP", "incompatible_desc": "Inc",
           "never_support_desc": "Never", "full_volume_desc": "Full"}


def with_texts(sources, strings):
    def change(d):
        folder = sources / "texts" / "enu"
        folder.mkdir(parents=True)
        (folder / "strings").write_text("".join(f"{k}={v}\n" for k, v in strings.items()))
        d["files"].append({"source": str(sources / "texts")})
    return change


# What the updater would refuse, refused when the patch is built, naming the
# key or the file; --no-updater-checks builds it for tests of those refusals.
@pytest.mark.parametrize("change, message", [
    (lambda s: lambda d: d["version"].pop("unique"), 'no "unique"'),
    (lambda s: lambda d: d["version"].pop("quorhdpackimgextractsize"), 'no "quorhdpackimgextractsize"'),
    (lambda s: lambda d: d["version"].update(buildnumber="0"), "buildnumber: 0"),
    (lambda s: lambda d: d["version"].update(buildnumber="123456789"), "buildnumber: longer than 8"),
    (lambda s: lambda d: d["version"].update(majorversion=1), "majorversion: below 2"),
    (lambda s: lambda d: d["version"].update(extractsize="2M"), 'extractsize: "2M" is not a decimal'),
    (lambda s: lambda d: d["images"].append({"name": "kernel.img", "content": "k"}), '"kernel.img" is no partition'),
    (lambda s: with_texts(s, {**STRINGS, "full_volume_desc": ""}), 'texts/enu/strings: no "full_volume_desc"'),
    (lambda s: with_texts(s, {k: v for k, v in STRINGS.items() if k != "incompatible_desc"}),
     'no "incompatible_desc"'),
    (lambda s: with_texts(s, {**STRINGS, "never_support_desc": "x" * 600}), "shorter than 512 bytes"),
    (lambda s: with_texts(s, {**STRINGS, "not_enough_version": "Install %s, then %d."}), "exactly one %s"),
    (lambda s: with_texts(s, {**STRINGS, "not_enough_version": "Install a newer one."}), "exactly one %s"),
])
def test_refuses_what_the_updater_would_refuse(mkpatch, sources, tmp_path, change, message):
    description = base(sources)
    change(sources)(description)
    result = mkpatch(description)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr
    assert not any(p.name.startswith("patch") for p in tmp_path.iterdir())
    assert mkpatch(description, None, "--no-updater-checks").returncode == 0


def test_texts_with_every_key_are_taken(mkpatch, sources, tmp_path):
    description = base(sources)
    with_texts(sources, {**STRINGS, "not_enough_version": "100%% sure: install %s first."})(description)
    result = mkpatch(description)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "patch" / "texts" / "enu" / "strings").is_file()


def test_refuses_a_folder_that_is_not_empty_and_takes_an_empty_one(mkpatch, sources, tmp_path):
    out = tmp_path / "patch"
    out.mkdir()
    (out / "keep").write_text("mine")
    result = mkpatch(base(sources), out)
    assert result.returncode == 1 and "not an empty folder" in result.stderr
    assert [p.name for p in out.iterdir()] == ["keep"]
    empty = tmp_path / "empty"
    empty.mkdir()
    assert mkpatch(base(sources), empty).returncode == 0
    assert (empty / "checksum.quor").exists()


@pytest.mark.parametrize("exists", [False, True])
def test_an_output_folder_with_a_trailing_slash(mkpatch, sources, tmp_path, exists):
    out = tmp_path / "patch"
    if exists:
        out.mkdir()
    result = mkpatch(base(sources), str(out) + "/")
    assert result.returncode == 0, result.stderr
    assert (out / "checksum.quor").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("patch")] == ["patch"]


@pytest.mark.parametrize("options, message", [
    (["--partition", "hda1.tgz=rd.gz"], "not an image"),
    (["--partition", "nothing=rd.gz"], "no such image"),
    (["--partition", "VERSION=rd.gz"], "no such image"),
    (["--partition", "rd.bin=" + "p" * 480], "longer than 511 characters"),
    (["--partition", "rd.bin"], "FILE=PARTITION"),
    (["--cksum", "/nonexistent/cksum"], "no checksum program"),
    (["--cksum", "/bin/false"], "cannot make the checksum line"),
])
def test_bad_options(mkpatch, sources, tmp_path, options, message):
    result = mkpatch(base(sources), None, *options)
    assert result.returncode in (1, 2)
    assert message in result.stderr
    assert not any(p.name.startswith("patch") for p in tmp_path.iterdir())


def test_help_describes_the_options_and_the_description(build_dir):
    result = subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    for word in ("--cksum", "--partition", "--sign KEY", "--sign-only", "--no-updater-checks", "unique", "quorhdpackimgextractsize",
                 "RedBoot.msys", "not_enough_version", "full_volume_desc", "manifest.quor.sig", '"version"', '"images"', '"payload"', '"companions"', '"control"',
                 '"files"', "#Quorcksum"):
        assert word in result.stdout


@pytest.fixture(scope="module")
def keypair(tmp_path_factory):
    folder = tmp_path_factory.mktemp("key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(folder / "team.key")], check=True)
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(folder / "rsa.key")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(folder / "team.key"), "-pubout", "-out", str(folder / "team.pem")],
                   check=True)
    return folder


def expected_manifest(patch):
    """The manifest written independently: the build and the model from
    VERSION, then every
    file and folder under the patch but the manifest and its signature, with
    its mode, sorted by path bytes, odd bytes as %XX."""
    def escape(raw):
        return "".join(chr(b) if 0x21 <= b <= 0x7E and b != 0x25 else f"%{b:02X}" for b in raw)
    lines = []
    for path in patch.rglob("*"):
        rel = bytes(path.relative_to(patch))
        if rel in (b"manifest.quor", b"manifest.quor.sig"):
            continue
        mode = f"{path.stat().st_mode & 0o7777:04o}"
        if path.is_dir():
            lines.append((rel, f"d {mode} {escape(rel)}\n"))
        else:
            data = path.read_bytes()
            lines.append((rel, f"f {mode} {len(data)} {hashlib.sha256(data).hexdigest()} {escape(rel)}\n"))
    version = (patch / "VERSION").read_text()
    build = re.search(r'^buildnumber="(\d+)"$', version, re.M).group(1)
    model = re.search(r'^unique="([^"]+)"$', version, re.M).group(1)
    return f"quor-manifest 3\nbuild {build}\nmodel {escape(model.encode())}\n" + "".join(line for _, line in sorted(lines))


def test_sign_lists_every_file_and_folder_with_its_hash(mkpatch, sources, tmp_path, keypair):
    (sources / "packages" / "deeper").mkdir()
    (sources / "packages" / "deeper" / "b 100%.spk").write_bytes(b"b")
    (sources / "packages" / "empty").mkdir()
    result = mkpatch(base(sources), None, "--sign", str(keypair / "team.key"))
    assert result.returncode == 0, result.stderr
    out = tmp_path / "patch"
    manifest = (out / "manifest.quor").read_bytes()
    assert manifest.decode() == expected_manifest(out)
    assert "f 0644 3 " in manifest.decode() and " RedBoot%20Config\n" in manifest.decode()
    assert "d 0755 packages/empty\n" in manifest.decode()
    assert " packages/deeper/b%20100%25.spk\n" in manifest.decode()
    # The signature is the key's Ed25519 signature of the manifest, as OpenSSL checks it.
    check = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", str(keypair / "team.pem"), "-rawin",
                            "-in", str(out / "manifest.quor"), "-sigfile", str(out / "manifest.quor.sig")],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_sign_only_signs_an_existing_patch_and_replaces_an_old_manifest(build_dir, mkpatch, sources, tmp_path,
                                                                       keypair):
    assert mkpatch(base(sources)).returncode == 0
    out = tmp_path / "patch"
    files_before = {p: p.read_bytes() for p in out.rglob("*") if p.is_file()}
    sign = [str(build_dir / "bin" / "quor-mkpatch"), "--sign", str(keypair / "team.key"), "--sign-only", str(out)]
    assert subprocess.run(sign).returncode == 0
    assert all(p.read_bytes() == data for p, data in files_before.items())
    (out / "added").write_text("x")
    assert subprocess.run(sign).returncode == 0
    assert (out / "manifest.quor").read_text() == expected_manifest(out)
    assert not list(out.glob(".manifest*"))


@pytest.mark.parametrize("plant, options, status, message", [
    (lambda p, k: (p / "packages" / "link").symlink_to("../zImage"), ["--sign", "KEY"], 1,
     "packages/link: a symbolic link"),
    (lambda p, k: os.mkfifo(p / "fifo"), ["--sign", "KEY"], 1, "fifo: a FIFO"),
    (lambda p, k: os.setxattr(p / "zImage", "security.capability", struct.pack("<5I", 0x02000001, 1 << 2, 0, 0, 0)),
     ["--sign", "KEY"], 1, "zImage: carries file capabilities (security.capability)"),
    (lambda p, k: (p / "VERSION").write_text('buildnumber="42218"\n'), ["--sign", "KEY"], 1,
     "VERSION has no unique: the signature must name the patch's model"),
    (None, ["--sign", "RSA"], 1, "not an Ed25519 key"),
    (None, ["--sign", "PUBLIC"], 1, "no private key"),
    (None, ["--sign", "/nonexistent.key"], 1, "/nonexistent.key"),
    (None, [], 2, "--sign-only takes --sign KEY"),
    (None, ["--sign", "KEY", "--cksum", "/bin/true"], 2, "--sign-only takes --sign KEY and no other"),
])
def test_sign_only_refusals_leave_the_patch_unsigned(build_dir, mkpatch, sources, tmp_path, keypair, plant, options,
                                                     status, message):
    assert mkpatch(base(sources)).returncode == 0
    out = tmp_path / "patch"
    if plant:
        plant(out, keypair)
    keys = {"KEY": "team.key", "RSA": "rsa.key", "PUBLIC": "team.pem"}
    options = [str(keypair / keys[o]) if o in keys else o for o in options]
    result = subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), *options, "--sign-only", str(out)],
                            capture_output=True, text=True)
    assert result.returncode == status
    assert message in result.stderr
    assert not list(out.glob("*manifest*"))


def test_a_build_whose_signing_fails_leaves_nothing_behind(mkpatch, sources, tmp_path, keypair):
    result = mkpatch(base(sources), None, "--sign", str(keypair / "rsa.key"))
    assert result.returncode == 1
    assert "not an Ed25519 key" in result.stderr
    assert not any(p.name.startswith("patch") for p in tmp_path.iterdir())
