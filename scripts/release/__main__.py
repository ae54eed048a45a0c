"""Runs one step of a release by its module's name:

    python3 scripts/release STEP ARG...

The commands run their commit's own copy so, from the source of a release build; the tests and
scripts/bench run a few steps directly (layout, pe, signature, verify --compare).
"""

import importlib
import os
import sys

STEPS = "layout", "pe", "signature", "verify", "package", "signrelease"

# Python runs a folder's __main__.py with the folder itself first on its path; the package is
# imported from the folder that holds it, so that its modules import each other as release.NAME.
sys.path[0] = os.path.dirname(os.path.abspath(sys.path[0]))

from release import messages  # noqa: E402 (after the path is set)

if len(sys.argv) < 2 or sys.argv[1] not in STEPS:
    messages.usage(f"python3 scripts/release STEP ARG... (STEP: {', '.join(STEPS)})")
messages.command = {"verify": "verify-release", "signature": "verify-release", "signrelease": "sign-release"}.get(sys.argv[1], sys.argv[1])
importlib.import_module(f"release.{sys.argv[1]}").main(sys.argv[2:])
