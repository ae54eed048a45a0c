"""Runs one step of making or checking a release, for the commands in scripts/:

    python3 scripts/release STEP ARG...

STEP is a module of this package (layout, pe, archive, buildinfo, check, signature, manifests or
report), and each says what it takes. The commands run the steps of the release's own commit, from
its source in the release build, by the interpreter: a release folder handed on as an artifact may
lose its files' modes, and nothing needs them.
"""

import importlib
import os
import sys

STEPS = "layout", "pe", "archive", "buildinfo", "check", "signature", "manifests", "report"

# Python runs a folder's __main__.py with the folder itself first on its path; the package is
# imported from the folder that holds it, so that its modules import each other as release.NAME.
sys.path[0] = os.path.dirname(os.path.abspath(sys.path[0]))

if len(sys.argv) < 2 or sys.argv[1] not in STEPS:
    sys.exit(f"usage: python3 scripts/release STEP ARG... (STEP: {', '.join(STEPS)})")
importlib.import_module(f"release.{sys.argv[1]}").main(sys.argv[2:])
