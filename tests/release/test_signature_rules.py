"""The release's signature judged as Windows judges it: the signature check, which
scripts/verify-release runs, refuses every signature that carries more than its signer's own, each
made here without the release's key, and says what it found; it accepts the genuine one and a
time-stamped one. verify-release itself refuses such a release, and ends even when a certificate's
revocation list never arrives. Run with Debian's Python, which has asn1crypto."""

import os
import shutil
import subprocess
import sys
import time
import unittest

from asn1crypto import cms, core, pem, x509

from release.archive import write as write_zip
from release.pe import PortableExecutable
from processes import run
from releases import in_release
from signing import (
    NAME, PUBLISHER_SUBJECT, SIGNED_EXE, SIGNED_RELEASE, SIGNED_RELEASE_CA, SOURCE, UNSIGNED_EXE, UNSIGNED_RELEASE,
    make_key, make_time_stamp_server, read, scratch_folder, script, silent_server, unsigned_copy,
)

NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
COMMIT_LINE = " is the release of commit "


def encoded(tag, content):
    """One DER value: its tag, its length in the shortest form, its content."""
    size = len(content)
    width = (size.bit_length() + 7) // 8
    return bytes([tag]) + (bytes([size]) if size < 0x80 else bytes([0x80 | width]) + size.to_bytes(width, "big")) + content


def with_unsigned_attribute(der, kind, value):
    """The signature with one more unauthenticated attribute on its signer, of any type and value
    (value: its DER), as an attacker would write it."""
    info = cms.ContentInfo.load(der)
    signer = info["content"]["signer_infos"][0]
    before = signer["unsigned_attrs"].contents if isinstance(signer["unsigned_attrs"], cms.CMSAttributes) else b""
    added = encoded(0x30, core.ObjectIdentifier(kind).dump() + encoded(0x31, value))
    signer["unsigned_attrs"] = cms.CMSAttributes.load(encoded(0x31, before + added))
    return info.dump()


def with_certificate(der, certificate):
    info = cms.ContentInfo.load(der)
    signed = info["content"]
    signed["certificates"] = cms.CertificateSet(list(signed["certificates"]) + [cms.CertificateChoices("certificate", certificate)])
    return info.dump()


def certificate_of(path):
    with open(path, "rb") as file:
        _, _, der = pem.unarmor(file.read())
    return x509.Certificate.load(der)


class SignatureRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("signature-rules-", cls.addClassCleanup)
        # Another authority, of the same name as the release's, which issued a certificate with the
        # publisher's very subject: a forgery that only the chain tells from the real one.
        other = os.path.join(cls.scratch, "other")
        os.mkdir(other)
        cls.other = make_key(other, "")
        cls.genuine = PortableExecutable(read(SIGNED_EXE)).signature()
        cls.unsigned = read(UNSIGNED_EXE)

    def program(self, name, der=None, data=None):
        path = os.path.join(self.scratch, f"{name}.exe")
        with open(path, "wb") as file:
            file.write(data if data is not None else PortableExecutable(self.unsigned).with_signature(der))
        return path

    def osslsigncode_sign(self, name, source, *options):
        out = os.path.join(self.scratch, f"{name}.exe")
        if os.path.exists(out):
            os.remove(out)  # osslsigncode writes no file that exists
        result = run(["osslsigncode", "sign", "-pkcs12", self.other.pkcs12, "-h", "sha256", *options,
                      "-in", source, "-out", out], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return out

    def judge(self, exe, ca=SIGNED_RELEASE_CA):
        return run([sys.executable, os.path.join(SOURCE, "scripts", "release"), "signature", exe, ca],
                   capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def forged_with_genuine_nested(self):
        forged = PortableExecutable(read(self.osslsigncode_sign("forged", UNSIGNED_EXE))).signature()
        return self.program("forged-primary", with_unsigned_attribute(forged, NESTED_SIGNATURE, self.genuine))

    def test_refuses_all_but_the_signers_own_saying_what_it_found(self):
        long_form = b"\x30\x84" + len(self.genuine[4:]).to_bytes(4, "big") + self.genuine[4:]
        self.assertEqual(self.genuine[:2], b"\x30\x82")
        cases = {
            "200 KB in an unauthenticated attribute": (
                self.program("blob", with_unsigned_attribute(self.genuine, "1.3.6.1.4.1.57264.1",
                                                             core.OctetString(bytes(200 * 1024)).dump())),
                "holds an unauthenticated attribute 1.3.6.1.4.1.57264.1 of 204"),
            "the same signature in non-minimal DER": (
                self.program("long-form", long_form), "is not in DER: encoded again it gives other bytes"),
            "a certificate of another authority": (
                self.program("extra-certificate", with_certificate(self.genuine, certificate_of(self.other.ca))),
                "carries a certificate that is not of its signer's chain: /CN=Glyphnum Test CA"),
            "a time stamp that is none": (
                self.program("bogus-stamp", with_unsigned_attribute(self.genuine, RFC3161_TIME_STAMP,
                                                                    core.OctetString(b"no time stamp").dump())),
                "holds a time stamp that cannot be read"),
            "a nested signature of an untrusted authority": (
                self.osslsigncode_sign("nested", SIGNED_EXE, "-nest"), "holds a nested signature"),
            "a forged primary signature, the genuine one nested": (
                self.forged_with_genuine_nested(), "holds a nested signature"),
        }
        accepted = self.judge(SIGNED_EXE)
        self.assertEqual((accepted.returncode, accepted.stdout), (0, f"signer: {PUBLISHER_SUBJECT}\n"), accepted.stderr)
        for name, (exe, message) in cases.items():
            with self.subTest(signature=name):
                result = self.judge(exe)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"verify-release: the signature of Glyphnum.exe {message}", result.stderr)

    def test_verify_release_refuses_a_forged_primary_signature(self):
        folder = os.path.join(self.scratch, "forged-release")
        os.mkdir(folder)
        exe = self.forged_with_genuine_nested()
        package = os.path.join(folder, f"{NAME}.zip")
        commit_time = run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], check=True, capture_output=True,
                          text=True).stdout.strip()
        shutil.copy(exe, os.path.join(folder, "Glyphnum.exe"))
        source = in_release(SIGNED_RELEASE, "source")
        files = [os.path.join(folder, "Glyphnum.exe"), os.path.join(source, "README.md"), os.path.join(source, "LICENSE")]
        write_zip(package, commit_time, NAME, files)
        result = script("verify-release", package, SIGNED_RELEASE_CA, check=False)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("the signature of Glyphnum.exe holds a nested signature", result.stderr)
        self.assertNotIn(COMMIT_LINE, result.stdout)

    def test_accepts_a_time_stamped_release_and_ends_when_revocation_never_answers(self):
        # The publisher's certificate names a revocation list at an address that takes the request
        # and never answers; the release is time-stamped by a local RFC 3161 server.
        port, close = silent_server()
        self.addCleanup(close)
        keys = os.path.join(self.scratch, "stamped-key")
        os.mkdir(keys)
        address = f"http://127.0.0.1:{port}/publisher.crl"
        key = make_key(keys, "", f"crlDistributionPoints=URI:{address}\n")
        url, stamps, stop = make_time_stamp_server(keys)
        self.addCleanup(stop)
        trusted = os.path.join(keys, "trusted.pem")
        with open(trusted, "wb") as out:
            out.write(read(key.ca) + read(stamps))
        out = unsigned_copy(UNSIGNED_RELEASE, os.path.join(self.scratch, "stamped"))
        script("sign-release", out, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "",
                                         "GLYPHNUM_SIGN_TIMESTAMP_URL": url})
        exe = in_release(out, "signed")
        judged = self.judge(exe, trusted)
        self.assertEqual(judged.returncode, 0, judged.stderr)
        self.assertRegex(judged.stdout, r"^signer: /CN=Glyphnum Test Publisher\ntime-stamp: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n"
                                        rf"revocation-list: {address}\n$")
        # Without the time-stamp server's certificate, the time stamp does not verify.
        self.assertIn("holds a time stamp that does not verify", self.judge(exe, key.ca).stderr)

        started = time.monotonic()
        result = script("verify-release", os.path.join(out, f"{NAME}.zip"), trusted, env={"GLYPHNUM_REVOCATION_SECONDS": "3"},
                        check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertLess(time.monotonic() - started, 120)
        first = result.stdout.splitlines()[0]
        self.assertTrue(first.startswith(f"Glyphnum.exe is signed by {PUBLISHER_SUBJECT}, time-stamped "), first)
        usage = run(["osslsigncode", "--help"], capture_output=True, text=True)
        fetches = "-ignore-crl" in usage.stdout + usage.stderr
        if fetches:
            # osslsigncode 2.6 and later fetch the list; 2.5 does not look for it.
            self.assertTrue(first.endswith(f"; its revocation lists were not checked: {address} did not answer within 3 s"),
                            first)


if __name__ == "__main__":
    unittest.main()
