"""scripts/verify-release, as someone who downloaded a release runs it: it accepts the release of
this commit, signed or not, byte for byte, and refuses, saying what differs, one whose program,
files, signature table or ZIP structure are not what this commit gives; it takes the toolchain and
settings from the release's build record, and names the recorded packages this machine lacks. The
table of changed ZIPs goes to the check that does verify-release's comparison, against the release
build of the unsigned package, so that the commit is built only once for all of them."""

import concurrent.futures
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zipfile

from release.archive import write as write_zip
from release.pe import IMAGE_DIRECTORY_ENTRY_SECURITY, PortableExecutable
from processes import SOURCE, TOOLCHAIN, read, run, scratch_folder, script
from signing import NAME, PUBLISHER_SUBJECT, SIGNED_PACKAGE, SIGNED_RELEASE_CA, UNSIGNED_RELEASE
from releases import commit_defaults
from texts import PUBLISHER, WEBSITE

COMMIT_LINE = " is the release of commit "
# A verify.py that passes any ZIP, whichever way it is asked.
LENIENT = '''"""Checks that pass anything."""


def compare(path, directory, seconds):
    return b"", False


def rebuilt(directory, commit, wanted):
    print(f"{wanted['zip']} is the release of commit {commit}")


def main(args, header):
    print(f"{args[-1]} is the release of commit 0")
'''
EXE, README = f"{NAME}/Glyphnum.exe", f"{NAME}/README.md"


def commit_time():
    return run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], check=True, capture_output=True,
               text=True).stdout.strip()


class VerifyRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("verify-test-", cls.addClassCleanup)
        cls.unsigned = UNSIGNED_RELEASE
        cls.unsigned_package = os.path.join(cls.unsigned, f"{NAME}.zip")

    def verify(self, package, *ca, record=None):
        return script("verify-release", *(["--buildinfo", record] if record else []), package, *ca, check=False)

    def write(self, name, data):
        path = os.path.join(self.scratch, name, f"{NAME}.zip")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as file:
            file.write(data)
        return path

    def zipped(self, name, files, seconds=None):
        """A ZIP that the release's ZIP writer makes of {entry: contents}, in their order."""
        os.makedirs(os.path.join(self.scratch, name))
        package = os.path.join(self.scratch, name, f"{NAME}.zip")
        write_zip(package, int(seconds or commit_time()), NAME, {entry.split("/", 1)[1]: data for entry, data in files.items()})
        return package

    def entries(self, package):
        with zipfile.ZipFile(package) as opened:
            return {entry: opened.read(entry) for entry in opened.namelist()}

    def check(self, package, env=None):
        """The check as verify-release runs it, against the unsigned package's build."""
        return run([sys.executable, os.path.join(SOURCE, "scripts", "release"), "compare", package, self.unsigned_package,
                    commit_time()], capture_output=True, text=True, stdin=subprocess.DEVNULL, env={**os.environ, **(env or {})})

    def diffoscope_stand_in(self):
        """PATH with a stand-in for diffoscope first, which names each file it is given."""
        shim = os.path.join(self.scratch, "diffoscope-shim")
        if not os.path.isdir(shim):
            os.makedirs(shim)
            with open(os.path.join(shim, "diffoscope"), "w", encoding="utf-8") as stand_in:
                stand_in.write('#!/bin/sh\nfor file in "$@"; do [ ! -f "$file" ] || echo "compared $(basename "$file")"; done\n')
            os.chmod(os.path.join(shim, "diffoscope"), 0o755)
        return f"{shim}:{os.environ['PATH']}"

    def assert_refused(self, result, message):
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(message, result.stderr)
        self.assertNotIn(COMMIT_LINE, result.stdout)

    def test_accepts_this_commits_release(self):
        result = self.verify(self.unsigned_package)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], "Glyphnum.exe carries no signature")
        self.assertEqual(result.stdout.splitlines()[1], f"It shows the publisher {PUBLISHER} and the web site "
                         f"{WEBSITE}, and its files are dated "
                         + time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(commit_time()))))
        self.assertIn(COMMIT_LINE, result.stdout)

    def test_accepts_the_signed_release_and_names_its_signer(self):
        result = self.verify(SIGNED_PACKAGE, SIGNED_RELEASE_CA)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], f"Glyphnum.exe is signed by {PUBLISHER_SUBJECT}; its revocation lists"
                         f" were not checked: {PUBLISHER_SUBJECT} names no revocation list")

    def test_rejects_a_signature_it_cannot_trust(self):
        # Without the test authority, only the system's authorities vouch for a signer.
        result = self.verify(SIGNED_PACKAGE)
        self.assert_refused(result, "verify-release: the signature of Glyphnum.exe holds a chain that ends in "
                            "/CN=Glyphnum Test CA, which is none of the system's certificate authorities")

    def test_refuses_every_changed_byte_saying_what_differs(self):
        genuine = read(self.unsigned_package)
        files = self.entries(self.unsigned_package)
        end = genuine.rindex(b"PK\5\6")

        # A ZIP comment: the end record says how long it is.
        commented = bytearray(genuine)
        struct.pack_into("<H", commented, end + 20, 17)
        commented += b"made by a stranger"[:17]

        # A second, changed Glyphnum.exe ahead of the central directory: the central directory still
        # names the real one, but a reader that streams the ZIP takes the first it meets.
        program = bytearray(files[EXE])
        program[len(program) // 2] ^= 0x01
        changed = dict(files, **{EXE: bytes(program)})
        stranger = read(self.zipped("stranger", {EXE: changed[EXE]}))
        local = stranger[: stranger.index(b"PK\1\2")]
        (directory,) = struct.unpack_from("<I", genuine, end + 16)
        extra_entry = bytearray(genuine[:directory] + local + genuine[directory:])
        struct.pack_into("<I", extra_entry, end + len(local) + 16, directory + len(local))

        # The README's entry marked encrypted, or compressed with a method that no release uses, in
        # the central directory, which a reader believes.
        records = [at for at in range(len(genuine)) if genuine.startswith(b"PK\1\2", at)]
        readme = next(at for at in records if genuine[at + 46 : at + 46 + len(README)] == README.encode())
        encrypted, unknown_method = bytearray(genuine), bytearray(genuine)
        struct.pack_into("<H", encrypted, readme + 8, struct.unpack_from("<H", genuine, readme + 8)[0] | 1)
        struct.pack_into("<H", unknown_method, readme + 10, 99)

        # Another compression level, with everything else as zip-release makes it.
        relevel = os.path.join(self.scratch, "relevel.zip")
        with zipfile.ZipFile(self.unsigned_package) as source, zipfile.ZipFile(relevel, "w") as target:
            for info in source.infolist():
                target.writestr(info, source.read(info), compresslevel=1)

        def differs(package):
            """The refusal of a ZIP whose files are the release's, but not its bytes: the first byte
            that differs named."""
            data = read(package)
            at = next((i for i, (a, b) in enumerate(zip(data, genuine)) if a != b), min(len(data), len(genuine)))
            return f"the ZIP is not the release's, byte for byte, made at {made}: it differs from byte {at} on, of {len(data)}"

        made = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(commit_time())))
        commented, extra_entry = self.write("comment", bytes(commented)), self.write("extra-entry", bytes(extra_entry))
        later = self.zipped("time", files, str(int(commit_time()) + 2))
        order = self.zipped("order", {README: files[README], **files})
        cases = {
            "a ZIP comment": (commented, differs(commented)),
            "an extra local entry": (extra_entry, differs(extra_entry)),
            "an entry with another time": (later, differs(later)),
            "another order": (order, differs(order)),
            "another compression level": (relevel, differs(relevel)),
            "a changed byte in the program": (self.zipped("program", changed),
                                              "verify-release: Glyphnum.exe is not the program that the commit builds"),
            "a README that differs": (self.zipped("readme", dict(files, **{README: files[README] + b"\n"})),
                                      "verify-release: README.md is not the commit's"),
            "an extra file": (self.zipped("extra-file", dict(files, **{f"{NAME}/setup.exe": b"MZ"})),
                              f"verify-release: the ZIP holds files that are not the release's: {NAME}/setup.exe"),
            "an encrypted entry": (self.write("encrypted", bytes(encrypted)), f"{README} in the ZIP is encrypted"),
            "an entry no release's method compressed": (self.write("method", bytes(unknown_method)),
                                                        f"{README} in the ZIP is compressed with method 99"),
        }
        self.assertEqual(self.check(self.unsigned_package).returncode, 0)
        # diffoscope, where it is installed, explains how the ZIP's bytes differ.
        explained = self.check(commented, env={"PATH": self.diffoscope_stand_in()})
        self.assertIn("verify-release: how the ZIP differs from the rebuilt one, as diffoscope sees it:", explained.stderr)
        self.assertIn(f"compared {NAME}.zip\ncompared {NAME}.zip\n", explained.stderr)
        for name, (package, message) in cases.items():
            with self.subTest(release=name):
                result = self.check(package)
                self.assertIn(result.returncode, (1, 4), result.stdout)
                self.assertIn(message, result.stderr)

    def test_refuses_padding_inside_the_signatures_table(self):
        # The signature still verifies with 1 KiB more in its certificate table, but the file, and so
        # the ZIP, is not the one the release signed.
        files = self.entries(SIGNED_PACKAGE)
        exe = bytearray(files[EXE])
        pe = PortableExecutable(bytes(exe))
        offset, size = pe.directories[IMAGE_DIRECTORY_ENTRY_SECURITY]
        exe += bytes(1024)
        struct.pack_into("<I", exe, offset, size + 1024)
        struct.pack_into("<II", exe, pe.directory_offset(IMAGE_DIRECTORY_ENTRY_SECURITY), offset, size + 1024)
        struct.pack_into("<I", exe, pe.checksum_offset, PortableExecutable(bytes(exe)).computed_checksum())
        padded = os.path.join(self.scratch, "padded.exe")
        with open(padded, "wb") as file:
            file.write(exe)
        still = run(["osslsigncode", "verify", "-CAfile", SIGNED_RELEASE_CA, "-in", padded],
                    capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(still.returncode, 0, "osslsigncode refuses the padding itself: " + still.stdout[-300:])
        package = self.zipped("padded", dict(files, **{EXE: bytes(exe)}))
        self.assert_refused(self.verify(package, SIGNED_RELEASE_CA), "Glyphnum.exe carries more than its signature")

    def test_prints_names_from_the_zip_escaped(self):
        # A name holding terminal controls must not be able to paint a verdict over the refusal.
        name = f"{NAME}/\x1b[2K\r{NAME}.zip is the release of commit 0\x9b"
        package = self.zipped("controls", dict(self.entries(self.unsigned_package), **{name: b""}))
        result = self.check(package)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("\\x1b[2K\\r", result.stderr)
        self.assertIn("\\x9b", result.stderr)
        self.assertFalse(any(char in result.stderr for char in "\x1b\r\x9b"), ascii(result.stderr))

    def test_takes_the_toolchain_from_the_record_and_the_settings_it_is_told(self):
        # A fork's release, of its own publisher and web site, with the other toolchain, at another
        # time: its record says how to build it again, but a time, publisher or web site other than
        # the commit's is accepted only when the user names it.
        other = "gcc" if TOOLCHAIN == "clang" else "clang"
        if other == "clang" and not shutil.which("clang"):
            self.skipTest("clang is not installed")
        fork, _ = self.clone("other-publisher")
        website = "https://glyphnum-update.attacker.example/get"
        # The fork's settings, which the suite's own environment would otherwise name as this build's.
        settings = {"GLYPHNUM_PUBLISHER": "Someone Else", "GLYPHNUM_WEBSITE": website}
        commit_defaults(fork, **settings)
        forked = run(["git", "-C", fork, "rev-parse", "HEAD"], check=True, capture_output=True, text=True).stdout.strip()
        out = os.path.join(self.scratch, "other-toolchain")
        script("package", out, root=fork, env=dict(settings, GLYPHNUM_TOOLCHAIN=other, SOURCE_DATE_EPOCH="4000000000"))
        # The commit's own defaults are the only ones its build takes.
        refused = script("package", os.path.join(self.scratch, "not-its-own"), root=fork, check=False,
                         env=dict(settings, GLYPHNUM_WEBSITE=WEBSITE))
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn(f"package: GLYPHNUM_WEBSITE is {WEBSITE}, where commit {forked[:12]} names {website}", refused.stderr)
        package = os.path.join(out, f"{NAME}.zip")
        with open(package[: -len(".zip")] + ".buildinfo", encoding="utf-8") as file:
            record = file.read()
        # A record that names another web site; one that names this toolchain, with an edited
        # package version.
        other_site = record.replace(f"Website: {website}", "Website: https://elsewhere.example")
        edited = record.replace(f"Toolchain: {other}", f"Toolchain: {TOOLCHAIN}")
        edited = edited.replace(" cmake (= ", " cmake (= 0.0-edited+", 1)
        self.assertNotEqual(edited.count("0.0-edited"), 0, record)

        def copy(name, beside):
            """The ZIP in a folder of its own, with this record beside it, if any."""
            folder = os.path.join(self.scratch, name)
            os.mkdir(folder)
            shutil.copy(package, folder)
            if beside is not None:
                with open(os.path.join(folder, f"{NAME}.buildinfo"), "w", encoding="utf-8") as file:
                    file.write(beside)
            return os.path.join(folder, f"{NAME}.zip")

        elsewhere = os.path.join(self.scratch, "record-elsewhere.buildinfo")
        with open(elsewhere, "w", encoding="utf-8") as file:
            file.write(record)
        told = ["--time", "4000000000"]
        # A stand-in for diffoscope, which verify-release runs on the two programs when they differ.
        with_shim = dict(settings, PATH=self.diffoscope_stand_in())
        runs = [(copy("with-record", record), told, settings), (copy("not-told", record), [], settings),
                (copy("other-site", other_site), told, settings), (copy("alone", None), told, with_shim),
                (copy("named", None), ["--buildinfo", elsewhere, *told], settings),
                (copy("edited", edited), ["--here", *told], settings)]
        with concurrent.futures.ThreadPoolExecutor() as pool:
            with_record, not_told, other_site_run, alone, named, edited_run = pool.map(
                lambda run: script("verify-release", *run[1], run[0], root=fork, env=run[2], check=False), runs)

        self.assertEqual(with_record.returncode, 0, with_record.stderr)
        self.assertEqual(with_record.stdout.splitlines()[1:], [
            f"It shows the publisher Someone Else and the web site {website}, and its files are dated 2096-10-02 07:06:40 UTC",
            f"{runs[0][0]} is the release of commit {forked}, built with the {other} toolchain on this machine"])
        self.assert_refused(not_told, "verify-release: the build record names the time 4000000000 (2096-10-02 07:06:40 UTC),"
                                      " where this release is expected to show")
        self.assertIn("say so with --time '4000000000'", not_told.stderr)
        self.assert_refused(other_site_run, "verify-release: the build record names the website https://elsewhere.example,"
                                            f" where this release is expected to show {website}: if that is the release you"
                                            " mean to check, say so with --website 'https://elsewhere.example'")
        # Without its record it is built as this checkout is, and is another program: said first,
        # and never called changed.
        self.assertTrue(alone.stderr.startswith(f"verify-release: there is no build record beside {runs[3][0]} ({NAME}"
                                                ".buildinfo, which the release page publishes beside the ZIP)"), alone.stderr)
        self.assert_refused(alone, "Glyphnum.exe is not the program that this machine's tools build of this checkout's"
                                   " commit")
        self.assertIn("this says nothing of whether it was changed", alone.stderr)
        self.assertNotIn("It was changed", alone.stderr)
        self.assertIn("how the release's program differs from the rebuilt one, as diffoscope sees it", alone.stderr)
        self.assertIn("compared release-Glyphnum.exe\ncompared Glyphnum.exe\n", alone.stderr)
        self.assertEqual(named.returncode, 0, named.stderr)
        # The edited record's toolchain builds another program here, whose tools are not the
        # record's: the failure says so, naming the edited version.
        self.assert_refused(edited_run, "Glyphnum.exe is not the program that this machine's tools, which are not the "
                                        "build record's, build of the commit")
        self.assertIn("cmake 0.0-edited+", edited_run.stderr)
        self.assertIn(", this machine has ", edited_run.stderr)
        if shutil.which("diffoscope") is None:
            self.assertIn("diffoscope (Debian's package of that name) shows how", edited_run.stderr)

    def tagged(self):
        """What the verdict says of the tags that point at this checkout's commit: a checkout that
        holds the release's tag has one."""
        tags = run(["git", "-C", SOURCE, "tag", "--points-at", "HEAD"], check=True, capture_output=True, text=True).stdout
        return f" (tagged {', '.join(tags.split())})" if tags.split() else ""

    def commit(self):
        return run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True, capture_output=True,
                   text=True).stdout.strip()

    def clone(self, name):
        """A clone of this checkout, and git in it."""
        clone = os.path.join(self.scratch, name)
        run(["git", "clone", "-q", "--no-tags", SOURCE, clone], check=True, capture_output=True)

        def git(*args):
            return run(["git", "-C", clone, "-c", "user.name=Glyphnum tests", "-c", "user.email=tests@glyphnum.example",
                        *args], check=True, capture_output=True, text=True).stdout.strip()
        return clone, git

    def of_commit(self, name, package, commit, seconds):
        """A copy of the release ZIP at package in a folder of its own, with the unsigned release's
        record made to name commit, its time and that ZIP."""
        folder = os.path.join(self.scratch, name)
        os.makedirs(folder)
        copy = os.path.join(folder, f"{NAME}.zip")
        shutil.copy(package, copy)
        with open(os.path.join(self.unsigned, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            record = file.read()
        released = re.search(r"^Commit: (\w+)$", record, re.MULTILINE).group(1)
        record = re.sub(r"^Source-Date-Epoch: \d+$", f"Source-Date-Epoch: {seconds}", record.replace(released, commit),
                        flags=re.MULTILINE)
        digest = re.search(rf"^ (\w+) \d+ {NAME}\.zip$", record, re.MULTILINE).group(1)
        with open(os.path.join(folder, f"{NAME}.buildinfo"), "w", encoding="utf-8") as file:
            file.write(record.replace(digest, hashlib.sha256(read(copy)).hexdigest()))
        return copy

    def changed_program(self, name, seconds, package=None):
        """The release ZIP at package (the unsigned release's) with one byte of its program changed,
        packed at seconds."""
        files = self.entries(package or self.unsigned_package)
        program = bytearray(files[EXE])
        program[len(program) // 2] ^= 0x01
        return self.zipped(name, dict(files, **{EXE: bytes(program)}), seconds)

    def test_checks_a_release_of_another_commit_with_this_checkouts_steps(self):
        # A clone whose checkout is a commit after the release's, and which holds, tagged as a
        # release, a commit whose own checks pass anything.
        clone, git = self.clone("clone")
        released = git("rev-parse", "HEAD")
        git("tag", "glyphnum-test-tag", released)
        git("checkout", "-q", "-b", "lenient")
        for step in "verify.py", "compare.py":
            with open(os.path.join(clone, "scripts", "release", step), "w", encoding="utf-8") as out:
                out.write(LENIENT)
        git("commit", "-qam", "Checks that pass anything")
        lenient = git("rev-parse", "HEAD")
        git("tag", "v0.0.0.1", lenient)
        git("checkout", "-q", "-")
        git("commit", "-q", "--allow-empty", "-m", "A later commit")
        later = git("rev-parse", "HEAD")

        genuine = os.path.join(self.scratch, "of-another-commit")
        os.mkdir(genuine)
        for file in f"{NAME}.zip", f"{NAME}.buildinfo":
            shutil.copy(os.path.join(self.unsigned, file), genuine)
        accepted = script("verify-release", os.path.join(genuine, f"{NAME}.zip"), root=clone, check=False)
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertEqual(accepted.stdout.splitlines()[-1],
                         f"{genuine}/{NAME}.zip is the release of commit {released} (tagged glyphnum-test-tag), built "
                         f"with the {TOOLCHAIN} toolchain on this machine; checked by the steps of this checkout's commit {later}")

        # A changed program, with a record that names the lenient commit, its time and the changed ZIP:
        # the commit's own build makes its release, and the comparison is this checkout's.
        seconds = git("log", "-1", "--format=%ct", lenient)
        changed = self.of_commit("lenient-commit", self.changed_program("lenient-zip", seconds), lenient, seconds)
        refused = script("verify-release", changed, root=clone, check=False)
        self.assert_refused(refused, "verify-release: Glyphnum.exe is not the program that the commit builds")

    def test_judges_only_the_projects_history(self):
        # A fork's commit, fetched by its id as a pull request's is: the clone holds it, on no
        # branch and no release tag. Its steps would hand back whatever ZIP they are asked about.
        clone, git = self.clone("history")
        fork, fork_git = self.clone("fork")
        fork_git("commit", "-q", "--allow-empty", "-m", "A fork's commit")
        forked = fork_git("rev-parse", "HEAD")
        git("fetch", "-q", fork, forked)
        seconds = git("log", "-1", "--format=%ct", forked)
        package = self.of_commit("forked", self.changed_program("forked-zip", seconds), forked, seconds)
        refused = script("verify-release", package, root=clone, check=False)
        self.assert_refused(refused, f"verify-release: the build record {package.removesuffix('.zip')}.buildinfo is of"
                                     f" commit {forked}, which is not in this project's history")
        self.assertIn("fetch its tags (git fetch --tags origin)", refused.stderr)
        self.assertNotIn(f"fetch origin {forked}", refused.stderr)
        # The same commit once the project has released it, under a tag: its own build decides.
        git("tag", "v0.0.0.2", forked)
        self.assert_refused(script("verify-release", package, root=clone, check=False),
                            "verify-release: Glyphnum.exe is not the program that the commit builds")
        genuine = self.of_commit("forked-genuine", self.zipped("forked-genuine-zip", self.entries(self.unsigned_package),
                                                               seconds), forked, seconds)
        accepted = script("verify-release", genuine, root=clone, check=False)
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertIn(f" is the release of commit {forked} (tagged v0.0.0.2)", accepted.stdout)

    def test_a_commit_packs_its_own_release_and_the_checker_compares_bytes(self):
        # A commit that ships one more file and packs at another level: each release is checked
        # from a checkout of the other commit and of its own, and the checker's own ZIP writer,
        # changed and not committed, plays no part.
        clone, git = self.clone("layouts")
        main = git("rev-parse", "HEAD")
        git("checkout", "-q", "-b", "more-files")
        layout_py, archive_py = (os.path.join(clone, "scripts", "release", name) for name in ("layout.py", "archive.py"))
        for path, old, new in ((layout_py, 'COMMITTED = "README.md", "LICENSE"', 'COMMITTED = "README.md", "LICENSE", "CHANGELOG.md"'),
                               (archive_py, "compresslevel=9", "compresslevel=1")):
            with open(path, encoding="utf-8") as file:
                text = file.read()
            self.assertIn(old, text)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text.replace(old, new))
        git("commit", "-qam", "Ships the changelog, packed faster")
        other = git("rev-parse", "HEAD")
        git("tag", "v0.0.0.3", other)
        out = os.path.join(self.scratch, "more-files-release")
        script("package", out, root=clone)
        others = os.path.join(out, f"{NAME}.zip")
        self.assertIn(f"{NAME}/CHANGELOG.md", self.entries(others))
        seconds = git("log", "-1", "--format=%ct", other)
        changed = self.of_commit("more-files-changed", self.changed_program("more-files-changed-zip", seconds, others), other,
                                 seconds)
        mains = os.path.join(self.scratch, "main-release")
        os.mkdir(mains)
        for file in f"{NAME}.zip", f"{NAME}.buildinfo":
            shutil.copy(os.path.join(self.unsigned, file), mains)

        for checkout in other, main:
            git("checkout", "-q", "--detach", checkout)
            with self.subTest(checkout="the other commit" if checkout == other else "main"):
                for package in others, os.path.join(mains, f"{NAME}.zip"):
                    accepted = script("verify-release", package, root=clone, check=False)
                    self.assertEqual(accepted.returncode, 0, accepted.stderr)
                self.assert_refused(script("verify-release", changed, root=clone, check=False),
                                    "verify-release: Glyphnum.exe is not the program that the commit builds")

        # The checkout's ZIP writer changed, not committed: the genuine release still passes, and
        # the ZIP that the changed writer makes is refused.
        with open(archive_py, encoding="utf-8") as file:
            text = file.read()
        with open(archive_py, "w", encoding="utf-8") as file:
            file.write(text.replace("compresslevel=9", "compresslevel=5"))
        accepted = script("verify-release", os.path.join(mains, f"{NAME}.zip"), root=clone, check=False)
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        relevelled = os.path.join(mains, "relevelled", f"{NAME}.zip")
        os.makedirs(os.path.dirname(relevelled))
        files = {entry.split("/", 1)[1]: data for entry, data in self.entries(os.path.join(mains, f"{NAME}.zip")).items()}
        run([sys.executable, "-c", "import sys; sys.path.insert(0, sys.argv[1]); from release.archive import write;"
             " write(sys.argv[2], int(sys.argv[3]), sys.argv[4], eval(sys.argv[5]))", os.path.join(clone, "scripts"),
             relevelled, commit_time(), NAME, repr(files)], check=True)
        self.assertNotEqual(read(relevelled), read(os.path.join(mains, f"{NAME}.zip")))
        # Without a record beside it, the release is the checkout's commit's, at its time.
        self.assert_refused(script("verify-release", relevelled, root=clone, check=False),
                            "verify-release: the ZIP is not the release's, byte for byte")

    def test_accepts_a_release_of_a_commit_before_its_public_build(self):
        # The last commit whose release was made through the hand-over of its day, released by its
        # own scripts/package, as its maintainers would have: this checkout still checks it.
        from release.verify import HAND_OVER

        clone, git = self.clone("earlier")
        if run(["git", "-C", clone, "cat-file", "-e", f"{HAND_OVER}^{{commit}}"]).returncode != 0:
            self.skipTest(f"this clone does not hold {HAND_OVER}, a shallow one")
        git("checkout", "-q", "--detach", HAND_OVER)
        out = os.path.join(self.scratch, "earlier-release")
        script("package", out, root=clone)
        accepted = self.verify(os.path.join(out, f"{NAME}.zip"))
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertIn(f" is the release of commit {HAND_OVER}", accepted.stdout)
        seconds = git("log", "-1", "--format=%ct", HAND_OVER)
        changed = self.of_commit("earlier-changed", self.changed_program("earlier-changed-zip", seconds,
                                                                          os.path.join(out, f"{NAME}.zip")), HAND_OVER, seconds)
        self.assert_refused(self.verify(changed), "verify-release: Glyphnum.exe is not the program that the commit builds")

    def test_runs_from_a_python_that_lacks_what_it_imports(self):
        # A virtual environment of Debian's Python, as a newcomer's python3 may be: Debian's
        # modules are not in it.
        venv = os.path.join(self.scratch, "venv")
        os.makedirs(os.path.join(venv, "bin"))
        with open(os.path.join(venv, "pyvenv.cfg"), "w", encoding="utf-8") as file:
            file.write("home = /usr/bin\ninclude-system-site-packages = false\n")
        python = os.path.join(venv, "bin", "python3")
        os.symlink("/usr/bin/python3", python)
        lacking = run([python, "-c", "import asn1crypto"], capture_output=True, text=True)
        self.assertIn("No module named 'asn1crypto'", lacking.stderr)
        out = os.path.join(self.scratch, "from-a-venv")
        runs = {"package": [out], "verify-release": [SIGNED_PACKAGE, SIGNED_RELEASE_CA]}
        for name, args in runs.items():
            with self.subTest(command=name):
                result = run([python, os.path.join(SOURCE, "scripts", name), *args], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, GLYPHNUM_TOOLCHAIN=TOOLCHAIN))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(read(os.path.join(out, f"{NAME}.zip")), read(self.unsigned_package))

    def test_a_release_is_what_its_name_says(self):
        with open(os.path.join(self.unsigned, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            record = file.read()
        version = re.search(r"^Version: (\S+)$", record, re.MULTILINE).group(1)
        other = NAME.replace(version, "9.9.9.9")

        def release(name, zip_name, text):
            folder = os.path.join(self.scratch, name)
            os.mkdir(folder)
            shutil.copy(self.unsigned_package, os.path.join(folder, zip_name))
            with open(os.path.join(folder, f"{NAME}.buildinfo" if " (" in zip_name else zip_name.replace(".zip", ".buildinfo")),
                      "w", encoding="utf-8") as file:
                file.write(text)
            return os.path.join(folder, zip_name)

        renamed = record.replace(f"Version: {version}", "Version: 9.9.9.9").replace(f"{NAME}.zip", f"{other}.zip")
        self.assert_refused(self.verify(release("renamed", f"{other}.zip", renamed)),
                            "verify-release: the ZIP is named for version 9.9.9.9, and the release of commit")
        self.assert_refused(self.verify(release("record-version", f"{NAME}.zip", renamed.replace(f"{other}.zip", f"{NAME}.zip"))),
                            "verify-release: the build record names version 9.9.9.9, and its commit")
        # A browser's second download of the same file: its record is the one beside it.
        again = self.verify(release("downloaded-again", f"{NAME} (1).zip", record))
        self.assertEqual(again.returncode, 0, again.stderr)

        # A publisher that would run a command where the suggestion is pasted: it is quoted.
        hostile = "X'; touch MARK; echo '"
        result = self.verify(release("hostile", f"{NAME}.zip", re.sub(r"^Publisher: .*$", f"Publisher: {hostile}", record,
                                                                     flags=re.MULTILINE)))
        self.assertEqual(result.returncode, 1, result.stdout)
        suggested = result.stderr.rpartition("say so with --publisher ")[2].strip()
        pasted = run(["sh", "-c", f"printf %s {suggested}"], cwd=self.scratch, capture_output=True, text=True)
        self.assertEqual(pasted.stdout, hostile)
        self.assertFalse(os.path.exists(os.path.join(self.scratch, "MARK")), "pasting the suggestion ran a command")

    def test_refuses_a_record_of_another_release(self):
        with open(os.path.join(self.unsigned, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            text = file.read()
        commit = re.search(r"^Commit: (\w+)$", text, re.MULTILINE).group(1)
        digest = re.search(rf"^ (\w+) \d+ {NAME}\.zip$", text, re.MULTILINE).group(1)
        cases = {
            "another commit": (text.replace(commit, "0" * 40), f"is of commit {'0' * 40}"),
            "another ZIP": (text.replace(digest, "0" * 64), "does not name this ZIP"),
            "a control character in the publisher": (text.replace("Publisher: ", "Publisher: \x1b[31m", 1),
                                                     "has no well-formed Publisher field"),
            "an escape in a package version": (text.replace(" (= ", " (= 1\x1b[2J\x9b", 1),
                                               "names a build dependency that is no Debian package and version"),
            "a time no ZIP can hold": (text.replace("Source-Date-Epoch: ", "Source-Date-Epoch: 99", 1),
                                       "has no well-formed Source-Date-Epoch field"),
            "a time after 2107": (re.sub(r"Source-Date-Epoch: \d+", "Source-Date-Epoch: 4354819200", text),
                                  "which is not between 1980 and 2107"),
            "a field given twice": (text + f"Commit: {commit}\n", "it gives the field 'Commit' twice"),
            "a record larger than any": ("Unpackaged-Build-Tools:\n" + " /usr/bin/padding (1.0)\n" * 3000 + text,
                                         "is longer than any (64 KiB)"),
        }
        for number, (name, (changed, message)) in enumerate(cases.items()):
            with self.subTest(record=name):
                path = os.path.join(self.scratch, f"record-{number}.buildinfo")
                with open(path, "w", encoding="utf-8") as file:
                    file.write(changed)
                result = self.verify(self.unsigned_package, record=path)
                self.assert_refused(result, message)
                self.assertFalse(any(char in result.stdout + result.stderr for char in "\x1b\r\x9b"),
                                 ascii(result.stderr))


if __name__ == "__main__":
    unittest.main()
