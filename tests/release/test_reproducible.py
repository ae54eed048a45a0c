"""The release package that scripts/package makes: the same bytes from every clean build of the same
commit, in any time zone and under any umask; the commit's three files, with the commit's time and
the attributes of a plain file; and, given a key, signed, just as reproducibly, without its
password reaching a file, a command line, another program's environment or the output."""

import hashlib
import os
import secrets
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from signing import BUILD, NAME, SOURCE, make_key, osslsigncode_stand_in, places, script

FILES = ["Glyphnum.exe", "README.md", "LICENSE"]
MS_DOS = 0
FILE_ATTRIBUTE_ARCHIVE = 0x20


def git(*args):
    return subprocess.run(["git", "-C", SOURCE, *args], check=True, capture_output=True).stdout


def read(path):
    with open(path, "rb") as file:
        return file.read()


def dos_time(seconds):
    """A time as a ZIP entry holds it: in UTC, to the even second."""
    moment = time.gmtime(seconds)
    return moment[:5] + (moment[5] // 2 * 2,)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build directory, so that a password that reached a file would be found there.
        cls.scratch = tempfile.mkdtemp(prefix="package-test-", dir=BUILD)
        cls.first = os.path.join(cls.scratch, "first")
        cls.first_run = script("package", cls.first)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def zip_of(self, directory):
        return os.path.join(directory, f"{NAME}.zip")

    def test_every_clean_build_of_the_commit_gives_the_same_bytes(self):
        # A time zone 14 hours from UTC, and a umask that leaves every new file its owner's alone.
        second = os.path.join(self.scratch, "second")
        script("package", second, env={"TZ": "Pacific/Kiritimati"}, umask=0o077)
        self.assertEqual(read(self.zip_of(second)), read(self.zip_of(self.first)))
        digest = hashlib.sha256(read(self.zip_of(self.first))).hexdigest()
        for directory in self.first, second:
            self.assertEqual(read(self.zip_of(directory) + ".sha256").decode(), f"{digest}  {NAME}.zip\n")
        self.assertEqual(self.first_run.stdout, f"package: Glyphnum.exe is not signed: GLYPHNUM_SIGN_CERT names no key\n{digest}  {NAME}.zip\n")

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
        release_exe = os.path.join(self.first, "Glyphnum-release-build", "Glyphnum.exe")
        self.assertEqual(contents, [read(release_exe), git("show", "HEAD:README.md"), git("show", "HEAD:LICENSE")])

    def test_source_date_epoch_is_its_time(self):
        out = os.path.join(self.scratch, "epoch")
        script("package", out, env={"SOURCE_DATE_EPOCH": "1700000001"})
        with zipfile.ZipFile(self.zip_of(out)) as package:
            self.assertEqual({entry.date_time for entry in package.infolist()}, {dos_time(1700000001)})

    def test_signed_reproducibly_without_showing_the_password(self):
        password = "pass-" + secrets.token_urlsafe(12)
        keys = tempfile.mkdtemp(prefix="key-")
        self.addCleanup(shutil.rmtree, keys)
        key = make_key(keys, password)
        shim = os.path.join(self.scratch, "shim")
        os.mkdir(shim)
        path, seen = osslsigncode_stand_in(shim)
        runs = {
            "PKCS#12": {"GLYPHNUM_SIGN_CERT": key.pkcs12},
            "PKCS#12 again": {"GLYPHNUM_SIGN_CERT": key.pkcs12},
            "PEM": {"GLYPHNUM_SIGN_CERT": key.cert, "GLYPHNUM_SIGN_KEY": key.key},
        }
        output = ""
        for name, env in runs.items():
            result = script("package", os.path.join(self.scratch, name), env=dict(env, GLYPHNUM_SIGN_PASSWORD=password, PATH=path))
            output += result.stdout + result.stderr
            self.assertNotIn("not signed", result.stdout)
        packages = {name: read(self.zip_of(os.path.join(self.scratch, name))) for name in runs}
        self.assertEqual(packages["PKCS#12"], packages["PKCS#12 again"])
        self.assertNotEqual(packages["PKCS#12"], read(self.zip_of(self.first)))
        for name in "PKCS#12", "PEM":
            exe = os.path.join(self.scratch, name, "Glyphnum-release-build", "signed", "Glyphnum.exe")
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", key.ca, "-in", exe], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertTrue(os.path.getsize(seen), "the stand-in for osslsigncode never ran")

        secret = [password.encode("utf-8"), password.encode("utf-16-le")]
        for place, data in places(output, self.scratch).items():
            with self.subTest(place=place):
                self.assertFalse(any(form in data for form in secret), f"the password is in {place}")

    def test_a_failed_signature_leaves_no_package(self):
        keys = tempfile.mkdtemp(prefix="key-")
        self.addCleanup(shutil.rmtree, keys)
        key = make_key(keys, "the right one")
        failures = {
            "a wrong password": {"GLYPHNUM_SIGN_PASSWORD": "a wrong one"},
            "a time-stamp server that cannot be reached": {
                "GLYPHNUM_SIGN_PASSWORD": "the right one", "GLYPHNUM_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
        }
        for name, env in failures.items():
            with self.subTest(failure=name):
                out = os.path.join(self.scratch, name)
                result = script("package", out, env=dict(env, GLYPHNUM_SIGN_CERT=key.pkcs12), check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"sign: signing {out}/Glyphnum-release-build/Glyphnum.exe with {key.pkcs12} failed", result.stderr)
                self.assertFalse(os.path.exists(self.zip_of(out)))


if __name__ == "__main__":
    unittest.main()
