"""scripts/package: makes the release of the checkout's commit in a folder (see docs/releasing.md).

The release is built from the commit, never the work tree: this copy of the steps (the checkout's)
checks what it is told, sets up, and extracts the commit into a release build (source.extract);
then it hands over, once, to the commit's own copy there, which builds, packs, records and, when
GLYPHNUM_SIGN_CERT names a key, signs, in one process (handover.package).

Everything is made in a hidden folder of its own in the release's folder, which the new release
takes the old one's place from only once it is made: a signing that fails keeps it unsigned, for
scripts/sign-release, unless it would replace a signed one. A folder that holds another version's
release, or a signed one when this run signs nothing (its release build's, or only the files of a
release page), is refused, as are signing settings that cannot sign, before anything is built.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from release import archive, buildinfo, handover, key, layout, messages, password as passwords, source, tree
from release.messages import fail
from release.pe import PortableExecutable

SCRIPTS = os.path.join(tree.TREE, "scripts")
SIGNATURE = "GLYPHNUM_SIGNATURE"


def release_time():
    """The release's time: SOURCE_DATE_EPOCH, or else the commit's."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given is None:
        return archive.release_time(tree.git("log", "-1", "--format=%ct").stdout.decode().strip(), "the commit")
    return archive.release_time(given, "SOURCE_DATE_EPOCH")


def holds_signed(directory, version):
    """Whether directory holds a signed release of version, however it came there: a release build
    with a signed program, a record that says signed, or a ZIP whose program carries a signature,
    as a folder that a release page's files were downloaded into holds."""
    zip_name, _, record_name = layout.outputs(version)
    if os.path.exists(layout.signed_program(directory)):
        return True
    try:
        if buildinfo.checked(os.path.join(directory, record_name))["Signed"] == "yes":
            return True
    except ValueError:
        pass  # no record of a release there, signed or not
    try:
        program = archive.entry(os.path.join(directory, zip_name), f"{layout.name(version)}/{layout.PROGRAM}")
        return PortableExecutable(program).signed()
    except ValueError:
        return False  # no release's ZIP, signed or not


def first_made(out):
    """The first folder of out's path that does not exist yet, or None: what goes when a step fails."""
    made = None
    while not os.path.exists(out):
        made, out = out, os.path.dirname(out)
    return made


