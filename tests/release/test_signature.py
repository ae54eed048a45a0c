"""The signed release's Authenticode signature, as Windows and osslsigncode read it: it holds on
the signed executable, the unsigned one has none, a changed byte breaks it, and taken off it leaves
the unsigned release's bytes."""

import os
import subprocess
import tempfile
import unittest

from headers import section
from release.pe import PortableExecutable
from processes import read, run
from signing import (
    CERT_E_UNTRUSTEDROOT, PUBLISHER_SUBJECT, SIGNED_EXE, SIGNED_RELEASE_CA, TRUSTED, TRUST_E_BAD_DIGEST, TRUST_E_NOSIGNATURE, UNSIGNED_EXE, trust,
)


def osslsigncode(*args):
    return run(["osslsigncode", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)


class Signature(unittest.TestCase):
    def test_verifies_against_its_authority_and_names_the_publisher(self):
        result = osslsigncode("verify", "-CAfile", SIGNED_RELEASE_CA, "-in", SIGNED_EXE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"Subject: {PUBLISHER_SUBJECT}\n", result.stdout)

    def test_windows_finds_it_good_and_the_unsigned_file_without_one(self):
        # The test authority is installed nowhere: Windows says its root is not trusted, Wine does
        # not ask for a trusted root.
        self.assertIn(trust(SIGNED_EXE), (TRUSTED, CERT_E_UNTRUSTEDROOT))
        self.assertEqual(trust(UNSIGNED_EXE), TRUST_E_NOSIGNATURE)

    def test_a_changed_byte_of_code_breaks_it(self):
        data = bytearray(read(SIGNED_EXE))
        text, _ = section(PortableExecutable(bytes(data)), ".text")
        data[text + 16] ^= 0xFF
        with tempfile.TemporaryDirectory() as scratch:
            changed = os.path.join(scratch, "Glyphnum.exe")
            with open(changed, "wb") as file:
                file.write(data)
            self.assertEqual(trust(changed), TRUST_E_BAD_DIGEST)
            self.assertNotEqual(osslsigncode("verify", "-CAfile", SIGNED_RELEASE_CA, "-in", changed).returncode, 0)

    def test_taken_off_it_leaves_the_unsigned_release(self):
        with tempfile.TemporaryDirectory() as scratch:
            stripped = os.path.join(scratch, "Glyphnum.exe")
            result = osslsigncode("remove-signature", "-in", SIGNED_EXE, "-out", stripped)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(read(stripped), read(UNSIGNED_EXE))
        self.assertNotEqual(read(SIGNED_EXE), read(UNSIGNED_EXE))


if __name__ == "__main__":
    unittest.main()
