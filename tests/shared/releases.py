"""Where a release that scripts/package made keeps its files, as the tests expect to find them,
and what a build's CMake cache says: the tests' one place for both.

A release folder holds NAME.zip, NAME.zip.sha256 and NAME.buildinfo, and its release build: the
commit's source, its CMake build, the program, and, once signed, the signed program. The build
folder's name is the one users and the release workflow see, so the tests spell it here rather than
ask the scripts."""

import os
import re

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
