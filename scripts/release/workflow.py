"""What the release workflow's jobs ask of these steps, each a line or a list of lines:

    python3 scripts/release workflow version      the version of this tree's commit
    python3 scripts/release workflow name         the release's name, Glyphnum-VERSION-win32, of that version
    python3 scripts/release workflow files DIR    the release's files in DIR, a line each, as paths from DIR
    python3 scripts/release workflow page         the files of the release's page, a line each, as paths
                                                  from the folder that the publish job makes them in
    python3 scripts/release workflow digest DIR   the digest of every file below DIR, as a job hands them on
"""

import hashlib
import os

from release import layout, manifests, messages, tree

def digest(directory):
    """The SHA-256 of every file below directory, hidden ones too, as sha256sum lists them ("DIGEST
    ./PATH", in the byte order of their paths) and then takes the SHA-256 of that list: what a job
    says of the artifact it hands on, and the next one checks."""
    lines = []
    for folder, _, names in os.walk(directory):
        for file in names:
            path = os.path.join(folder, file)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as opened:
                    lines.append((os.fsencode("./" + os.path.relpath(path, directory)), hashlib.sha256(opened.read()).hexdigest()))
    listed = b"".join(b"%s  %s\n" % (sha.encode(), name) for name, sha in sorted(lines))
    return hashlib.sha256(listed).hexdigest()


def main(args):
    if len(args) == 2 and args[0] == "digest":
        print(digest(args[1]))
        return
    version = tree.project()["version"]
    if args == ["version"]:
        print(version)
    elif args == ["name"]:
        print(layout.name(version))
    elif args == ["page"]:
        print("\n".join(manifests.page(tree.setting("GLYPHNUM_PUBLISHER"), version)))
    elif len(args) == 2 and args[0] == "files":
        print("\n".join(layout.files(args[1], version)))
    else:
        messages.usage("\n" + __doc__.split("\n\n")[1])
