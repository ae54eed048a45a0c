"""scripts/verify-release, as someone who downloaded a release runs it: it accepts the release of
this commit, signed or not, and rejects, saying why, one whose executable, files or README are not
what this commit gives, or whose signature does not hold."""

import os
import shutil
import tempfile
import unittest
import zipfile

from signing import BUILD, NAME, PUBLISHER_SUBJECT, SIGNED_PACKAGE, SIGNED_RELEASE_CA, script

COMMIT_LINE = " is the release of commit "


class VerifyRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="verify-test-", dir=BUILD)
        cls.unsigned = os.path.join(cls.scratch, "unsigned")
        script("package", cls.unsigned)
        cls.unsigned_package = os.path.join(cls.unsigned, f"{NAME}.zip")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def verify(self, package, *ca):
        return script("verify-release", package, *ca, check=False)

    def rezip(self, name, change):
        """The unsigned release again, with change(files) applied to {name in the ZIP: contents}."""
        with zipfile.ZipFile(self.unsigned_package) as package:
            files = {entry: package.read(entry) for entry in package.namelist()}
        change(files)
        path = os.path.join(self.scratch, f"{name}.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
            for entry, data in files.items():
                package.writestr(entry, data)
        return path

    def test_accepts_this_commits_release(self):
        result = self.verify(self.unsigned_package)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], "Glyphnum.exe carries no signature")
        self.assertIn(COMMIT_LINE, result.stdout)

    def test_accepts_the_signed_release_and_names_its_signer(self):
        result = self.verify(SIGNED_PACKAGE, SIGNED_RELEASE_CA)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], f"Glyphnum.exe is signed by {PUBLISHER_SUBJECT}")

    def test_rejects_a_signature_it_cannot_trust(self):
        # Without the test authority, only the system's authorities vouch for a signer.
        result = self.verify(SIGNED_PACKAGE)
        self.assertEqual(result.returncode, 1)
        self.assertIn("verify-release: the signature of Glyphnum.exe does not verify against the system's", result.stderr)

    def test_rejects_what_is_not_this_commits_release(self):
        exe, readme = f"{NAME}/Glyphnum.exe", f"{NAME}/README.md"

        def change_a_byte(files):
            data = bytearray(files[exe])
            data[len(data) // 2] ^= 0x01
            files[exe] = bytes(data)

        another_publisher = os.path.join(self.scratch, "another-publisher")
        script("package", another_publisher, env={"GLYPHNUM_PUBLISHER": "Someone Else"})
        cases = {
            "a changed byte in the executable": (self.rezip("changed-byte", change_a_byte),
                "verify-release: Glyphnum.exe is not the program that commit"),
            "an extra file": (self.rezip("extra-file", lambda files: files.update({f"{NAME}/setup.exe": b"MZ"})),
                f"verify-release: the ZIP holds files that are not the release's: {NAME}/setup.exe"),
            "a README that differs": (self.rezip("readme", lambda files: files.update({readme: files[readme] + b"\n"})),
                "verify-release: README.md is not the one in commit"),
            "an executable built for another publisher": (os.path.join(another_publisher, f"{NAME}.zip"),
                "verify-release: Glyphnum.exe is not the program that commit"),
        }
        for name, (package, message) in cases.items():
            with self.subTest(release=name):
                result = self.verify(package)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertNotIn(COMMIT_LINE, result.stdout)


if __name__ == "__main__":
    unittest.main()
