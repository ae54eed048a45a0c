"""Where a release's files are: the one place that names them.

A release folder DIR, as scripts/package makes it, holds NAME.zip, NAME.zip.sha256 and the build
record NAME.buildinfo, and the release build in DIR/Glyphnum-release-build: the commit's files in
source/, its CMake build in build/, the program in Glyphnum.exe and, once signed, the signed program
in signed/Glyphnum.exe. The ZIP holds FILES in its one folder, NAME.
"""

import glob
import os

from release import tree

RELEASE_BUILD = "Glyphnum-release-build"
# What the ZIP holds, in its order: the program that the commit builds, then the commit's own files.
PROGRAM = "Glyphnum.exe"
COMMITTED = "README.md", "LICENSE"
FILES = PROGRAM, *COMMITTED


def name(version):
    return f"Glyphnum-{version}-win32"


def release_build(directory):
    return os.path.join(directory, RELEASE_BUILD)


def program(directory):
    return os.path.join(release_build(directory), PROGRAM)


def signed_program(directory):
    return os.path.join(release_build(directory), "signed", PROGRAM)


def shipped_program(directory):
    """The program that the release ships: the signed one, once there is one."""
    signed = signed_program(directory)
    return signed if os.path.exists(signed) else program(directory)


def source(directory):
    """The commit's files, from which the ZIP takes COMMITTED."""
    return os.path.join(release_build(directory), "source")


def cmake_build(directory):
    return os.path.join(release_build(directory), "build")


def version(directory):
    """The version of the release build in DIR, as its source gives it, or None when it has none."""
    if not os.path.isfile(os.path.join(source(directory), "CMakeLists.txt")):
        return None
    return tree.project(source(directory))["version"]


def outputs(version):
    """The release's own files beside its release build: the ZIP, its .sha256 and its record."""
    return f"{name(version)}.zip", f"{name(version)}.zip.sha256", f"{name(version)}.buildinfo"


def others(directory, version):
    """The files in DIR that belong to a release of another version: ZIPs, then .sha256 files, then
    records."""
    ours = outputs(version)
    found = []
    for pattern in outputs("*"):
        found += sorted(path for path in glob.glob(os.path.join(glob.escape(directory), pattern))
                        if os.path.basename(path) not in ours)
    return found


def files(directory, version):
    """The release's files in DIR, as paths from DIR: the ZIP, its .sha256, its record, and the
    release build's program."""
    return [*outputs(version), os.path.relpath(program(directory), directory)]
