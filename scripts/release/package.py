"""scripts/package: makes the release of the checkout's commit in a folder (see docs/releasing.md).

The release is built from the commit, never the work tree, by scripts/lib/build-release, and then
packed, recorded and, when GLYPHNUM_SIGN_CERT names a key, signed by the commit's own steps, run
from the source of its release build:

    python3 SOURCE/scripts/release package --pack STAGE TIME COMMIT
    python3 SOURCE/scripts/release signrelease STAGE

Everything is made in a hidden folder of its own in the release's folder, which the new release
takes the old one's place from only once it is made: a signing that fails keeps it unsigned, for
scripts/sign-release, unless it would replace a signed one. A folder that holds another version's
release, or a signed one when this run signs nothing, is refused, as are signing settings that
cannot sign, before anything is built.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from release import archive, buildinfo, layout, messages, password as passwords, sign
from release.messages import fail

SCRIPTS = os.path.join(layout.TREE, "scripts")


def pack(stage, seconds, commit):
    """The ZIP and the build record of the release build in stage, as this tree (the commit's own)
    makes them."""
    archive.make(stage, seconds, layout.project()["version"])
    buildinfo.write(stage, commit, seconds)


def release_time():
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given is None:
        given = layout.git("log", "-1", "--format=%ct").stdout.decode().strip()
    if not given.isascii() or not given.isdigit():
        fail(f"SOURCE_DATE_EPOCH is seconds since 1970, not '{given}'")
    if not archive.in_range(int(given)):
        fail(f"the release's time, {given}, is not between 1980 and 2107, the times a ZIP can hold")
    return given


def first_made(out):
    """The first folder of out's path that does not exist yet, or None: what goes when a step fails."""
    made = None
    while not os.path.exists(out):
        made, out = out, os.path.dirname(out)
    return made


def main(args):
    password = passwords.take()
    # The signing settings go to the signing step alone: nothing of the build has them.
    settings = sign.taken()
    if args[:1] == ["--pack"] and len(args) == 4:
        return pack(*args[1:])
    if len(args) > 1 or args[:1] == ["--pack"]:
        messages.usage("scripts/package [DIR]")
    out = os.path.abspath(args[0] if args else os.path.join(layout.TREE, "dist"))
    if settings.get("GLYPHNUM_SIGN_KEY") and not settings.get("GLYPHNUM_SIGN_CERT"):
        fail("GLYPHNUM_SIGN_KEY names a key, but GLYPHNUM_SIGN_CERT names no certificate for it")
    # The settings' files, before anything is built, and under this command's name.
    if settings.get("GLYPHNUM_SIGN_CERT"):
        sign.check(settings)
    if os.path.exists(out) and not os.path.isdir(out):
        fail(f"{out} is not a folder")
    seconds = release_time()
    version = layout.project()["version"]
    if not settings.get("GLYPHNUM_SIGN_CERT") and os.path.exists(layout.signed_program(out)):
        fail(f"{out} holds a signed release, which this run, with no key, would replace with an unsigned one: name the"
             " key in GLYPHNUM_SIGN_CERT, or make the release in another folder")
    for other in layout.others(out, version)[:1]:
        fail(f"{out} holds {os.path.basename(other)}, of another release: make version {version}'s in another folder,"
             " or move that release out of it first")
    if subprocess.run([os.path.join(SCRIPTS, "setup")]).returncode != 0:
        sys.exit(1)

    made = first_made(out)
    os.makedirs(out, exist_ok=True)
    stage = tempfile.mkdtemp(prefix=".package.", dir=out)
    finished = signing_failed = False
    try:
        built = subprocess.run([os.path.join(SCRIPTS, "lib", "build-release"), layout.release_build(stage)])
        if built.returncode != 0:
            sys.exit(1)
        if layout.git("status", "--porcelain", "--untracked-files=no").stdout:
            short = layout.git("rev-parse", "--short", "HEAD").stdout.decode().strip()
            print(f"package: the work tree has changes that are not committed; the release is commit {short} as"
                  " committed, built and packed by its own scripts", file=sys.stderr)
        # The commit's own steps: the ZIP and the record, then the signature, the one step that is
        # given the signing settings.
        steps = layout.steps(stage)
        if subprocess.run([*steps, "package", "--pack", stage, seconds, layout.commit()]).returncode != 0:
            sys.exit(1)
        if settings.get("GLYPHNUM_SIGN_CERT"):
            with passwords.handed(password) as reader:
                env = dict(os.environ, **settings, **({} if reader is None else {passwords.DESCRIPTOR: str(reader)}))
                signing = subprocess.run([*steps, "signrelease", stage], env=env, stdout=subprocess.DEVNULL,
                                         pass_fds=() if reader is None else (reader,))
            if signing.returncode != 0:
                # The release is made, unsigned: it is kept, for sign-release to sign without building
                # again, unless it would replace a signed one.
                if os.path.exists(layout.signed_program(out)):
                    fail(f"the signing failed; {out} keeps the signed release it held, and the new one, unsigned, is"
                         " not kept: run scripts/package again once the signing settings are right")
                signing_failed = True

        # Every step has succeeded, but maybe the signing: the new release takes the old one's place.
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
    signed = "signed by scripts/sign-release" if settings.get("GLYPHNUM_SIGN_CERT") else \
        "not signed: GLYPHNUM_SIGN_CERT names no key"
    name = layout.name(version)
    print(f"package: the release is in {out}: {name}.zip, its .sha256 and its build record; Glyphnum.exe is {signed}")
    with open(os.path.join(out, f"{name}.zip.sha256"), encoding="utf-8") as sums:
        print(sums.read(), end="")
