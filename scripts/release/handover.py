"""The hand-over: what scripts/package, after extracting the commit into a release build
(source.extract), hands the commit's own copy of these steps there, once: the command that runs
that copy (steps()), the environment it runs in (own_environment()), and what the command worked
out, as JSON (Run), which that copy takes in one process:

    python3 -I -B SOURCE/scripts/release handover package RUN    builds, packs, records and signs

No one types it: scripts/package runs it, for the commit it was started in. It is no interface
between commits: verify-release asks a later commit for its release through that commit's public
build, scripts/package, and only the commits up to verify.HAND_OVER through their own hand-over
(the step internal, then), with the fields they read then.
"""

import dataclasses
import json
import os
import sys
from typing import Optional

from release import archive, buildinfo, key, layout, messages, password as passwords, pe, source, tree

LARGEST_SIGNATURE = 1 << 20  # a signature with its chain and time stamp is a few KiB


def steps(directory):
    """The command that runs a step of the release build in DIR, as its commit has it: by the
    interpreter, as a release folder handed on as an artifact may lose its files' modes, isolated
    (no PYTHON* setting, no user site) and without writing bytecode into it."""
    return [sys.executable, "-I", "-B", os.path.join(layout.source(directory), "scripts", "release")]


# What a program that builds is never handed of the environment that the command was started in:
# Python's own settings (a PYTHONPATH, whose code would run in it), and the settings that the
# command hands over itself, or that it leaves out (the key's, GLYPHNUM_SIGN_* and
# GLYPHNUM_SIGNATURE, which package takes out of the environment first).
WITHHELD = "PYTHON", "GLYPHNUM_SIGN", "GLYPHNUM_TOOLCHAIN", "GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE", "SOURCE_DATE_EPOCH"


def own_environment(**settings):
    """An environment of the command's own making for a program that builds: this one's without
    WITHHELD, and the settings given, those that are None left out."""
    kept = {name: value for name, value in os.environ.items() if not name.startswith(WITHHELD)}
    return {**kept, **{name: value for name, value in settings.items() if value is not None}}


@dataclasses.dataclass(frozen=True)
class Run:
    """What a command hands the commit's copy, as JSON, whose names and meanings stay as they are."""
    command: str  # the command, whose name the copy's messages go under
    stage: str  # the folder whose release build holds the commit's source, where the release is made
    commit: str
    time: int  # the release's time, which release_time() has checked
    toolchain: str  # gcc or clang
    publisher: Optional[str]  # the publisher settings, or None for the commit's defaults
    website: Optional[str]
    settings: dict  # the signing settings ({} signs nothing)
    password: Optional[int]  # the descriptor that holds the password, or None
    signature: Optional[str] = None  # a file of a release's signature to attach, GLYPHNUM_SIGNATURE's

    def handed(self):
        return json.dumps(dataclasses.asdict(self))


def package(run):
    """The release of run.commit in the folder run.stage, whose release build holds the commit's
    source: its program, ZIP and record, and, when run.settings name a key, signed."""
    # The password, when there is one, on the descriptor that package handed on: read and closed
    # first, so that nothing of the build can read it there.
    password = None if run.password is None else passwords.read(run.password, "package")
    version = tree.project()["version"]
    source.build(run.stage, run.toolchain, run.publisher, run.website)
    if run.signature is not None:
        attach(run.stage, run.signature)
    archive.make(run.stage, run.time, version)
    buildinfo.write(run.stage, run.commit, run.time, version)
    if run.settings.get("GLYPHNUM_SIGN_CERT"):
        try:
            key.sign_release(run.stage, run.settings, password, run.commit)
        except SystemExit as failed:
            if failed.code:
                raise SystemExit(messages.SIGNING_FAILED) from None


def attach(directory, signature):
    """The release build's program with the signature in the file signature attached, as
    osslsigncode attach-signature attaches one, as its signed program: what a signed release is,
    made again without its key."""
    with open(signature, "rb") as file:
        der = file.read(LARGEST_SIGNATURE + 1)
    with open(layout.program(directory), "rb") as file:
        program = pe.PortableExecutable(file.read())
    # One DER SEQUENCE, as osslsigncode extract-signature writes one, and nothing after it.
    if len(der) > LARGEST_SIGNATURE or pe.der_length(der) != len(der):
        messages.fail(f"GLYPHNUM_SIGNATURE names {messages.shown(signature)}, which holds no DER signature of its own")
    os.makedirs(os.path.dirname(layout.signed_program(directory)), exist_ok=True)
    with open(layout.signed_program(directory), "wb") as out:
        out.write(program.with_signature(der))


def main(args):
    if len(args) != 2 or args[0] != "package":
        messages.usage(__doc__.split("\n\n")[1].strip())
    run = Run(**json.loads(args[1]))
    messages.command = run.command
    package(run)
