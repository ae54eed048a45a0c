"""What the commands hand over to the commit's own copy of these steps, once, after extracting the
commit into a release build (source.extract): it runs in that source's copy, in one process, and
takes what the command worked out once, as JSON:

    python3 -B SOURCE/scripts/release internal package RUN    builds, packs, records and signs

No one types it: scripts/package runs it, for the commit it was started in. It is no interface
between commits: verify-release asks a later commit for its release through that commit's public
build, scripts/package, and only the commits up to verify.HAND_OVER through this hand-over, with
the fields they read then. The tests compare a ZIP with a rebuild that is there already, as
verify-release does, through

    python3 scripts/release internal compare ZIP REBUILT-ZIP TIME    REBUILT-ZIP: one that package made
"""

import dataclasses
import json
import os
from typing import Optional

from release import archive, buildinfo, compare, layout, messages, key, password as passwords, pe, source

LARGEST_SIGNATURE = 1 << 20  # a signature with its chain and time stamp is a few KiB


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
    version = layout.project()["version"]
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
    if len(args) == 4 and args[0] == "compare":
        print("signed" if compare.compare(*args[1:])[1] else "unsigned")
        return
    if len(args) != 2 or args[0] != "package":
        messages.usage(__doc__.split("\n\n")[1].strip())
    run = Run(**json.loads(args[1]))
    messages.command = run.command
    package(run)
