"""Where a release that scripts/package made keeps its files, as the tests expect to find them,
and what a build's CMake cache says: the tests' one place for both.

A release folder holds NAME.zip, NAME.zip.sha256 and NAME.buildinfo, and its release build: the
commit's source, its CMake build, the program, and, once signed, the signed program. The build
folder's name is the one users and the release workflow see, so the tests spell it here rather than
ask the scripts."""

import os
import re
import struct
import subprocess

VERSION = os.environ["GLYPHNUM_VERSION"]  # the build's project(VERSION), as CMake gives it
NAME = f"Glyphnum-{VERSION}-win32"
# What the ZIP holds, in its order: the program, then the commit's own files.
PROGRAM = "Glyphnum.exe"
COMMITTED = ["README.md", "LICENSE"]
FILES = [PROGRAM, *COMMITTED]
# What a release build holds, as paths from it.
RELEASE_BUILD = "Glyphnum-release-build"
HOLDS = {"program": "Glyphnum.exe", "signed": "signed/Glyphnum.exe", "source": "source", "map": "build/Glyphnum.map"}


def in_release(directory, what):
    """The path of what (one of HOLDS) in the release build of the release folder directory."""
    return os.path.join(directory, RELEASE_BUILD, *HOLDS[what].split("/"))


def cached(build, name):
    """A setting of the CMake build in the folder build, as its cache holds it."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        return re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", cache.read(), re.MULTILINE).group(1)


def program_under_test():
    """(the program, its linker map) that a suite checks: the signed program of the release folder
    that GLYPHNUM_RELEASE names, or else GLYPHNUM_EXE, the build's, and the map beside it."""
    if os.environ.get("GLYPHNUM_RELEASE"):
        release = os.environ["GLYPHNUM_RELEASE"]
        return in_release(release, "signed"), in_release(release, "map")
    exe = os.environ["GLYPHNUM_EXE"]
    return exe, os.path.join(os.path.dirname(exe), "Glyphnum.map")


# The project's address, as its owner writes it before the first release, in place of the
# placeholder: a release's tag is refused while the web site is a reserved name.
REAL_WEBSITE = "https://github.com/someone/glyphnum"


def name_a_real_website(clone):
    """Commits, in the clone, CMakeLists.txt's web site as REAL_WEBSITE, as an owner's release does."""
    commit_defaults(clone, GLYPHNUM_WEBSITE=REAL_WEBSITE)


def commit_defaults(clone, **settings):
    """Commits, in the clone, these defaults of CMakeLists.txt's settings (GLYPHNUM_PUBLISHER,
    GLYPHNUM_WEBSITE), as a fork that releases under its own name does."""
    path = os.path.join(clone, "CMakeLists.txt")
    with open(path, encoding="utf-8") as file:
        text = file.read()
    for name, value in settings.items():
        changed = re.sub(rf'^(set\({name} )"[^"]*"', lambda found: f'{found.group(1)}"{value}"', text, count=1, flags=re.MULTILINE)
        assert changed != text or f'set({name} "{value}"' in text, f"CMakeLists.txt sets no {name} as the tests expect"
        text = changed
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    subprocess.run(["git", "-C", clone, "-c", "user.name=Glyphnum tests", "-c", "user.email=tests@glyphnum.example", "commit",
                    "-q", "--allow-empty", "-am", "The publisher's own settings"], check=True, capture_output=True)


def marked_encrypted(data):
    """A ZIP's bytes with every entry marked encrypted, in its local header and in the central
    directory, as a ZIP from outside may have them: a reader must refuse them, not fail."""
    data = bytearray(data)
    for signature, flags in (b"PK\3\4", 6), (b"PK\1\2", 8):
        at = data.find(signature)
        while at >= 0:
            struct.pack_into("<H", data, at + flags, struct.unpack_from("<H", data, at + flags)[0] | 1)
            at = data.find(signature, at + 4)
    return bytes(data)
