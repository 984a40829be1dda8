"""quor-verify on the host (it reads only; keys come from --keys, the
installed build from --root): a patch signed by quor-mkpatch --sign verifies
as it was built, and every kind of tampering is refused with 1 and named; the
verifier's own failures give 2."""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """Two key pairs made for this run: the team's, trusted, and a stranger's."""
    folder = tmp_path_factory.mktemp("keys")
    for name in ("team", "stranger", "next"):
        openssl("genpkey", "-algorithm", "ed25519", "-out", str(folder / f"{name}.key"))
        openssl("pkey", "-in", str(folder / f"{name}.key"), "-pubout", "-out", str(folder / f"{name}.pem"))
    trusted = folder / "trusted"
    trusted.mkdir()
    shutil.copy(folder / "team.pem", trusted / "team.pem")
    return folder


@pytest.fixture(scope="module")
def signed_patch(build_dir, keys, tmp_path_factory):
    """A patch with a large image, a folder and the updater, built and signed."""
    src = tmp_path_factory.mktemp("src")
    (src / "zImage").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (src / "packages").mkdir()
    (src / "packages" / "a.spk").write_bytes(b"package a\n")
    (src / "desc.json").write_text(
        '{"version": {"unique": "quor_x", "majorversion": "6", "minorversion": "2", "buildphase": "0",'
        ' "buildnumber": "7321", "extractsize": "1", "packageextractsize": "0", "indexdbextractsize": "0",'
        ' "quorhdpackimgextractsize": "0"}, "images": [{"source": "zImage"}, {"name": "rd.bin", "content": "rd"}],'
        ' "companions": [{"source": "packages"}],'
        ' "files": [{"name": "updater", "content": "#!/bin/sh\\nexit 0\\n", "mode": "0755"}]}')
    out = tmp_path_factory.mktemp("built") / "patch"
    result = subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), "--sign", str(keys / "team.key"),
                             str(src / "desc.json"), str(out)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return out


@pytest.fixture
def patch(signed_patch, tmp_path):
    copy = tmp_path / "patch"
    shutil.copytree(signed_patch, copy, symlinks=True)
    return copy


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A system root of build 7321, the signed patch's own build."""
    root = tmp_path_factory.mktemp("installed")
    (root / "etc.defaults").mkdir()
    (root / "etc.defaults" / "VERSION").write_text('buildnumber="7321"\n')
    (root / "etc.defaults" / "quorinfo.conf").write_text('unique="quor_x"\n')
    return root


@pytest.fixture(autouse=True)
def _installed_root(installed):
    global INSTALLED
    INSTALLED = installed


INSTALLED = None


def verify(build_dir, patch_dir, keys_dir, *options):
    if not any(o.startswith("--root") for o in options):
        options = ("--root", str(INSTALLED), *options)
    return subprocess.run([str(build_dir / "bin" / "quor-verify"), "--keys", str(keys_dir), *options, str(patch_dir)],
                          capture_output=True, text=True, timeout=60)


def sign(build_dir, key, patch_dir):
    result = subprocess.run([str(build_dir / "bin" / "quor-mkpatch"), "--sign", str(key), "--sign-only",
                             str(patch_dir)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x01]))


def test_an_untouched_patch_verifies(build_dir, patch, keys):
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"quor-verify: {patch} verified: 7 entries, signed by team.pem\n"
    assert result.stderr == ""


