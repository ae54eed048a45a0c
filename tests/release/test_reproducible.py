"""The release package that scripts/package makes: the same bytes from every clean build of the same
commit, whatever Debian's reprotest varies; the files that FILES names, with the commit's time and
the attributes of a plain file. test_secrets.py signs it."""

import hashlib
import os
import re
import subprocess
import time
import unittest
import zipfile

from processes import SOURCE, TOOLCHAIN, read, run, scratch_folder, script
from releases import COMMITTED, FILES, in_release
from signing import NAME, UNSIGNED_RELEASE

MS_DOS = 0
FILE_ATTRIBUTE_ARCHIVE = 0x20


def git(*args):
    return run(["git", "-C", SOURCE, *args], check=True, capture_output=True).stdout


def dos_time(seconds):
    """A time as a ZIP entry holds it: in UTC, to the even second."""
    moment = time.gmtime(seconds)
    return moment[:5] + (moment[5] // 2 * 2,)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build directory, so that a password that reached a file would be found there.
        cls.scratch = scratch_folder("package-test-", cls.addClassCleanup)
        cls.first = UNSIGNED_RELEASE  # the fixture's, made by scripts/package as below

    def zip_of(self, directory):
        return os.path.join(directory, f"{NAME}.zip")

    def test_every_clean_build_of_the_commit_gives_the_same_bytes(self):
        # Debian's reprotest builds a clone twice, the second time with everything that it can vary
        # varied: the environment, the build path, the kernel's name, ASLR, the CPUs, the clock
        # (faketime), the order of a folder's files (disorderfs), the host and domain names, HOME,
        # the locale, PATH, the time zone and the umask. Not the user and group: it needs a second
        # account to build as, and a ZIP entry carries no owner (below). The order of a folder's
        # files needs FUSE, which a user other than root may not be given; the host name, a user
        # namespace (without sudo), which Linux refuses inside a chroot.
        variations = "+all,-user_group"
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            variations += ",-fileordering"
        if run(["unshare", "--user", "--map-root-user", "true"], capture_output=True).returncode != 0:
            variations += ",-domain_host"
        clone, store = os.path.join(self.scratch, "clone"), os.path.join(self.scratch, "reprotest")
        run(["git", "clone", "-q", SOURCE, clone], check=True)
        result = run(["reprotest", f"--variations={variations}", "--no-diffoscope", "--store-dir", store,
                      "-c", "scripts/package dist", clone, f"dist/{NAME}.zip*"],
                     env={**os.environ, "GLYPHNUM_TOOLCHAIN": TOOLCHAIN}, capture_output=True, text=True,
                     stdin=subprocess.DEVNULL)
        said = result.stdout + result.stderr
        # reprotest ends a failed build with a traceback that quotes its whole script: what the
        # build itself said comes before it.
        self.assertEqual(result.returncode, 0, said.partition("Traceback (most recent call last)")[0][-3000:])
        self.assertIn("Reproduction successful", said)
        # The two builds agree (reprotest keeps the first's files alone then), and with this checkout's.
        digest = hashlib.sha256(read(self.zip_of(self.first))).hexdigest()
        made = os.path.join(store, "control", "source-root", "dist")
        self.assertEqual(read(self.zip_of(made)), read(self.zip_of(self.first)))
        self.assertEqual(read(self.zip_of(made) + ".sha256").decode(), f"{digest}  {NAME}.zip\n")
        self.assertRegex(said, rf"package: the release is in \S+/dist: {re.escape(NAME)}\.zip, its \.sha256 and its build"
                         rf" record; Glyphnum\.exe is not signed: GLYPHNUM_SIGN_CERT names no key\n{digest}  {re.escape(NAME)}\.zip\n")

    def test_the_build_takes_no_flags_or_settings_from_the_environment(self):
        # Each would put foreign code or data into the program, were it handed on to the build.
        evil = os.path.join(self.scratch, "evil.h")
        with open(evil, "w") as header:
            header.write('__attribute__((used)) static const char foreign[] = "foreign code";\n')
        launcher = os.path.join(self.scratch, "launcher")
        with open(launcher, "w") as script_file:
            script_file.write(f'#!/bin/sh\nexec "$@" -include "{evil}"\n')
        os.chmod(launcher, 0o755)
        cases = {
            "CXXFLAGS": f"-include {evil}",
            "CPPFLAGS": f"-include {evil}",
            "CMAKE_CXX_COMPILER_LAUNCHER": launcher,
            "CCC_OVERRIDE_OPTIONS": f"^-include ^{evil}",
            "LDFLAGS": "-Wl,--image-base,0x10000000",
        }
        for variable, value in cases.items():
            with self.subTest(variable=variable):
                out = os.path.join(self.scratch, f"foreign-{variable}")
                script("package", out, env={variable: value})
                self.assertNotIn(b"foreign code", read(in_release(out, "program")))
                self.assertEqual(read(self.zip_of(out)), read(self.zip_of(self.first)))

    def test_refuses_a_time_that_no_zip_can_hold(self):
        for seconds in "315532799", "4354819200", "999999999999", "soon":
            with self.subTest(time=seconds):
                out = os.path.join(self.scratch, f"time-{seconds}")
                result = script("package", out, env={"SOURCE_DATE_EPOCH": seconds}, check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stderr.startswith("package: "), result.stderr)
                self.assertIn(seconds, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_holds_the_commits_files_with_its_time_as_plain_files(self):
        commit_time = int(git("log", "-1", "--format=%ct"))
        with zipfile.ZipFile(self.zip_of(self.first)) as package:
            entries = package.infolist()
            contents = [package.read(entry) for entry in entries]
        self.assertEqual([entry.filename for entry in entries], [f"{NAME}/{file}" for file in FILES])
        for entry in entries:
            with self.subTest(entry=entry.filename):
                self.assertEqual(entry.date_time, dos_time(commit_time))
                self.assertEqual((entry.create_system, entry.external_attr), (MS_DOS, FILE_ATTRIBUTE_ARCHIVE))
                self.assertEqual(entry.compress_type, zipfile.ZIP_DEFLATED)
        self.assertEqual(contents, [read(in_release(self.first, "program")), *(git("show", f"HEAD:{file}") for file in COMMITTED)])

    def test_the_record_names_the_system_the_build_ran_in(self):
        with open("/etc/os-release", encoding="utf-8") as release:
            system = re.search(r'^PRETTY_NAME="?([^"\n]*)"?$', release.read(), re.MULTILINE).group(1)
        with open("/etc/debian_version", encoding="utf-8") as debian:
            point = debian.read().strip()
        record = read(os.path.join(self.first, f"{NAME}.buildinfo")).decode()
        self.assertIn(f"\nBuild-Distribution: {system}, debian_version {point}\n", record)

    def test_source_date_epoch_is_its_time(self):
        out = os.path.join(self.scratch, "epoch")
        script("package", out, env={"SOURCE_DATE_EPOCH": "1700000001"})
        with zipfile.ZipFile(self.zip_of(out)) as package:
            self.assertEqual({entry.date_time for entry in package.infolist()}, {dos_time(1700000001)})


if __name__ == "__main__":
    unittest.main()
