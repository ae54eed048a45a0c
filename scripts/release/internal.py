"""What the commands hand over to the commit's own copy of these steps, once, after extracting the
commit into a release build (source.extract): it runs in that source's copy, in one process, and
takes what the command worked out once, as JSON:

    python3 -B SOURCE/scripts/release internal package RUN    builds, packs, records and signs

No one types it: scripts/package runs it, and scripts/verify-release, with no key, for the release
it then checks (see their modules). The run's fields keep their names and meaning, so that
verify-release can have any commit since this hand-over make its release. The
tests compare a ZIP with a rebuild that is there already, as verify-release does, through

    python3 scripts/release internal compare ZIP DIR TIME    DIR: a release folder that package made
"""

import dataclasses
import json
from typing import Optional

from release import archive, buildinfo, compare, layout, messages, password as passwords, sign, source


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
    archive.make(run.stage, run.time, version)
    buildinfo.write(run.stage, run.commit, run.time, version)
    if run.settings.get("GLYPHNUM_SIGN_CERT"):
        try:
            sign.sign_release(run.stage, run.settings, password, run.commit)
        except SystemExit as failed:
            if failed.code:
                raise SystemExit(messages.SIGNING_FAILED) from None


def main(args):
    if len(args) == 4 and args[0] == "compare":
        print("signed" if compare.compare(*args[1:])[1] else "unsigned")
        return
    if len(args) != 2 or args[0] != "package":
        messages.usage(__doc__.split("\n\n")[1].strip())
    run = Run(**json.loads(args[1]))
    messages.command = run.command
    package(run)
