"""Where a release's files are, and what its build says of it: the one place that names them.

    python3 scripts/release layout DIR [VERSION]       DIR's paths, each ended by a NUL
    python3 scripts/release layout files DIR           the release's files in DIR, a line each
    python3 scripts/release layout others DIR VERSION  a file of another version's release in DIR

A release folder DIR, as scripts/package makes it, holds NAME.zip, NAME.zip.sha256 and the build
record NAME.buildinfo, NAME being Glyphnum-VERSION-win32, and the release build in
DIR/Glyphnum-release-build: the commit's files in source/, its CMake build in build/, the program
in Glyphnum.exe and, once signed, the signed program in signed/Glyphnum.exe. The version is the
build's, or VERSION where there is no build yet. The ZIP holds FILES in its one folder, NAME.

The paths, in this order, which scripts/lib/release.sh reads: the release build, its source, its
CMake build, the program and the signed program; then, with a version (else each empty), the
version, NAME, and the paths of the ZIP, its .sha256 and its record. The release's files are the
ZIP, its .sha256 and its record, and the release build's program, each as a path from DIR.
"""

import glob
import os
import re
import sys

RELEASE_BUILD = "Glyphnum-release-build"
FILES = "Glyphnum.exe", "README.md", "LICENSE"


def name(version):
    return f"Glyphnum-{version}-win32"


def release_build(directory):
    return os.path.join(directory, RELEASE_BUILD)


def program(directory):
    return os.path.join(release_build(directory), "Glyphnum.exe")


def signed_program(directory):
    return os.path.join(release_build(directory), "signed", "Glyphnum.exe")


def shipped_program(directory):
    """The program that the release ships: the signed one, once there is one."""
    signed = signed_program(directory)
    return signed if os.path.exists(signed) else program(directory)


def source(directory):
    """The commit's files, from which the ZIP takes README.md and LICENSE."""
    return os.path.join(release_build(directory), "source")


def cmake_build(directory):
    return os.path.join(release_build(directory), "build")


def settings(build):
    """{name: value} of a CMake build's cache: the version is CMAKE_PROJECT_VERSION, the publisher
    settings GLYPHNUM_PUBLISHER and GLYPHNUM_WEBSITE. OSError: there is no build."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        return dict(re.findall(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", cache.read(), re.MULTILINE))


def version(directory):
    """The version of the release build in DIR, or None when it has none."""
    try:
        return settings(cmake_build(directory))["CMAKE_PROJECT_VERSION"]
    except OSError:
        return None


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


def paths(directory, given=None):
    known = given or version(directory)
    named = [known, name(known), *(os.path.join(directory, file) for file in outputs(known))] if known else [""] * 5
    return [release_build(directory), source(directory), cmake_build(directory),
            program(directory), signed_program(directory), *named]


def main(args):
    if len(args) == 3 and args[0] == "others":
        for path in others(*args[1:])[:1]:
            print(os.path.basename(path))
    elif len(args) == 2 and args[0] == "files":
        for file in *outputs(version(args[1])), os.path.relpath(program(args[1]), args[1]):
            print(file)
    elif 1 <= len(args) <= 2:
        sys.stdout.write("".join(f"{path}\0" for path in paths(*args)))
    else:
        sys.exit("usage:\n" + __doc__.split("\n\n")[1])
