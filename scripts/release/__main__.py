"""The release's package, whose modules the commands in scripts/ run. A few of its modules are run
by name too:

    python3 scripts/release workflow ...      what the release workflow asks: names, files, digests
    python3 scripts/release pe imports EXE    what a program imports, for scripts/bench
    python3 scripts/release trust EXE [CA-FILE]
                                              the signature check alone, for the tests
    python3 scripts/release compare ZIP REBUILT-ZIP TIME
                                              a ZIP against a rebuild's, for the tests
    python3 scripts/release handover ...      what package hands over to the commit's own copy
"""

import importlib
import os
import sys

STEPS = "workflow", "pe", "trust", "compare", "handover"

# Python runs a folder's __main__.py with the folder itself first on its path; the package is
# imported from the folder that holds it, so that its modules import each other as release.NAME.
sys.path[0] = os.path.dirname(os.path.abspath(sys.path[0]))

from release import messages  # noqa: E402 (after the path is set)

if len(sys.argv) < 2 or sys.argv[1] not in STEPS:
    messages.usage(f"python3 scripts/release STEP ARG... (STEP: {', '.join(STEPS)})")
messages.command = {"trust": "verify-release", "compare": "verify-release"}.get(sys.argv[1], sys.argv[1])
importlib.import_module(f"release.{sys.argv[1]}").main(sys.argv[2:])
