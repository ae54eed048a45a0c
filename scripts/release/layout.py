"""Where a release's files are, and what its commit says of it: the one place that names them.

    python3 scripts/release layout version        the version of this tree's commit
    python3 scripts/release layout name           the release's name, Glyphnum-VERSION-win32, of that version
    python3 scripts/release layout files DIR      the release's files in DIR, a line each, as paths from DIR
    python3 scripts/release layout page           the files of the release's page, a line each, as paths
                                                  from the folder that the publish job makes them in
    python3 scripts/release layout digest DIR     the digest of every file below DIR, as a job hands them on

A release folder DIR, as scripts/package makes it, holds NAME.zip, NAME.zip.sha256 and the build
record NAME.buildinfo, and the release build in DIR/Glyphnum-release-build: the commit's files in
source/, its CMake build in build/, the program in Glyphnum.exe and, once signed, the signed program
in signed/Glyphnum.exe. The ZIP holds FILES in its one folder, NAME.

This tree, the one these steps are in, is a Git checkout or the files that git archive gave a
release build: what it says of the release (the version, the publisher settings' defaults, the
shipped COMMITTED files) is read from its commit, through Git in a checkout, never from a
work tree's changes, nor from any release folder.
"""

import glob
import hashlib
import os
import re
import subprocess

from release import messages

RELEASE_BUILD = "Glyphnum-release-build"
# What the ZIP holds, in its order: the program that the commit builds, then the commit's own files.
PROGRAM = "Glyphnum.exe"
COMMITTED = "README.md", "LICENSE"
FILES = PROGRAM, *COMMITTED
WINGET_PACKAGE, WINGET_LOCALE = "Glyphnum", "en-US"
SCOOP_MANIFEST = "glyphnum.json"
# The winget community repository's pattern for each part of an identifier.
WINGET_IDENTIFIER_PART = re.compile(r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}')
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
    return project(source(directory))["version"]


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


def write_committed(directory):
    """The commit's COMMITTED files, into the source of DIR's release build."""
    os.makedirs(source(directory), exist_ok=True)
    for file in COMMITTED:
        with open(os.path.join(source(directory), file), "wb") as out:
            out.write(committed(file))


def files(directory, version):
    """The release's files in DIR, as paths from DIR: the ZIP, its .sha256, its record, and the
    release build's program."""
    return [*outputs(version), os.path.relpath(program(directory), directory)]


def setting(name):
    """A publisher setting that the release shows, GLYPHNUM_PUBLISHER or GLYPHNUM_WEBSITE: as the
    environment gives it, or else the commit's default."""
    return os.environ.get(name, project()[name])


def winget_identifier(publisher):
    """<Publisher>.Glyphnum, <Publisher> being the publisher's words run together, each begun with a
    capital ("Glyphnum developers" gives GlyphnumDevelopers.Glyphnum). winget knows a package by it:
    a release under another publisher is another package to winget upgrade."""
    words = re.findall(r"\w+", publisher)
    name = "".join(word[0].upper() + word[1:] for word in words)
    if not WINGET_IDENTIFIER_PART.fullmatch(name):
        messages.fail(f"GLYPHNUM_PUBLISHER {publisher!r} makes no winget identifier (1 to 32 letters and digits)")
    return f"{name}.{WINGET_PACKAGE}"


def manifests(publisher, version):
    """The install manifests, as paths from the folder they are written in: winget's version,
    installer and default locale manifests, laid out as its community repository lays them out,
    and Scoop's SCOOP_MANIFEST."""
    package = winget_identifier(publisher)
    folder = "/".join(["manifests", package[0].lower(), *package.split("."), version])
    return [f"{folder}/{package}.yaml", f"{folder}/{package}.installer.yaml",
            f"{folder}/{package}.locale.{WINGET_LOCALE}.yaml", SCOOP_MANIFEST]


def page(publisher, version):
    """What the release's page holds, and nothing else: the ZIP, its .sha256, its record and the
    install manifests, as paths from the folder that holds them all."""
    return [*outputs(version), *manifests(publisher, version)]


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
    if args == ["version"]:
        print(project()["version"])
    elif args == ["name"]:
        print(name(project()["version"]))
    elif args == ["page"]:
        print("\n".join(page(setting("GLYPHNUM_PUBLISHER"), project()["version"])))
    elif len(args) == 2 and args[0] == "digest":
        print(digest(args[1]))
    elif len(args) == 2 and args[0] == "files":
        print("\n".join(files(args[1], project()["version"])))
    else:
        messages.usage("\n" + __doc__.split("\n\n")[1])
