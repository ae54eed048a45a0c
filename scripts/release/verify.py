"""scripts/verify-release: checks a release ZIP against the commit that its build record names, or
else the checkout's, as anyone who downloads one can, by building that commit from nothing (see
docs/releasing.md, whose rules this follows).

Only the project's history is judged: the record's commit must be reached from a release tag, the
default branch or the checkout (history()). The commit speaks through its public build alone: its
own scripts/package, in a checkout of it, told the release's settings and, for a signed release,
its signature to attach (build()); commits up to HAND_OVER, through the hand-over of their day.
This copy then compares the release's ZIP with the ZIP that build made, every byte (compare.py),
and judges the signature (trust.py, then osslsigncode): which files a release holds and how
they are packed are the commit's, and nothing of this checkout's own packing plays a part. Where
the record's packages are not this machine's, the build runs in a root of them (buildroot.py),
and a version gone from the archive gives way to today's packages, then to the snapshot's.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

from release import archive, buildinfo, buildroot, handover, layout, messages, source, tree
from release.compare import compare, entries, expected_program, explained, release_program
from release.layout import PROGRAM
from release.messages import fail, shown
from release.pe import PortableExecutable

# The last commit whose release is made through the hand-over of its day (internal package, as
# those commits name it, which cannot attach a signature); every later one is asked through its public build, scripts/package.
HAND_OVER = "b61c2b9926fa3e39ae33feafb8625ceef8e342a5"

def options(parser):
    parser.add_argument("--buildinfo", metavar="RECORD", dest="record")
    parser.add_argument("--publisher", metavar="NAME")
    parser.add_argument("--website", metavar="ADDRESS")
    parser.add_argument("--time", metavar="SECONDS")
    parser.add_argument("--here", action="store_true")
    parser.add_argument("zip")
    parser.add_argument("ca", nargs="?")


def history(commit):
    """Whether the commit is the project's own: reachable from one of this clone's release tags
    (v*), from its default branch (the one that origin names, origin/HEAD, or main in a clone
    without an origin), or from the checkout's own commit, whose steps are the ones checking and
    so trusted already (a pull request's merge, a checkout of a tag)."""
    origin = tree.git("remote", "get-url", "origin").returncode == 0
    branch = "refs/remotes/origin/HEAD" if origin else "refs/heads/main"
    tags = tree.git("for-each-ref", "--format=%(objectname)", "refs/tags/v*").stdout.decode().split()
    heads = [head for head in ["HEAD", branch, *tags]
             if tree.git("rev-parse", "--verify", "-q", f"{head}^{{commit}}").returncode == 0]
    return any(tree.git("merge-base", "--is-ancestor", commit, head).returncode == 0 for head in heads)


# What a browser adds to the name of a file downloaded twice: "Glyphnum-1.0.0.0-win32 (1).zip".
DOWNLOADED_AGAIN = re.compile(r" \([0-9]+\)$")


def release_of(given):
    """The release's files and the commit they must be of: {"zip", "ca"}, paths made absolute, and
    "record", the record (the one beside the ZIP, unless one is named) loaded and naming the ZIP,
    and the commit: the record's, which must be of the project's history, or else the checkout's."""
    zip_path, ca, record = given.zip, given.ca, given.record
    if not os.path.isfile(zip_path):
        fail(f"there is no file {shown(zip_path)}")
    if ca is not None and not os.path.isfile(ca):
        fail(f"there is no file {shown(ca)}")
    if record is not None and not os.path.isfile(record):
        fail(f"there is no build record {shown(record)}")
    stem = DOWNLOADED_AGAIN.sub("", os.path.basename(zip_path).removesuffix(".zip"))
    # The record beside the ZIP: of its name, or of the name the browser added to.
    for beside in dict.fromkeys(os.path.join(os.path.dirname(zip_path), f"{name}.buildinfo")
                                for name in (os.path.basename(zip_path).removesuffix(".zip"), stem)):
        if record is None and os.path.isfile(beside):
            record = beside
    if record is None:
        # What a download without its record can be checked against: this checkout, this machine.
        print(f"{messages.command}: there is no build record beside {shown(zip_path)} ({shown(stem)}.buildinfo, which the"
              " release page publishes beside the ZIP): without it the ZIP is checked against this checkout's commit,"
              " built with this machine's tools; download the record there, or name it with --buildinfo RECORD",
              file=sys.stderr, flush=True)
    commit = tree.commit()
    if record is not None:
        record = buildinfo.load(os.path.abspath(record))
        digest = buildinfo.sha256(zip_path)[0]
        if digest not in (record["checksums"].get(os.path.basename(zip_path)), record["checksums"].get(f"{stem}.zip")):
            fail(f"the build record {shown(record['path'])} does not name this ZIP: it is another release's, or the ZIP"
                 " was changed")
        commit = record["Commit"]
        if tree.git("cat-file", "-e", f"{commit}^{{commit}}").returncode != 0:
            fail(f"the build record {shown(record['path'])} is of commit {commit}, which this clone does not hold: a release of"
                 " the project's is reached from its release tags, so fetch them (git fetch --tags origin), then check"
                 " again")
        if not history(commit):
            fail(f"the build record {shown(record['path'])} is of commit {commit}, which is not in this project's history: no"
                 " release tag (v*) and not the default branch reaches it, so it is no release of the project's. Only"
                 " the project's own releases are checked: fetch its tags (git fetch --tags origin), and check one of"
                 " those")
    version = tree.project(commit=commit)["version"]
    named = re.fullmatch(r"Glyphnum-(.+)-win32", stem)
    if named and named.group(1) != version:
        fail(f"the ZIP is named for version {shown(named.group(1))}, and the release of commit {commit} is version"
             f" {version}: it is no release of that version")
    if record is not None and record["Version"] != version:
        fail(f"the build record names version {record['Version']}, and its commit {commit} is version {version}: the"
             " record was changed")
    absolute = {name: None if path is None else os.path.abspath(path) for name, path in (("zip", zip_path), ("ca", ca))}
    return {**absolute, "record": record, "commit": commit, "version": version}


def expected(given, wanted, defaults):
    """What the release must show, added to wanted (what release_of() gave): {"publisher",
    "website", "time", "toolchain"}: the options', or the environment's, or else the commit's
    defaults (its CMakeLists.txt's, as defaults gives them) and its time; and the record, when there
    is one, must name the same, its toolchain the one built with."""
    seconds, whose = (given.time, "--time") if given.time is not None else (os.environ.get("SOURCE_DATE_EPOCH"), "SOURCE_DATE_EPOCH")
    if not seconds:
        seconds, whose = tree.git("log", "-1", "--format=%ct", wanted["commit"]).stdout.decode().strip(), "the commit"
    seconds = str(archive.release_time(seconds, whose))
    publisher = os.environ.get("GLYPHNUM_PUBLISHER", defaults["GLYPHNUM_PUBLISHER"]) if given.publisher is None else given.publisher
    website = os.environ.get("GLYPHNUM_WEBSITE", defaults["GLYPHNUM_WEBSITE"]) if given.website is None else given.website
    toolchain = os.environ.get("GLYPHNUM_TOOLCHAIN", "gcc")
    record = wanted["record"]
    if record is not None:
        toolchain = record["Toolchain"]
        for name, option, value in ("Publisher", "publisher", publisher), ("Website", "website", website), \
                                   ("Source-Date-Epoch", "time", seconds):
            found = record[name]
            if found != value:
                what = f"the {option} {shown(found)}"
                if name == "Source-Date-Epoch":
                    what = f"the time {found} ({time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime(int(found)))})"
                fail(f"the build record names {what}, where this release is expected to show {shown(value)}: if that is"
                     f" the release you mean to check, say so with --{option} {shown(messages.quoted(found))}")
    return {**wanted, "publisher": publisher, "website": website, "time": seconds, "toolchain": toolchain}


def program_differs(release, rebuilt, wanted):
    """Says how the ZIP's program and the rebuild's (each bytes) may differ, and exits 1."""
    record = wanted["record"]
    why = ("Without its build record only this machine's tools and settings could be tried, which need not be the"
           " release's: this says nothing of whether it was changed. Download its record from the release page and check"
           " again.")
    if record is not None and wanted["here"]:
        why = f"It was changed, or built with other versions of the tools: {buildinfo.compare(record)}."
    elif record is not None:
        why = "It was changed: the rebuild had the record's own packages."
    paths = os.path.join(wanted["scratch"], f"release-{PROGRAM}"), os.path.join(wanted["scratch"], PROGRAM)
    for path, data in zip(paths, (release, rebuilt)):
        with open(path, "wb") as out:
            out.write(data)
    why += explained(*paths, "the release's program")
    fail(f"it was built {wanted['where']} with the {wanted['toolchain']} toolchain and the settings"
         f" {'of the build record ' if record else ''}from commit {wanted['commit']}. {why}")


def osslsigncode_verifies(exe, ca, directory):
    """Windows judges the primary signature alone: osslsigncode's first, where it can be named. Its
    own fetching of revocation lists (2.6 and later) is left out: trust.py checks them, with the
    same verdict whatever osslsigncode's version."""
    command = ["osslsigncode", "verify"] + (["-CAfile", ca, "-TSA-CAfile", ca] if ca else [])
    helped = subprocess.run(["osslsigncode", "--help"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if "-index <index>" in helped.stdout + helped.stderr:
        command += ["-index", "0"]
    if "-ignore-crl" in helped.stdout + helped.stderr:
        command += ["-ignore-crl"]
    verified = subprocess.run([*command, "-in", exe], capture_output=True, stdin=subprocess.DEVNULL)
    if verified.returncode != 0:
        log = (verified.stdout + verified.stderr).decode("ascii", "replace")
        sys.stderr.write("".join(char if char.isprintable() or char == "\n" else "?" for char in log))
        authority = shown(ca) if ca else "the system's certificate authorities"
        fail(f"the signature of {PROGRAM} does not verify against {authority}")


def named(commit):
    """The commit, with the tags that point at it, as this clone has them."""
    tags = tree.git("tag", "--points-at", commit).stdout.decode("utf-8", "backslashreplace").split()
    return f"commit {commit}" + (f" (tagged {', '.join(shown(tag) for tag in tags)})" if tags else "")


def rebuilt(made, wanted):
    """Every check of the ZIP against made, the ZIP that the commit's own build made: wanted is what
    expected() gave, and where it was rebuilt."""
    commit = wanted["commit"]
    differs = f"{PROGRAM} is not the program that the commit builds"
    if wanted["record"] is None:
        differs = f"{PROGRAM} is not the program that this machine's tools build of this checkout's commit"
    if wanted["tools_differ"]:
        # Tools other than the record's say nothing of the release: only its own can.
        differs = (f"{PROGRAM} is not the program that this machine's tools, which are not the build record's, build"
                   " of the commit: without --here, verify-release rebuilds with the record's own, which alone say"
                   " whether it is the commit's")
    try:
        release, signed = compare(wanted["zip"], made, wanted["time"], differs)
    except SystemExit as exit:
        if exit.code != messages.ANOTHER_PROGRAM:
            raise
        name, program = wanted["program"]
        program_differs(program, entries(made)[name], wanted)
    if signed:
        exe = os.path.join(wanted["scratch"], PROGRAM)
        with open(exe, "wb") as copy:
            copy.write(release)
        # Judged first, revocation too: what it found, never osslsigncode's words, which quote what
        # the signer wrote, decides. (Imported here, as asn1crypto is the signature's alone: --help
        # needs none.)
        from release import trust

        signer, stamped, unchecked = trust.judge(exe, wanted["ca"])
        osslsigncode_verifies(exe, wanted["ca"], wanted["scratch"])
        said = f"{PROGRAM} is signed by {signer}"
        if stamped is not None:
            said += f", time-stamped {stamped.strftime('%Y-%m-%d %H:%M:%S UTC')}"
        if unchecked:
            said += f"; its revocation lists were not checked: {'; '.join(unchecked)}"
        print(said)
    else:
        print(f"{PROGRAM} carries no signature")
    dated = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(wanted["time"])))
    print(f"It shows the publisher {shown(wanted['publisher'])} and the web site {shown(wanted['website'])}, and its files"
          f" are dated {dated}")
    judge = tree.commit()
    by = "" if judge == commit else f"; checked by the steps of this checkout's commit {judge}"
    print(f"{shown(wanted['zip'])} is the release of {named(commit)}, built with the {wanted['toolchain']} toolchain"
          f" {wanted['where']}{by}")


def signature_of(program, work):
    """The signature of the release's program (bytes, or None), as osslsigncode extract-signature
    takes one off, in a file in work for the commit's build to attach; None when the program carries
    none, or none that can be read (the comparison then names what is wrong)."""
    try:
        der = PortableExecutable(program).signature() if program is not None else None
    except ValueError:
        der = None
    if der is None:
        return None
    path = os.path.join(work, "signature.p7s")
    with open(path, "wb") as out:
        out.write(der)
    return path


def clone(folder, commit):
    """A checkout of the commit alone in folder, as its public build takes one: its tree and its
    commit object, none of this clone's configuration, branches or other history."""
    for command in (["init", "-q", folder], ["-C", folder, "fetch", "-q", "--no-tags", "--depth=1", f"file://{tree.TREE}",
                                             commit], ["-C", folder, "checkout", "-q", "--detach", commit]):
        done = subprocess.run(["git", *command], capture_output=True, stdin=subprocess.DEVNULL,
                              env=handover.own_environment(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull))
        if done.returncode != 0:
            fail(f"commit {commit} cannot be checked out of this clone: {shown(done.stderr.strip()[-300:])}")


def settings(wanted, signature):
    """The settings of the commit's public build, scripts/package, for the release that wanted names."""
    return {"SOURCE_DATE_EPOCH": str(wanted["time"]), "GLYPHNUM_TOOLCHAIN": wanted["toolchain"],
            "GLYPHNUM_PUBLISHER": wanted["publisher"], "GLYPHNUM_WEBSITE": wanted["website"],
            "GLYPHNUM_SIGNATURE": signature}


def handed_over(wanted, work):
    """For a commit whose build cannot attach a signature (up to HAND_OVER): what it was handed,
    as it read it then, to make its release, unsigned, in work."""
    return json.dumps({"command": messages.command, "stage": work, "commit": wanted["commit"], "time": int(wanted["time"]),
                       "toolchain": wanted["toolchain"], "publisher": wanted["publisher"], "website": wanted["website"],
                       "settings": {}, "password": None})


def with_signature(work, wanted, scratch):
    """The ZIP that a commit up to HAND_OVER made in work, with the release's signature, if any,
    attached to its program, as that commit's own steps packed a signed release."""
    folder = layout.name(layout.version(work))
    made = os.path.join(work, f"{folder}.zip")
    name, release = wanted["program"]
    contents = entries(made)
    program, signed = expected_program(release, contents[f"{folder}/{PROGRAM}"]) if name else (None, False)
    if not signed:
        return made
    contents[f"{folder}/{PROGRAM}"] = program
    path = os.path.join(scratch, f"{folder}.zip")
    archive.write(path, int(wanted["time"]), folder, {entry.partition("/")[2]: data for entry, data in contents.items()})
    return path


def set_up(toolchain, system):
    """What the rebuild needs: for one on this machine, everything that a build does; for one in the
    record's system, what makes and enters the root, and checks the signature."""
    only = ["--build"] if system is None else ["--verify"]
    env = dict(os.environ, GLYPHNUM_TOOLCHAIN=toolchain)
    if subprocess.run([os.path.join(tree.TREE, "scripts", "setup"), *only], env=env).returncode != 0:
        if system is None:
            fail("scripts/setup could not install the tools that a build needs: install them as it says, and check again")
        fail("scripts/setup could not install mmdebstrap and what checks a signature: install them as it says, and check"
             f" again, {buildroot.HERE}")


def build(wanted, scratch, system, addresses=None, whose="of the build record's packages"):
    """(the ZIP that the commit's own build made, where it was built) in scratch: on this machine
    when system is None, or else in a root of system, made from the archives given (a snapshot's)
    or the usual ones. buildroot.Gone when a version that system names has left them."""
    top = os.path.join(scratch, "root")
    if system is not None:
        buildroot.unpack(system, top, addresses)
    work = os.path.join(top, "glyphnum")
    inside = "/" + os.path.relpath(work, top)  # work's path in the root
    where = "on this machine" if system is None else f"in a Debian {system[0]} root {whose}"
    handing_over = tree.git("merge-base", "--is-ancestor", wanted["commit"], HAND_OVER).returncode == 0
    if handing_over:
        source.extract(work, wanted["commit"])
        steps = os.path.join(layout.source(work), "scripts", "release")
        command = ["-B", steps, "internal", "package", handed_over(wanted, work if system is None else inside)]
        built = {}
    else:
        # The commit's public build, as its docs give it: scripts/package in a checkout of it, told
        # only the release's settings; it packs the ZIP as that commit packs one.
        os.makedirs(work)
        clone(os.path.join(work, "source"), wanted["commit"])
        signature = signature_of(wanted["program"][1], work)
        command = ["-I", "-B", os.path.join(work, "source", "scripts", "package"), os.path.join(work, "out")]
        built = settings(wanted, signature)
    if system is None:
        env = handover.own_environment(**(built or {"GLYPHNUM_TOOLCHAIN": wanted["toolchain"]}))
        made = subprocess.run([sys.executable, *command], env=env, stdin=subprocess.DEVNULL, capture_output=True)
        status, said = made.returncode, (made.stdout + made.stderr).decode("utf-8", "backslashreplace")
    else:
        moved = [argument.replace(work, inside, 1) for argument in command]
        if built.get("GLYPHNUM_SIGNATURE"):
            built["GLYPHNUM_SIGNATURE"] = built["GLYPHNUM_SIGNATURE"].replace(work, inside, 1)
        status, said = buildroot.inside(top, ["/usr/bin/python3", *moved], built)
    if status != 0:
        print(said[-3000:], end="", file=sys.stderr)
        fail(f"commit {wanted['commit']} could not be built {where}, so nothing was checked")
    if handing_over:
        return with_signature(work, wanted, scratch), where
    return os.path.join(work, "out", layout.outputs(wanted["version"])[0]), where


def same_bytes(path, other):
    with open(path, "rb") as one, open(other, "rb") as two:
        return one.read() == two.read()


def main(args, header):
    given = messages.arguments(header, args, options)
    if tree.commit() is None:
        fail(f"{tree.TREE} is not a Git checkout with a commit; a release is checked against one")
    wanted = release_of(given)
    wanted = expected(given, wanted, tree.project(commit=wanted["commit"]))
    # The release's program, (its entry's name, its bytes), read once from the ZIP, as a ZIP from
    # outside is read (compare.entries()): what its signature is taken from, and what differs.
    wanted["program"] = release_program(entries(wanted["zip"]))
    # This machine, when its packages are the record's (or it is told to), or else a root of the
    # record's own system.
    system = None if given.here else buildroot.needed(wanted["record"])
    tools_differ = given.here and wanted["record"] is not None and not buildroot.same_as_here(wanted["record"])
    set_up(wanted["toolchain"], system)
    scratch = tempfile.mkdtemp() if system is None else buildroot.scratch()
    try:
        try:
            made, where = build(wanted, scratch, system)
        except buildroot.Gone as gone:
            # The archive keeps only each package's newest version: first Debian's packages of
            # today, whose build must give every byte of the release; then the record's own, from
            # the snapshot archive at a time that held them all.
            suite, architecture, packages = system
            print(f"{messages.command}: {gone}: trying the Debian {suite} packages of today, whose rebuild must give the"
                  " release byte for byte", file=sys.stderr, flush=True)
            made, where = build(wanted, scratch, (suite, architecture, dict.fromkeys(packages)), whose="of today's packages")
            if same_bytes(wanted["zip"], made):
                differ = buildroot.differing(os.path.join(scratch, "root"), packages)
                where += f" (where the build record names {differ})" if differ else ""
            else:
                moment = buildroot.snapshot_time(system)
                print(f"{messages.command}: with today's packages the ZIP is not the release's: rebuilding with the build"
                      f" record's own, from the snapshot archive of {moment}", file=sys.stderr, flush=True)
                made, where = build(wanted, scratch, system, buildroot.snapshot_archives(moment),
                                    f"of the build record's packages, from the snapshot archive of {moment}")
        rebuilt(made, dict(wanted, where=where, here=system is None, tools_differ=tools_differ, scratch=scratch))
    except buildroot.Gone as gone:
        fail(f"{gone}, nor in the snapshot archive ({shown(buildroot.SNAPSHOT)}) of the time that held the record's"
             f" versions; {buildroot.HERE}")
    finally:
        buildroot.remove(scratch)
