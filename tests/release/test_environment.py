"""scripts/verify-release on a machine whose packages are not the build record's: it rebuilds in a
Debian root that mmdebstrap makes of the record's suite, architecture and exact package versions,
and accepts the genuine release there, refuses one whose program differs, keeps the root in its
cache for the next check, and makes it again when a byte of it changed; with --here it rebuilds on
this machine, and says that a difference there is the tools'. A version gone from the archive, an
archive that cannot be reached and a system that is no Debian release are each refused in a
sentence. The record is the unsigned release's, each package at the version the Debian archive
has now (what apt here says), and one package more that this machine lacks: a machine whose
packages differ from the record's, whose root the archive can still give."""

import glob
import hashlib
import os
import re
import shutil
import unittest
import zipfile

from release.archive import write as write_zip
from processes import BUILD, read, run, scratch_folder, script
from releases import PROGRAM
from signing import NAME, UNSIGNED_RELEASE

COMMIT_LINE = " is the release of commit "
# A package that no build needs, and this machine has not.
ABSENT = "hello"


def candidate(package):
    """The version of package that the Debian archive has now, as apt here knows it, or None."""
    said = run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
    found = re.search(r"^\s*Candidate: (\S+)$", said, re.MULTILINE)
    return None if found is None or found.group(1) == "(none)" else found.group(1)