def main(args, header):
    password = passwords.take()
    given = messages.arguments(header, args, lambda parser: parser.add_argument("dir", nargs="?"))
    # The signing settings go to the signing step alone: nothing of the build has them.
    settings = key.taken()
    out = os.path.abspath(given.dir or os.path.join(tree.TREE, "dist"))
    if settings.get("GLYPHNUM_SIGN_KEY") and not settings.get("GLYPHNUM_SIGN_CERT"):
        fail("GLYPHNUM_SIGN_KEY names a key, but GLYPHNUM_SIGN_CERT names no certificate for it")
    # The settings' files, before anything is built, and under this command's name.
    signing = bool(settings.get("GLYPHNUM_SIGN_CERT"))
    if signing:
        key.check(settings)
    # A signature taken from a signed release, to make that release again without its key.
    signature = os.environ.pop(SIGNATURE, None)
    if signature is not None:
        if signing:
            fail(f"{SIGNATURE} names a signature to attach, and GLYPHNUM_SIGN_CERT a key to sign with: name one")
        if not os.path.isfile(signature):
            fail(f"{SIGNATURE} names {messages.shown(signature)}, which is no file")
        signature = os.path.abspath(signature)
    if os.path.exists(out) and not os.path.isdir(out):
        fail(f"{out} is not a folder")
    commit = tree.commit()
    if commit is None:
        fail(f"{tree.TREE} is not a Git checkout with a commit; a release is built from one")
    seconds = release_time()
    project = tree.project()
    version = project["version"]
    # The README ships in the ZIP, its samples showing the commit's own publisher and web site: a
    # release shows those, and a fork names its own in its commit.
    for setting in "GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE":
        value = os.environ.get(setting)
        if value is not None and value != project[setting]:
            fail(f"{setting} is {messages.shown(value)}, where commit {commit[:12]} names {messages.shown(project[setting])}:"
                 " a release shows its commit's own publisher and web site, as its README does; write them as the"
                 f" default of {setting} in CMakeLists.txt, commit, and make the release of that commit")
    if not signing and signature is None and holds_signed(out, version):
        fail(f"{out} holds a signed release, which this run, with no key, would replace with an unsigned one: name the"
             " key in GLYPHNUM_SIGN_CERT, or make the release in another folder")
    for other in layout.others(out, version)[:1]:
        fail(f"{out} holds {os.path.basename(other)}, of another release: make version {version}'s in another folder,"
             " or move that release out of it first")
    # What builds the release, and signs it when there is a key; nothing of the tests.
    signs = ["osslsigncode", "openssl", "libengine-pkcs11-openssl"] if signing else []
    if subprocess.run([os.path.join(SCRIPTS, "setup"), "--build", *signs], stdin=subprocess.DEVNULL).returncode != 0:
        sys.exit(1)

    made = first_made(out)
    os.makedirs(out, exist_ok=True)
    stage = tempfile.mkdtemp(prefix=".package.", dir=out)
    finished = signing_failed = False
    try:
        source.extract(stage, commit)
        if tree.git("status", "--porcelain", "--untracked-files=no").stdout:
            short = tree.git("rev-parse", "--short", commit).stdout.decode().strip()
            print(f"package: the work tree has changes that are not committed; the release is commit {short} as"
                  " committed, built and packed by its own scripts", file=sys.stderr)
        # The one hop: the rest is the commit's own steps, told what this run worked out.
        with passwords.handed(password if signing else None) as reader:
            run = handover.Run(command=messages.command, stage=stage, commit=commit, time=seconds,
                               toolchain=os.environ.get("GLYPHNUM_TOOLCHAIN", "gcc"),
                               publisher=os.environ.get("GLYPHNUM_PUBLISHER"), website=os.environ.get("GLYPHNUM_WEBSITE"),
                               settings=settings, password=reader, signature=signature)
            made_there = subprocess.run([*handover.steps(stage), "handover", "package", run.handed()],
                                        env=handover.own_environment(), pass_fds=() if reader is None else (reader,)).returncode
        if made_there == messages.SIGNING_FAILED:
            # The release is made, unsigned: it is kept, for sign-release to sign without building
            # again, unless it would replace a signed one.
            if holds_signed(out, version):
                fail(f"the signing failed; {out} keeps the signed release it held, and the new one, unsigned, is"
                     " not kept: run scripts/package again once the signing settings are right")
            signing_failed = True
        elif made_there != 0:
            sys.exit(1)

        # The release is made, and signed unless the signing failed: it takes the old one's place.
        shutil.rmtree(layout.release_build(out), ignore_errors=True)
        os.rename(layout.release_build(stage), layout.release_build(out))
        for file in layout.outputs(version):
            os.replace(os.path.join(stage, file), os.path.join(out, file))
        finished = True
    finally:
        shutil.rmtree(stage, ignore_errors=True)
        if not finished and made:
            shutil.rmtree(made, ignore_errors=True)
    if signing_failed:
        fail(f"the signing failed; the release is in {out}, unsigned: scripts/sign-release {out} signs it without"
             " building again")
    signed = "signed by scripts/sign-release" if signing else "not signed: GLYPHNUM_SIGN_CERT names no key"
    if signature is not None:
        signed = f"signed with the signature that {SIGNATURE} names"
    name = layout.name(version)
    print(f"package: the release is in {out}: {name}.zip, its .sha256 and its build record; {layout.PROGRAM} is {signed}")
    with open(os.path.join(out, f"{name}.zip.sha256"), encoding="utf-8") as sums:
        print(sums.read(), end="")
