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
FILES = ["Glyphnum.exe", "README.md", "LICENSE"]


def release_build(directory):
    return os.path.join(directory, "Glyphnum-release-build")


def program(directory):
    return os.path.join(release_build(directory), "Glyphnum.exe")


def signed_program(directory):
    return os.path.join(release_build(directory), "signed", "Glyphnum.exe")


def source(directory):
    return os.path.join(release_build(directory), "source")


def map_file(directory):
    """The linker's map of the release's program, in its CMake build."""
    return os.path.join(release_build(directory), "build", "Glyphnum.map")


def cached(build, name):
    """A setting of the CMake build in the folder build, as its cache holds it."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        return re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", cache.read(), re.MULTILINE).group(1)


def program_under_test():
    """(the program, its linker map) that a suite checks: the signed program of the release folder
    that GLYPHNUM_RELEASE names, or else GLYPHNUM_EXE, the build's, and the map beside it."""
    if os.environ.get("GLYPHNUM_RELEASE"):
        release = os.environ["GLYPHNUM_RELEASE"]
        return signed_program(release), map_file(release)
    exe = os.environ["GLYPHNUM_EXE"]
    return exe, os.path.join(os.path.dirname(exe), "Glyphnum.map")