class Environment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("environment-test-", cls.addClassCleanup)
        # The cache outlives the suite, in the build folder, as a user's does: a second run of the
        # suite makes no root but the one that it damages.
        cls.env = {"XDG_CACHE_HOME": os.path.join(BUILD, "root-cache")}
        with open(os.path.join(UNSIGNED_RELEASE, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            record = file.read()
        if "Toolchain: gcc\n" not in record:
            raise unittest.SkipTest("the unsigned release is not of the gcc toolchain")
        listed = re.findall(r"^ (\S+) \(= [^)]+\),?$", record, re.MULTILINE)
        versions = {package: candidate(package) for package in [*listed, ABSENT]}
        missing = [package for package, version in versions.items() if version is None]
        if missing:
            raise unittest.SkipTest(f"apt here knows no version of {', '.join(missing)}: run apt-get update")
        if run(["dpkg-query", "-W", ABSENT], capture_output=True).returncode == 0:
            raise unittest.SkipTest(f"this machine has {ABSENT}, which the record must name and it lack")
        lines = [f" {package} (= {versions[package]})" for package in sorted(versions)]
        # The root is of the system the release was made on: this machine's, Debian 12 or 13.
        suite = re.search(r"^Build-Distribution: Debian GNU/Linux \d+ \((\w+)\)", record, re.MULTILINE).group(1)
        cls.in_root = f"built with the gcc toolchain in a Debian {suite} root of the build record's packages"
        cls.making = f"verify-release: making a Debian {suite} root of the build record's"
        cls.suite = suite
        cls.record = re.sub(r"^Installed-Build-Depends:\n(?: .*\n)+", "Installed-Build-Depends:\n" + ",\n".join(lines) + "\n",
                            record, flags=re.MULTILINE)

    def release(self, name, record=None, program=None):
        """A folder with the unsigned release's ZIP, its program replaced when given, and the record
        (this suite's, or the one given), which names that ZIP."""
        folder = os.path.join(self.scratch, name)
        os.mkdir(folder)
        package = os.path.join(folder, f"{NAME}.zip")
        shutil.copy(os.path.join(UNSIGNED_RELEASE, f"{NAME}.zip"), package)
        record = record or self.record
        if program is not None:
            with zipfile.ZipFile(package) as opened:
                entries = {entry.split("/", 1)[1]: opened.read(entry) for entry in opened.namelist()}
            seconds = int(re.search(r"^Source-Date-Epoch: (\d+)$", record, re.MULTILINE).group(1))
            genuine = hashlib.sha256(read(package)).hexdigest()
            write_zip(package, seconds, NAME, dict(entries, **{PROGRAM: program}))
            record = record.replace(genuine, hashlib.sha256(read(package)).hexdigest())
        with open(os.path.join(folder, f"{NAME}.buildinfo"), "w", encoding="utf-8") as file:
            file.write(record)
        return package

    def verify(self, package, *options, **env):
        return script("verify-release", *options, package, check=False, env={**self.env, **env})

    def test_rebuilds_in_the_records_root_and_keeps_it_checked(self):
        package = self.release("genuine")
        first = self.verify(package)
        if "is not in the Debian archive" in first.stderr:
            self.skipTest(f"apt's lists here are older than the archive: {first.stderr.splitlines()[-1]}")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn(f"{COMMIT_LINE}", first.stdout)
        self.assertIn(self.in_root, first.stdout.splitlines()[-1])

        # Again: from the cache, made no more.
        again = self.verify(package)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn(self.making, again.stderr)

        # A program with one byte changed is not the commit's, in the record's own root.
        program = bytearray(read(os.path.join(UNSIGNED_RELEASE, "Glyphnum-release-build", "Glyphnum.exe")))
        program[len(program) // 2] ^= 1
        changed = self.verify(self.release("changed", program=bytes(program)))
        self.assertEqual(changed.returncode, 1, changed.stdout)
        self.assertIn("verify-release: Glyphnum.exe is not the program that the commit builds", changed.stderr)
        self.assertIn("the rebuild had the record's own packages", changed.stderr)
        self.assertNotIn(COMMIT_LINE, changed.stdout)

        # With --here, this machine's tools build it: the genuine release is theirs too, and a
        # difference is said to be the tools', which are not the record's.
        here = self.verify(package, "--here")
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertIn("built with the gcc toolchain on this machine", here.stdout)
        changed_here = self.verify(self.release("changed-here", program=bytes(program)), "--here")
        self.assertEqual(changed_here.returncode, 1, changed_here.stdout)
        self.assertIn("verify-release: Glyphnum.exe is not the program that this machine's tools, which are not the"
                      " build record's, build of the commit", changed_here.stderr)
        self.assertNotIn("is not the program that the commit builds", changed_here.stderr)

        # One byte more in the cached root: it is found, and the root made again.
        pins = set(re.findall(r"^ (\S+) \(= ([^)]+)\)", self.record, re.MULTILINE))
        (cached,) = [tar for tar in glob.glob(os.path.join(self.env["XDG_CACHE_HOME"], "glyphnum", "roots", "*.tar"))
                     if pins <= {tuple(line.split("=", 1)) for line in read(tar + ".packages").decode().split()}]
        with open(cached, "ab") as file:
            file.write(b"\0")
        remade = self.verify(package)
        self.assertEqual(remade.returncode, 0, remade.stderr)
        self.assertIn(f"verify-release: the cached root {cached} is not as it was made (changed, or damaged): making it"
                      " again", remade.stderr)
        self.assertIn(self.making, remade.stderr)

    def test_says_in_a_sentence_why_no_root_can_be_made(self):
        gone = re.sub(rf"^ {ABSENT} \(= [^)]+\)", f" {ABSENT} (= 0.0-gone)", self.record, flags=re.MULTILINE)
        other_system = re.sub(r"^Build-Distribution: .*$", "Build-Distribution: Ubuntu 24.04.1 LTS", self.record,
                              flags=re.MULTILINE)
        cases = {
            "a version gone from the archive": (gone, {}, f"verify-release: {ABSENT} 0.0-gone is not in the Debian archive"),
            "an archive that cannot be reached": (None, {"GLYPHNUM_DEBIAN_ARCHIVES": "http://127.0.0.1:9/debian"},
                                                  "verify-release: the Debian archive cannot be reached"),
            "a system that is no Debian release": (other_system, {}, "verify-release: the build record names the system "
                                                                     "Ubuntu 24.04.1 LTS, which is no Debian release"),
        }
        for number, (name, (record, env, message)) in enumerate(cases.items()):
            with self.subTest(case=name):
                # A cache of its own, so that no root made before stands in for the one to make.
                result = self.verify(self.release(f"refused-{number}", record),
                                     **{"XDG_CACHE_HOME": os.path.join(self.scratch, f"cache-{number}"), **env})
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertIn("or check on this machine with --here", result.stderr)
                self.assertNotIn("is not the program", result.stderr)
                self.assertNotIn("Traceback", result.stderr)


if __name__ == "__main__":
    unittest.main()