TAMPERING = [
    ("one byte inside the large image", lambda p, k, b: flip_byte(p / "zImage", 2 * 1024 * 1024 + 5),
     "zImage: content differs from the manifest"),
    ("a file added", lambda p, k, b: (p / "extra").write_text("x"), "extra: not in the manifest (added)"),
    ("an empty folder added", lambda p, k, b: (p / "empty").mkdir(), "empty: not in the manifest (added)"),
    ("a file removed", lambda p, k, b: (p / "rd.bin").unlink(), "rd.bin: in the manifest but missing"),
    ("a file renamed", lambda p, k, b: (p / "rd.bin").rename(p / "rd.gz"), "rd.gz: not in the manifest (added)"),
    ("a file inside a folder changed", lambda p, k, b: (p / "packages" / "a.spk").write_bytes(b"package b\n"),
     "packages/a.spk: content differs from the manifest"),
    ("the updater replaced", lambda p, k, b: (p / "updater").write_text("#!/bin/sh\nrm -rf /\n"),
     "updater: 19 bytes, the manifest says 17"),
    ("a folder where a file was", lambda p, k, b: ((p / "rd.bin").unlink(), (p / "rd.bin").mkdir()),
     "rd.bin: a folder where the manifest lists a file"),
    ("a link planted in a folder", lambda p, k, b: (p / "packages" / "b.spk").symlink_to("/etc/passwd"),
     "packages/b.spk: not in the manifest (added)"),
    ("a link in place of a listed file", lambda p, k, b: ((p / "packages" / "a.spk").unlink(),
                                                         (p / "packages" / "a.spk").symlink_to("/etc/passwd")),
     "packages/a.spk: a symbolic link"),
    ("a FIFO in place of a listed file", lambda p, k, b: ((p / "rd.bin").unlink(), os.mkfifo(p / "rd.bin")),
     "rd.bin: a FIFO"),
    ("the manifest edited to match", lambda p, k, b: (p / "manifest.quor").write_text(
        (p / "manifest.quor").read_text().replace(" rd.bin\n", " rd.bin\nd zz\n")),
     "manifest.quor: not signed by any of the 1 trusted keys"),
    ("the signature damaged", lambda p, k, b: flip_byte(p / "manifest.quor.sig", 10),
     "manifest.quor: not signed by any of the 1 trusted keys"),
    ("the signature cut short", lambda p, k, b: (p / "manifest.quor.sig").write_bytes(b"x" * 63),
     "manifest.quor.sig: damaged (63 bytes, a signature has 64)"),
    ("the signature a link", lambda p, k, b: ((p / "manifest.quor.sig").unlink(),
                                             (p / "manifest.quor.sig").symlink_to(p / "zImage")),
     "manifest.quor.sig: a symbolic link"),
    ("an unsigned patch", lambda p, k, b: ((p / "manifest.quor").unlink(), (p / "manifest.quor.sig").unlink()),
     "no manifest.quor: the patch is not signed"),
    ("the signature removed", lambda p, k, b: (p / "manifest.quor.sig").unlink(),
     "no manifest.quor.sig: the patch is not signed"),
    ("signed again by a foreign key", lambda p, k, b: sign(b, k / "stranger.key", p),
     "manifest.quor: not signed by any of the 1 trusted keys"),
]


@pytest.mark.parametrize("change,reason", [(c, r) for _, c, r in TAMPERING],
                         ids=[name for name, _, _ in TAMPERING])
def test_tampering_is_refused_and_named(build_dir, patch, keys, change, reason):
    change(patch, keys, build_dir)
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith(f"quor-verify: refused: {reason}"), result.stderr
    assert result.stdout == ""


