"""Signing with a key that never leaves its token, through PKCS#11: scripts/package signs with a
throwaway SoftHSM2 token into the very bytes that the same key signs into from its file, the
result holds for osslsigncode, Windows and scripts/verify-release, and the PIN reaches no file,
output, command line or environment. Each way of getting the token wrong leaves the release as it
was and says which it was."""

import os
import secrets
import subprocess
import tempfile
import unittest

from processes import read, run, scratch_folder, script
from releases import in_release
from signing import (
    CERT_E_UNTRUSTEDROOT, NAME, PUBLISHER_SUBJECT, TRUSTED, UNSIGNED_RELEASE, folder_state, make_key, make_token, osslsigncode_stand_in, places, throwaway_key, trust, unsigned_copy,
)


class Token(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build directory, so that a PIN that reached a file would be found there.
        cls.scratch = scratch_folder("token-test-", cls.addClassCleanup)
        cls.key, cls.password = throwaway_key(cls.addClassCleanup)
        cls.keys = os.path.dirname(cls.key.pkcs12)
        cls.pin = "pin-" + secrets.token_urlsafe(12)
        cls.token = make_token(os.path.join(cls.keys, "token"), cls.key, cls.password, cls.pin)
        cls.unsigned = UNSIGNED_RELEASE

    def unsigned_copy(self, name):
        return unsigned_copy(self.unsigned, os.path.join(self.scratch, name))

    def signing_env(self, **changes):
        env = dict(self.token.env, GLYPHNUM_SIGN_KEY=self.token.uri, GLYPHNUM_SIGN_PKCS11_MODULE=self.token.module,
                   GLYPHNUM_SIGN_CERT=self.key.cert, GLYPHNUM_SIGN_PASSWORD=self.pin)
        env.update(changes)
        return env

    def test_the_key_is_a_private_object_that_cannot_be_extracted(self):
        listed = run(
            ["pkcs11-tool", "--module", self.token.module, "--login", "--pin", self.pin, "--list-objects", "--type", "privkey"],
            env=dict(os.environ, **self.token.env), capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        access = [line.split(":", 1)[1].strip() for line in listed.stdout.splitlines() if line.strip().startswith("Access:")]
        self.assertEqual(len(access), 1, listed.stdout)
        self.assertIn("sensitive", access[0])
        self.assertNotIn("extractable", access[0].replace("never extractable", ""))

    def test_signs_as_the_key_file_does_and_keeps_the_pin_to_itself(self):
        shim = os.path.join(self.scratch, "shim")
        os.mkdir(shim)
        path, seen = osslsigncode_stand_in(shim)
        token_out = os.path.join(self.scratch, "token")
        signed = script("package", token_out, env=self.signing_env(PATH=path))
        self.assertTrue(os.path.getsize(seen), "the stand-in for osslsigncode never ran")
        self.assertNotIn("not signed", signed.stdout)
        file_out = self.unsigned_copy("file")
        script("sign-release", file_out, env={"GLYPHNUM_SIGN_CERT": self.key.cert, "GLYPHNUM_SIGN_KEY": self.key.key,
                                              "GLYPHNUM_SIGN_PASSWORD": self.password})
        token_zip, file_zip = (os.path.join(out, f"{NAME}.zip") for out in (token_out, file_out))
        self.assertTrue(read(token_zip) == read(file_zip), "the token signed into other bytes than the key file")

        exe = in_release(token_out, "signed")
        verified = run(["osslsigncode", "verify", "-CAfile", self.key.ca, "-in", exe], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn(trust(exe), (TRUSTED, CERT_E_UNTRUSTEDROOT))
        checked = script("verify-release", token_zip, self.key.ca, check=False)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertEqual(checked.stdout.splitlines()[0], f"Glyphnum.exe is signed by {PUBLISHER_SUBJECT}; its revocation lists"
                         f" were not checked: {PUBLISHER_SUBJECT} names no revocation list")

        secret = [self.pin.encode("utf-8"), self.pin.encode("utf-16-le")]
        for place, data in places(signed.stdout + signed.stderr, token_out).items() | places("", shim).items():
            with self.subTest(place=place):
                self.assertFalse(any(form in data for form in secret), f"the PIN is in {place}")

    def test_a_token_that_cannot_sign_leaves_no_package_and_says_why(self):
        other = make_key(tempfile.mkdtemp(prefix="other-key-", dir=self.keys), "another one")
        failures = {
            "a wrong PIN": ({"GLYPHNUM_SIGN_PASSWORD": "not-" + self.pin}, "the token refused the PIN it was given"),
            "the PIN in the URI": ({"GLYPHNUM_SIGN_KEY": f"{self.token.uri}?pin-value={self.pin}"},
                                   "GLYPHNUM_SIGN_KEY may not hold the PIN (pin-value)"),
            "a module that does not exist": ({"GLYPHNUM_SIGN_PKCS11_MODULE": os.path.join(self.keys, "no-such-module.so")},
                                             "there is no PKCS#11 module"),
            "a module that is none": ({"GLYPHNUM_SIGN_PKCS11_MODULE": self.key.ca}, "cannot be loaded"),
            "a URI naming another object": ({"GLYPHNUM_SIGN_KEY": self.token.uri.replace("object=", "object=another%20")},
                                            "the token holds no private key that"),
            "the certificate of another key": ({"GLYPHNUM_SIGN_CERT": other.cert}, f"{other.cert} is not the certificate of that key"),
            "no certificate": ({"GLYPHNUM_SIGN_CERT": ""}, "GLYPHNUM_SIGN_CERT names no certificate"),
        }
        for number, (name, (changes, message)) in enumerate(failures.items()):
            with self.subTest(failure=name):
                # Signed as the release workflow signs, after a build made before; package itself
                # refuses a key without a certificate before it builds anything.
                command = "package" if changes.get("GLYPHNUM_SIGN_CERT") == "" else "sign-release"
                out = os.path.join(self.scratch, f"failure-{number}")
                if command == "sign-release":
                    self.unsigned_copy(f"failure-{number}")
                before = folder_state(out)
                result = script(command, out, env=self.signing_env(**changes), check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertNotIn(self.pin, result.stdout + result.stderr.replace(f"not-{self.pin}", ""))
                self.assertEqual(folder_state(out), before, "the failed signing changed the release")


if __name__ == "__main__":
    unittest.main()
