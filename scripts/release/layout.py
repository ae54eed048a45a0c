"""Where a release's files are, and what its build says of it: the one place that names them.

    python3 scripts/release layout DIR [VERSION]       DIR's paths, each ended by a NUL
    python3 scripts/release layout files DIR [VERSION] the release's files in DIR, a line each
    python3 scripts/release layout others DIR VERSION  a file of another version's release in DIR
    python3 scripts/release layout version             the version of this tree's commit
    python3 scripts/release layout default SETTING     the commit's default of GLYPHNUM_PUBLISHER or GLYPHNUM_WEBSITE
    python3 scripts/release layout commit              this checkout's commit; nothing in a tree that is none
    python3 scripts/release layout committed DIR       the commit's README.md and LICENSE, into DIR's release build

A release folder DIR, as scripts/package makes it, holds NAME.zip, NAME.zip.sha256 and the build
record NAME.buildinfo, NAME being Glyphnum-VERSION-win32, and the release build in
DIR/Glyphnum-release-build: the commit's files in source/, its CMake build in build/, the program
in Glyphnum.exe and, once signed, the signed program in signed/Glyphnum.exe. The version is the
build's, or VERSION where there is no build yet. The ZIP holds FILES in its one folder, NAME.

This tree, the one these steps are in, is a Git checkout or the files that git archive gave a
release build: what it says of the release (the version, the publisher settings' defaults, the
shipped README.md and LICENSE) is read from its commit, through Git in a checkout, never from a
work tree's changes, nor from any release folder.

The paths, in this order, which scripts/lib/release.sh reads: the release build, its source, its
CMake build, the program and the signed program; then, with a version (else each empty), the
version, NAME, and the paths of the ZIP, its .sha256 and its record. The release's files are the
ZIP, its .sha256 and its record, and the release build's program, each as a path from DIR.
"""

import glob
import os
import re
import subprocess
import sys

RELEASE_BUILD = "Glyphnum-release-build"
FILES = "Glyphnum.exe", "README.md", "LICENSE"
# The tree that holds these steps: scripts/release/ is in it.
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def git(*args):
    return subprocess.run(["git", "-C", TREE, *args], capture_output=True, env=dict(os.environ, GIT_NO_REPLACE_OBJECTS="1"),
                          stdin=subprocess.DEVNULL)


def commit():
    """The commit of this tree when it is a checkout's top (not a release build's source, which may
    lie inside one), else None."""
    top = git("rev-parse", "--show-toplevel")
    if top.returncode != 0 or os.path.realpath(top.stdout.decode().strip()) != os.path.realpath(TREE):
        return None
    return git("rev-parse", "--verify", "HEAD").stdout.decode().strip() or None


def committed(path):
    """A file of this tree as its commit holds it."""
    head = commit()
    if head is None:
        with open(os.path.join(TREE, path), "rb") as file:
            return file.read()
    shown_file = git("cat-file", "blob", f"{head}:{path}")
    if shown_file.returncode != 0:
        sys.exit(f"commit {head} holds no {path}")
    return shown_file.stdout


def project():
    """What the commit's CMakeLists.txt says of the release: {"version", "description",
    "GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE"}, the last two the defaults of those settings."""
    text = committed("CMakeLists.txt").decode("utf-8")
    line = re.search(r'^project\(Glyphnum VERSION ([0-9]+(?:\.[0-9]+){3}) DESCRIPTION "([^"]*)"', text, re.MULTILINE)
    if line is None:
        sys.exit("CMakeLists.txt gives no version and description in its project()")
    found = {"version": line.group(1), "description": line.group(2)}
    found.update(re.findall(r'^set\((GLYPHNUM_PUBLISHER|GLYPHNUM_WEBSITE) "([^"]*)" CACHE STRING', text, re.MULTILINE))
    return found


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
    elif 2 <= len(args) <= 3 and args[0] == "files":
        for file in *outputs(args[2] if len(args) == 3 else version(args[1])), os.path.relpath(program(args[1]), args[1]):
            print(file)
    elif args == ["version"]:
        print(project()["version"])
    elif len(args) == 2 and args[0] == "default" and args[1] in ("GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE"):
        print(project()[args[1]])
    elif args == ["commit"]:
        print(commit() or "")
    elif len(args) == 2 and args[0] == "committed":
        os.makedirs(source(args[1]), exist_ok=True)
        for file in FILES[1:]:
            with open(os.path.join(source(args[1]), file), "wb") as out:
                out.write(committed(file))
    elif 1 <= len(args) <= 2:
        sys.stdout.write("".join(f"{path}\0" for path in paths(*args)))
    else:
        sys.exit("usage:\n" + __doc__.split("\n\n")[1])
