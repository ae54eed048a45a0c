"""scripts/sign-release: signs the release that scripts/package made in a folder, and builds
nothing (see docs/releasing.md).

It takes the key's settings and password, and key.sign_release() the rest: of the folder only the
program, the build record and the unsigned ZIP, as data, each checked and signed in a hidden
folder of its own. Every step it runs is this tree's own.
"""

import os

from release import key, messages, password as passwords, tree
from release.messages import fail

def main(args, header):
    password = passwords.take()
    given = messages.arguments(header, args, lambda parser: parser.add_argument("dir"))
    settings = key.taken()
    if not os.path.isdir(given.dir):
        fail(f"there is no folder {given.dir}")
    # In a checkout, the steps are its commit's: lib/isolated.py has refused any file of scripts/
    # that is not as committed.
    commit = tree.commit()
    print(key.sign_release(os.path.abspath(given.dir), settings, password, commit), end="")