def test_rotation_takes_either_trusted_key_and_removal_revokes(build_dir, patch, keys, tmp_path):
    """During a rotation both keys are trusted: a patch signed with the old
    key and one signed with the new verify; removing the old key revokes
    patches it signed."""
    folder = tmp_path / "keys.d"
    folder.mkdir()
    shutil.copy(keys / "team.pem", folder / "team-2026.pem")
    shutil.copy(keys / "next.pem", folder / "team-2027.pem")
    (folder / "README").write_text("not a key, not read\n")
    assert verify(build_dir, patch, folder).returncode == 0
    resigned = tmp_path / "resigned"
    shutil.copytree(patch, resigned)
    sign(build_dir, keys / "next.key", resigned)
    result = verify(build_dir, resigned, folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("signed by team-2027.pem\n")

    (folder / "team-2026.pem").rename(folder / "team-2026.pem.revoked")
    assert verify(build_dir, resigned, folder).returncode == 0
    result = verify(build_dir, patch, folder)
    assert result.returncode == 1
    assert "not signed by any of the 1 trusted keys" in result.stderr


def test_a_key_file_read_as_openssl_reads_it(build_dir, patch, keys, tmp_path):
    """The team's key is found however its file is laid out: after text,
    after another PEM block or before one; a stranger's key in its place
    still verifies nothing."""
    team = (keys / "team.pem").read_text()
    stranger = (keys / "stranger.key").read_text()
    for number, layout in enumerate(("exported by the key tool\n" + team, stranger + team, team + stranger)):
        folder = tmp_path / f"keys{number}"
        folder.mkdir()
        (folder / "team.pem").write_text(layout)
        result = verify(build_dir, patch, folder)
        assert result.returncode == 0, (layout, result.stderr)
    folder = tmp_path / "stranger"
    folder.mkdir()
    shutil.copy(keys / "stranger.pem", folder / "team.pem")
    assert verify(build_dir, patch, folder).returncode == 1


def test_no_usable_key_gives_2(build_dir, patch, keys, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    unusable = tmp_path / "unusable"
    unusable.mkdir()
    # A private key in the folder, or anything else that is no public key, is passed over.
    shutil.copy(keys / "team.key", unusable / "private.pem")
    (unusable / "garbage.pem").write_text("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", str(tmp_path / "rsa.key"))
    openssl("pkey", "-in", str(tmp_path / "rsa.key"), "-pubout", "-out", str(unusable / "rsa.pem"))
    for folder, reason in [(empty, f"no usable trusted key in {empty}"),
                           (unusable, f"no usable trusted key in {unusable}"),
                           (tmp_path / "absent", "no trusted keys: ")]:
        result = verify(build_dir, patch, folder)
        assert result.returncode == 2, result.stderr
        assert f"quor-verify: {reason}" in result.stderr
    notes = verify(build_dir, patch, unusable).stderr
    for name in ("garbage.pem", "private.pem"):
        assert f"{unusable / name}: no public key, passed over" in notes
    assert f"{unusable / 'rsa.pem'}: not an Ed25519 key, passed over" in notes


@pytest.mark.parametrize("args,message", [
    ([], "one patch directory is required"),
    (["a", "b"], "one patch directory is required"),
    (["--bogus", "a"], "unrecognized option"),
    (["--keys", "", "a"], "--keys needs a folder"),
    (["--signature-only", "--root", "/", "a"], "--signature-only compares no build"),
    (["--signature-only", "--allow-downgrade", "a"], "--signature-only compares no build"),
    (["--signature-only", "--allow-other-model", "a"], "--signature-only compares no build"),
])
def test_usage_errors_give_2(build_dir, args, message):
    result = subprocess.run([str(build_dir / "bin" / "quor-verify"), *args], capture_output=True, text=True)
    assert result.returncode == 2
    assert message in result.stderr
    assert ("Usage: quor-verify [--keys DIR] [--root DIR] [--allow-downgrade] [--allow-other-model] PATCHDIR"
            in result.stderr)


def test_a_patch_directory_that_is_not_a_folder_gives_2(build_dir, patch, keys):
    result = verify(build_dir, patch / "zImage", keys / "trusted")
    assert result.returncode == 2
    assert "zImage: Not a directory" in result.stderr


def test_help_names_the_exit_statuses(build_dir):
    result = subprocess.run([str(build_dir / "bin" / "quor-verify"), "--help"], capture_output=True, text=True)
    assert result.returncode == 0
    assert "/etc/quor/keys.d" in result.stdout
    assert "Exit status: 0 the patch verifies; 1 it does not" in result.stdout


# -- owners, modes, links, builds and keys --------------------------------------

def outside_link(p, name):
    os.link(p / name, p.parent / f"{name}.outside")


def give_capabilities(path):
    """cap_dac_read_search+ep, as setcap writes it (version 2, effective)."""
    os.setxattr(path, "security.capability", struct.pack("<5I", 0x02000001, 1 << 2, 0, 0, 0))


UNTRUSTED = [
    ("the updater of another user", lambda p: os.chown(p / "updater", 65534, 65534), "updater: not root's"),
    ("the updater setuid", lambda p: os.chmod(p / "updater", 0o4755), "updater: setuid or setgid"),
    ("a folder writable by anyone", lambda p: os.chmod(p / "packages", 0o777),
     "packages: writable by group or others"),
    ("a file writable by anyone", lambda p: os.chmod(p / "zImage", 0o666), "zImage: writable by group or others"),
    ("a second link outside the patch", lambda p: outside_link(p, "rd.bin"), "rd.bin: more than one link"),
    ("the updater with file capabilities", lambda p: give_capabilities(p / "updater"),
     "updater: carries file capabilities (security.capability)"),
    ("a mode other than signed", lambda p: os.chmod(p / "updater", 0o700),
     "updater: mode 0700, the manifest says 0755"),
    ("the manifest of another user", lambda p: os.chown(p / "manifest.quor", 65534, 65534),
     "manifest.quor: not root's"),
    ("a planted name that forges a line", lambda p: (p / "a\nquor-verify: x verified").write_text(""),
     "a%0Aquor-verify:%20x%20verified: not in the manifest (added)\n"),
]


@pytest.mark.parametrize("change,reason", [(c, r) for _, c, r in UNTRUSTED], ids=[n for n, _, _ in UNTRUSTED])
def test_what_someone_besides_root_could_have_written_is_refused(build_dir, patch, keys, change, reason):
    change(patch)
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith(f"quor-verify: refused: {reason}"), result.stderr
    assert result.stderr.count("\n") == 1, result.stderr


def test_the_patch_folder_itself_must_be_root_s_alone(build_dir, patch, keys):
    os.chown(patch, 65534, 65534)
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 1
    assert result.stderr == f"quor-verify: refused: {patch}: not root's\n"


def test_a_patch_archived_with_foreign_owners_is_refused_once_unpacked(build_dir, patch, keys, tmp_path):
    archive = tmp_path / "patch.tar"
    subprocess.run(["tar", "-cf", str(archive), "--owner=65534", "--group=65534", "-C", str(patch), "."], check=True)
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    subprocess.run(["tar", "-xf", str(archive), "-C", str(unpacked)], check=True)  # as root: owners kept
    result = verify(build_dir, unpacked, keys / "trusted")
    assert result.returncode == 1
    assert "not root's" in result.stderr


@pytest.mark.parametrize("installed_build, options, status, message", [
    ("7321", [], 0, ""),
    ("7300", [], 0, ""),
    ("7400", [], 1, "quor-verify: refused: build 7321 is older than the installed build 7400"),
    ("7400", ["--allow-downgrade"], 0, ""),
    (None, [], 2, "quor-verify: cannot read buildnumber from "),
    (None, ["--allow-downgrade"], 0, ""),
])
def test_an_older_build_is_refused_unless_allowed(build_dir, patch, keys, tmp_path, installed_build, options,
                                                  status, message):
    root = tmp_path / "root"
    (root / "etc.defaults").mkdir(parents=True)
    if installed_build:
        (root / "etc.defaults" / "VERSION").write_text(f'buildnumber="{installed_build}"\n')
    (root / "etc.defaults" / "quorinfo.conf").write_text('unique="quor_x"\n')
    result = verify(build_dir, patch, keys / "trusted", "--root", str(root), *options)
    assert result.returncode == status, result.stderr
    assert result.stderr.startswith(message), result.stderr


def test_signature_only_checks_a_patch_where_no_system_is_installed(build_dir, patch, keys):
    """A patch builder's workstation has no /etc.defaults/VERSION: the
    signature, files, owners and modes are checked all the same."""
    command = [str(build_dir / "bin" / "quor-verify"), "--keys", str(keys / "trusted"), "--signature-only", str(patch)]
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"quor-verify: {patch} verified: 7 entries, signed by team.pem\n"
    (patch / "zImage").chmod(0o664)
    result = subprocess.run(command, capture_output=True, text=True)
    assert result.returncode == 1 and "zImage" in result.stderr
    (patch / "zImage").chmod(0o644)
    flip_byte(patch / "rd.bin", 0)
    result = subprocess.run(command, capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (1, "quor-verify: refused: rd.bin: content differs from the manifest\n")


def test_a_version_1_manifest_is_refused_even_when_signed(build_dir, patch, keys):
    """Version 1 signs neither modes nor the build: an old patch signed so
    could be replayed over a newer system."""
    lines = (patch / "manifest.quor").read_text().splitlines()
    old = ["quor-manifest 1"] + [" ".join(w for i, w in enumerate(line.split(" ")) if i != 1) for line in lines[3:]]
    (patch / "manifest.quor").write_text("\n".join(old) + "\n")
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(keys / "team.key"), "-in", str(patch / "manifest.quor"),
            "-out", str(patch / "manifest.quor.sig"))
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 1
    assert result.stderr.startswith("quor-verify: refused: manifest.quor: line 1: a version 1 manifest"), result.stderr


@pytest.mark.parametrize("installed_model, options, status, message", [
    ("quor_x", [], 0, ""),
    ("QUOR_X", [], 0, ""),  # the updater compares models without regard to case
    ("quor_y", [], 1, "quor-verify: refused: signed for the model quor_x, not the installed quor_y "
                      "(--allow-other-model takes it)"),
    ("quor_y", ["--allow-other-model"], 0, ""),
    (None, [], 2, "quor-verify: cannot read unique from "),
    (None, ["--allow-other-model"], 0, ""),
])
def test_a_patch_for_another_model_is_refused_unless_allowed(build_dir, patch, keys, tmp_path, installed_model,
                                                             options, status, message):
    root = tmp_path / "root"
    (root / "etc.defaults").mkdir(parents=True)
    (root / "etc.defaults" / "VERSION").write_text('buildnumber="7321"\n')
    if installed_model:
        (root / "etc.defaults" / "quorinfo.conf").write_text(f'unique="{installed_model}"\n')
    result = verify(build_dir, patch, keys / "trusted", "--root", str(root), *options)
    assert result.returncode == status, result.stderr
    assert result.stderr.startswith(message), result.stderr


def test_a_version_2_manifest_is_refused_even_when_signed(build_dir, patch, keys):
    """Version 2 does not sign the model: a patch for one model would be
    taken by another."""
    lines = (patch / "manifest.quor").read_text().splitlines()
    (patch / "manifest.quor").write_text("\n".join(["quor-manifest 2", lines[1]] + lines[3:]) + "\n")
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", str(keys / "team.key"), "-in", str(patch / "manifest.quor"),
            "-out", str(patch / "manifest.quor.sig"))
    result = verify(build_dir, patch, keys / "trusted")
    assert result.returncode == 1
    assert result.stderr.startswith("quor-verify: refused: manifest.quor: line 1: a version 2 manifest, "
                                    "which does not sign the model"), result.stderr


def key_link(folder, keys):
    (folder / "team.pem").symlink_to(keys / "team.pem")


def key_chown(folder, keys):
    shutil.copy(keys / "team.pem", folder / "team.pem")
    os.chown(folder / "team.pem", 65534, 65534)


def key_writable(folder, keys):
    shutil.copy(keys / "team.pem", folder / "team.pem")
    os.chmod(folder / "team.pem", 0o666)


def folder_writable(folder, keys):
    shutil.copy(keys / "team.pem", folder / "team.pem")
    os.chmod(folder, 0o777)


@pytest.mark.parametrize("plant, note", [
    (key_link, "team.pem: a symbolic link, passed over"),
    (key_chown, "team.pem: not root's, passed over"),
    (key_writable, "team.pem: writable by group or others, passed over"),
    (folder_writable, "keys.d: writable by group or others: none of its keys is trusted"),
], ids=["a link to a trusted key", "a key of another user", "a key anyone can write", "a folder anyone can write"])
def test_only_keys_root_alone_can_have_written_count(build_dir, patch, keys, tmp_path, plant, note):
    folder = tmp_path / "keys.d"
    folder.mkdir(mode=0o755)
    plant(folder, keys)
    result = verify(build_dir, patch, folder)
    assert result.returncode == 2, result.stderr
    assert note in result.stderr, result.stderr
    assert f"no usable trusted key in {folder}" in result.stderr
    if plant is not folder_writable:
        shutil.copy(keys / "team.pem", folder / "reserve.pem")  # a sound key beside it is still taken
        result = verify(build_dir, patch, folder)
        assert result.returncode == 0, result.stderr
        assert note in result.stderr
