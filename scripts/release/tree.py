"""This tree, the one these steps are in, and what its commit says of the release: the version,
the description and the publisher settings' defaults, as CMakeLists.txt gives them, and the
commit's own files. The tree is a Git checkout or the files that git archive gave a release
build; in a checkout, all of it is read from its commit, through Git, never from a work tree's
changes, nor from any release folder.
"""

import os
import re
import subprocess

from release import messages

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


def committed(path, of=None):
    """A file of this tree as its commit holds it, or as the commit named by of holds it."""
    head = of or commit()
    if head is None:
        with open(os.path.join(TREE, path), "rb") as file:
            return file.read()
    shown_file = git("cat-file", "blob", f"{head}:{path}")
    if shown_file.returncode != 0:
        messages.fail(f"commit {head} holds no {path}")
    return shown_file.stdout


def cmake_arguments(text, command):
    """The arguments of the first call of command in the CMake text, as CMake splits them: at blanks
    and line breaks, a quoted argument as one, comments left out. Enough of CMake's own syntax for
    the literal arguments of project() and set(), however the call is laid out."""
    call = re.search(rf"^[ \t]*{command}[ \t]*\(", text, re.MULTILINE | re.IGNORECASE)
    if call is None:
        return None
    found = []
    for quoted, bare in re.findall(r'"((?:[^"\\]|\\.)*)"|(#[^\n]*|[^\s()"]+|\))', text[call.end():]):
        if bare == ")":
            return found
        if not bare.startswith("#"):
            found.append(quoted if bare == "" else bare)
    return None


def project(tree=None, commit=None):
    """What the commit's CMakeLists.txt says of the release (this tree's commit, or the one named),
    or that of the tree of files at tree: {"version", "description", "GLYPHNUM_PUBLISHER",
    "GLYPHNUM_WEBSITE"}, the last two the defaults of those settings; read from project() and set()
    as CMake splits their arguments. The one reader of the version outside CMake, which
    repo.commands holds to CMake's own."""
    if tree is None:
        text = committed("CMakeLists.txt", commit).decode("utf-8")
    else:
        with open(os.path.join(tree, "CMakeLists.txt"), encoding="utf-8") as file:
            text = file.read()
    arguments = cmake_arguments(text, "project") or []
    given = dict(zip(arguments, arguments[1:]))
    version, description = given.get("VERSION", ""), given.get("DESCRIPTION")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+){3}", version) or description is None:
        messages.fail("CMakeLists.txt gives no version of four numbers and no description in its project()")
    found = {"version": version, "description": description}
    for line in re.finditer(r"^[ \t]*set[ \t]*\((GLYPHNUM_PUBLISHER|GLYPHNUM_WEBSITE)\b", text, re.MULTILINE):
        setting = cmake_arguments(text[line.start():], "set")
        if setting and len(setting) > 2 and setting[2] == "CACHE":
            found[setting[0]] = setting[1]
    return found


def setting(name):
    """A publisher setting that the release shows, GLYPHNUM_PUBLISHER or GLYPHNUM_WEBSITE: as the
    environment gives it, or else the commit's default."""
    return os.environ.get(name, project()[name])
