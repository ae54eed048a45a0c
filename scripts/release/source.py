"""The release build's source and program: extract() writes the checkout's commit, as committed,
into a release build's source/ (in the checkout's copy of these steps, the one hop); build() then
builds the program from there (in that source's own copy, the commit's), with the commit's own
scripts/build, into build/, and gives the release's Glyphnum.exe beside them.
"""

import hashlib
import os
import subprocess

from release import layout, pe, tree
from release.messages import fail, shown

# What the build takes from the environment that nothing outside the commit may choose: the
# compilers' and linkers' flags, what CMake and ninja read (a toolchain file, a build type, a
# compiler launcher), the compilers' own variables (include and library paths, clang's added
# options) and the signing settings.
FOREIGN = {"CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "RCFLAGS", "CC", "CXX", "RC", "CPATH", "C_INCLUDE_PATH",
           "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH", "GCC_EXEC_PREFIX", "CCC_OVERRIDE_OPTIONS"}
FOREIGN_PREFIXES = "CMAKE_", "NINJA", "GLYPHNUM_SIGN_"
SUBMODULE, SYMLINK = "160000", "120000"


def extract(directory, commit):
    """The commit's files in the source of the release build at directory, which must not exist:
    git archive's, each checked against the commit's blob, as git archive applies what this
    checkout's own configuration says of the files (filters, .git/info/attributes, export-subst,
    export-ignore): the release is built only when every file it unpacked is the commit's, byte
    for byte, and none is left out or added."""
    source = layout.source(directory)
    os.makedirs(source)
    archive = subprocess.Popen(["git", "-C", tree.TREE, "archive", "--format=tar", commit], stdout=subprocess.PIPE,
                               env=dict(os.environ, GIT_NO_REPLACE_OBJECTS="1"), stdin=subprocess.DEVNULL)
    # In the folder, not named to tar, which would read a backslash in its name as an escape.
    unpacked = subprocess.run(["tar", "-x"], cwd=source, stdin=archive.stdout)
    archive.stdout.close()
    if archive.wait() != 0 or unpacked.returncode != 0:
        fail(f"git archive of commit {commit} could not be unpacked into {source}")
    kind = tree.git("rev-parse", "--show-object-format").stdout.decode().strip() or "sha1"
    short = tree.git("rev-parse", "--short", commit).stdout.decode().strip()
    listed = tree.git("ls-tree", "-r", "-z", "--full-tree", commit).stdout.decode("utf-8", "surrogateescape")
    files = 0
    for entry in filter(None, listed.split("\0")):
        header, path = entry.split("\t", 1)
        mode, _, blob = header.split(" ")
        if mode == SUBMODULE:
            continue  # git archive leaves a submodule out
        file = os.path.join(source, path)
        if mode == SYMLINK:
            data = os.fsencode(os.readlink(file)) if os.path.islink(file) else None
        else:
            data = None
            if os.path.isfile(file) and not os.path.islink(file):
                with open(file, "rb") as unpacked_file:
                    data = unpacked_file.read()
        if data is None or hashlib.new(kind, b"blob %d\0" % len(data) + data).hexdigest() != blob:
            fail(f"git archive gave {shown(path)} otherwise than commit {short} has it: this checkout's Git configuration"
                 " changes it (a filter, .git/info/attributes or export-subst); the release is made only from the"
                 " commit as it is")
        files += 1
    found = sum(len(names) + sum(os.path.islink(os.path.join(folder, name)) for name in folders)
                for folder, folders, names in os.walk(source))
    if found != files:
        fail(f"git archive gave files that commit {short} does not hold: this checkout's Git configuration adds them;"
             " the release is made only from the commit as it is")


def build(directory, toolchain, publisher=None, website=None):
    """The release's program, built from the source of the release build at directory with the
    toolchain's preset, without the tests, and with the publisher settings given: the build's
    Glyphnum.exe, with the PE checksum filled in where the linker left it 0 (lld does), as any
    signing tool fills it in, so that a signature taken off gives these very bytes."""
    env = {name: value for name, value in os.environ.items()
           if name not in FOREIGN and not name.startswith(FOREIGN_PREFIXES)}
    env["GLYPHNUM_TOOLCHAIN"] = toolchain
    options = ["-DGLYPHNUM_TESTS=OFF"]
    options += [] if publisher is None else [f"-DGLYPHNUM_PUBLISHER={publisher}"]
    options += [] if website is None else [f"-DGLYPHNUM_WEBSITE={website}"]
    built = subprocess.run([os.path.join(layout.source(directory), "scripts", "build"), layout.cmake_build(directory),
                            *options], env=env, stdin=subprocess.DEVNULL)
    if built.returncode != 0:
        raise SystemExit(1)
    pe.checksummed(os.path.join(layout.cmake_build(directory), layout.PROGRAM), layout.program(directory))
