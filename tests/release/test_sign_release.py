"""scripts/sign-release, which the release workflow's sign job runs on the files that both builds
made alike: it signs only a release that scripts/package made of this checkout's commit and
version, unsigned, whose program and ZIP are those its record names, with this checkout's own
steps, and each refusal says what it found and changes nothing; it signs the bytes that it checked,
whatever takes their place in the folder meanwhile; and a signing setting that it does not know is
refused, naming the known ones."""

import os
import re
import shutil
import unittest
import zipfile

from processes import SOURCE, read, run, scratch_folder, script
from releases import VERSION, in_release
from signing import NAME, UNSIGNED_RELEASE, folder_state, throwaway_key, unsigned_copy


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def flipped(path):
    """Changes one byte in the middle of the file at path."""
    data = bytearray(read(path))
    data[len(data) // 2] ^= 1
    write(path, bytes(data))


class SignRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("sign-release-test-", cls.addClassCleanup)
        cls.key, _ = throwaway_key(cls.addClassCleanup, "")

    def copy(self, name):
        return unsigned_copy(UNSIGNED_RELEASE, os.path.join(self.scratch, name))

    def sign(self, folder, root=SOURCE, **env):
        return script("sign-release", folder, root=root, check=False,
                      env={"GLYPHNUM_SIGN_CERT": self.key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "", **env})

    def assert_refused(self, folder, message, root=SOURCE, **env):
        before = folder_state(folder)
        result = self.sign(folder, root, **env)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(message, result.stderr)
        self.assertEqual(folder_state(folder), before, "the refused signing changed the folder")

    def test_refuses_a_release_that_it_cannot_vouch_for(self):
        def field(name, value):
            def change(folder):
                record = os.path.join(folder, f"{NAME}.buildinfo")
                text = read(record).decode()
                write(record, re.sub(rf"^{name}: .*$", f"{name}: {value}", text, count=1, flags=re.MULTILINE).encode())
            return change

        head = run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True, capture_output=True, text=True).stdout.strip()
        other = "0" * 40
        cases = {
            "a record of another commit": (field("Commit", other), lambda folder: (
                f"sign-release: the release in {folder} is of commit {other}, but this checkout is at {head}")),
            "a record of another version": (field("Version", "9.9.9.9"), lambda folder: (
                f"sign-release: the build record in {folder} is not of version {VERSION}")),
            "a release signed already": (field("Signed", "yes"), lambda folder: (
                f"sign-release: the release in {folder} is signed already")),
            "a program that the record does not name": (lambda folder: flipped(in_release(folder, "program")), lambda folder: (
                f"sign-release: {in_release(folder, 'program')} is not the program that the build record names")),
            "a ZIP that the record does not name": (lambda folder: flipped(os.path.join(folder, f"{NAME}.zip")), lambda folder: (
                f"sign-release: {os.path.join(folder, NAME)}.zip is not the ZIP that the build record names")),
        }
        for number, (name, (change, message)) in enumerate(cases.items()):
            with self.subTest(release=name):
                folder = self.copy(f"refused-{number}")
                change(folder)
                self.assert_refused(folder, message(folder))

    def test_refuses_steps_that_are_not_committed(self):
        clone = os.path.join(self.scratch, "clone")
        run(["git", "clone", "-q", SOURCE, clone], check=True, capture_output=True)
        with open(os.path.join(clone, "scripts", "release", "sign.py"), "a", encoding="utf-8") as step:
            step.write("# a change that is not committed\n")
        self.assert_refused(self.copy("uncommitted"), "sign-release: scripts/ has changes that are not committed",
                            root=clone)

    def test_refuses_a_setting_that_it_does_not_know(self):
        self.assert_refused(self.copy("misspelled"), "sign-release: GLYPHNUM_SIGN_TIMESTAMP is no signing setting; they are "
                            "GLYPHNUM_SIGN_CERT, GLYPHNUM_SIGN_KEY, GLYPHNUM_SIGN_PKCS11_MODULE, GLYPHNUM_SIGN_TIMESTAMP_URL, "
                            "and GLYPHNUM_SIGN_PASSWORD or GLYPHNUM_SIGN_PASSWORD_FD for the password",
                            GLYPHNUM_SIGN_TIMESTAMP="http://127.0.0.1:9/")

    def test_signs_the_program_it_checked_when_another_takes_its_place(self):
        # Another program is renamed over the folder's at the last moment: as osslsigncode starts.
        folder = self.copy("swapped")
        program = in_release(folder, "program")
        other = os.path.join(self.scratch, "other.exe")
        shutil.copy(program, other)
        flipped(other)
        shim = os.path.join(self.scratch, "swap-shim")
        os.mkdir(shim)
        with open(os.path.join(shim, "osslsigncode"), "w") as stand_in:
            stand_in.write(f'#!/bin/sh\n[ "$1" != sign ] || {{ cp "{other}" "{program}.new" && mv -f "{program}.new" "{program}"; }}\n'
                           f'exec "{shutil.which("osslsigncode")}" "$@"\n')
        os.chmod(os.path.join(shim, "osslsigncode"), 0o755)
        checked = read(program)
        result = self.sign(folder, PATH=f"{shim}:{os.environ['PATH']}")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(program), read(other), "the stand-in did not put the other program in place")
        stripped = os.path.join(self.scratch, "stripped.exe")
        run(["osslsigncode", "remove-signature", "-in", in_release(folder, "signed"), "-out", stripped], check=True,
            capture_output=True)
        self.assertEqual(read(stripped), checked, "the key signed another program than the one that was checked")
        with zipfile.ZipFile(os.path.join(folder, f"{NAME}.zip")) as package:
            self.assertEqual(package.read(f"{NAME}/Glyphnum.exe"), read(in_release(folder, "signed")))


if __name__ == "__main__":
    unittest.main()
