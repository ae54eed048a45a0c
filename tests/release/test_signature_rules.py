"""The release's signature judged as Windows judges it: the signature check, which
scripts/verify-release runs, refuses every signature that carries more than its signer's own, each
made here without the release's key, also one level further in (its authorities, its algorithms'
parameters, its time stamp's own signature), and every key, algorithm and use that Windows refuses,
saying what it found; it accepts the genuine one, a time-stamped one and a chain through an
intermediate authority. A revoked certificate is refused whatever the signer wrote, by the check
and by verify-release, which also ends when a revocation list never arrives. Run with Debian's
Python, which has asn1crypto."""

import datetime
import http.server
import os
import re
import subprocess
import sys
import threading
import time
import unittest

from asn1crypto import algos, cms, core, crl, pem, x509

from release.archive import write as write_zip
from release.pe import PortableExecutable
from processes import SOURCE, read, run, scratch_folder, script
from releases import COMMITTED, PROGRAM, in_release
from signing import (
    NAME, PUBLISHER_SUBJECT, SIGNED_EXE, SIGNED_RELEASE, SIGNED_RELEASE_CA, UNSIGNED_EXE, UNSIGNED_RELEASE, NOT_HTTP, make_key, make_time_stamp_server, serve, silent_server,
    unsigned_copy,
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


def openssl(*args):
    run(["openssl", *args], check=True, capture_output=True, stdin=subprocess.DEVNULL)


def written(path, text):
    with open(path, "w") as out:
        out.write(text)
    return path


AUTHORITY = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
CODE_SIGNING = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
RULES_CA = "/CN=Glyphnum Rules CA"
INTERMEDIATE = "/CN=Glyphnum Rules Intermediate"


def make_chain(directory, key=("rsa:2048",), issued_with="sha256", extensions=CODE_SIGNING, intermediate=None):
    """A throwaway authority, an intermediate under it when intermediate gives its extensions, and
    a certificate for the publisher's subject issued with the digest issued_with, of a key that
    openssl req -newkey makes from key, with extensions: (its PKCS#12 file with the chain, no
    password; the authority's certificate; its key; the folder)."""
    os.makedirs(directory)

    def path(name):
        return os.path.join(directory, name)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca-key.pem"), "-out", path("ca.pem"),
            "-days", "30", "-subj", RULES_CA, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    issuer, issuer_key, chain = path("ca.pem"), path("ca-key.pem"), [path("ca.pem")]
    if intermediate is not None:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("intermediate-key.pem"),
                "-out", path("intermediate.csr"), "-subj", INTERMEDIATE)
        openssl("x509", "-req", "-in", path("intermediate.csr"), "-CA", issuer, "-CAkey", issuer_key, "-set_serial", "2",
                "-days", "30", "-extfile", written(path("intermediate.cnf"), AUTHORITY + intermediate),
                "-out", path("intermediate.pem"))
        issuer, issuer_key = path("intermediate.pem"), path("intermediate-key.pem")
        chain.insert(0, issuer)
    openssl("req", "-newkey", *key, "-nodes", "-keyout", path("key.pem"), "-out", path("publisher.csr"), "-subj",
            PUBLISHER_SUBJECT)
    openssl("x509", "-req", "-in", path("publisher.csr"), "-CA", issuer, "-CAkey", issuer_key, "-set_serial", "1",
            "-days", "30", f"-{issued_with}", "-extfile", written(path("publisher.cnf"), extensions), "-out", path("publisher.pem"))
    with open(path("chain.pem"), "wb") as out:
        for certificate in chain:
            out.write(read(certificate))
    openssl("pkcs12", "-export", "-in", path("publisher.pem"), "-inkey", path("key.pem"), "-certfile", path("chain.pem"),
            "-passout", "pass:", "-out", path("publisher.p12"))
    return path("publisher.p12"), path("ca.pem"), path("ca-key.pem"), directory


def revocation_list(directory, ca, ca_key, revoked):
    """The authority's revocation list, in DER, naming the publisher's certificate (serial 1) when
    revoked."""
    index = os.path.join(directory, "index.txt")
    written(index, "R\t301231000000Z\t261201000000Z\t01\tunknown\t/CN=Glyphnum Test Publisher\n" if revoked else "")
    written(os.path.join(directory, "crlnumber"), "01\n")
    config = written(os.path.join(directory, "ca.cnf"), f"[ca]\ndefault_ca = rules\n[rules]\ndatabase = {index}\n"
                     f"crlnumber = {directory}/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n")
    out = os.path.join(directory, "list.crl")
    openssl("ca", "-gencrl", "-config", config, "-keyfile", ca_key, "-cert", ca, "-out", out + ".pem")
    openssl("crl", "-in", out + ".pem", "-outform", "DER", "-out", out)
    return read(out)


def points(*urls):
    """A CRLDistributionPoints value (or a Freshest CRL one) of one point for each address."""
    return [{"distribution_point": {"full_name": [x509.GeneralName("uniform_resource_identifier", url)]}} for url in urls]


def signed_list(ca, ca_key, serials=(), days=(-1, 30), number=1, delta_of=None, freshest=None, scope=None):
    """A revocation list of the authority at ca, signed with its key ca_key as an authority signs
    one, in DER: naming serials, in force from days[0] to days[1] days from now, with its number; a
    delta list of base list number delta_of, when given; naming its delta lists' addresses
    (freshest) and the one distribution point it covers (scope, its issuing distribution point),
    when given. What openssl ca cannot write: a list out of date, a delta list."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

    def when(offset):
        return x509.Time(name="utc_time", value=now + datetime.timedelta(days=offset))
    extensions = [{"extn_id": "crl_number", "critical": False, "extn_value": number}]
    if delta_of is not None:
        extensions.append({"extn_id": "delta_crl_indicator", "critical": True, "extn_value": delta_of})
    if freshest is not None:
        extensions.append({"extn_id": "freshest_crl", "critical": False, "extn_value": points(freshest)})
    if scope is not None:
        extensions.append({"extn_id": "issuing_distribution_point", "critical": True,
                           "extn_value": {"distribution_point": {"full_name": [x509.GeneralName("uniform_resource_identifier", scope)]}}})
    listed = {"version": "v2", "signature": {"algorithm": "sha256_rsa"}, "issuer": certificate_of(ca).subject,
              "this_update": when(days[0]), "next_update": when(days[1]), "crl_extensions": extensions}
    if serials:
        listed["revoked_certificates"] = [{"user_certificate": serial, "revocation_date": when(days[0])} for serial in serials]
    tbs = crl.TbsCertList(listed)
    signature = run(["openssl", "dgst", "-sha256", "-sign", ca_key], input=tbs.dump(), check=True, capture_output=True).stdout
    return crl.CertificateList({"tbs_cert_list": tbs, "signature_algorithm": {"algorithm": "sha256_rsa"},
                                "signature": signature}).dump()


def self_signed_namesake(directory, subject, padding):
    """A self-signed certificate with another key and padding bytes in an extension of its own."""
    config = written(os.path.join(directory, f"padded-{padding}.cnf"), "[req]\ndistinguished_name = name\nx509_extensions = ext\n"
                     f"[name]\n[ext]\nbasicConstraints = critical,CA:TRUE\n1.3.6.1.4.1.57264.9 = DER:{'00' * padding}\n")
    out = os.path.join(directory, f"padded-{padding}.pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", out + ".key", "-out", out, "-days", "30",
            "-subj", subject, "-config", config)
    return certificate_of(out)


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

    def osslsigncode_sign(self, name, source, *options, pkcs12=None, digest="sha256"):
        out = os.path.join(self.scratch, f"{name}.exe")
        if os.path.exists(out):
            os.remove(out)  # osslsigncode writes no file that exists
        result = run(["osslsigncode", "sign", "-pkcs12", pkcs12 or self.other.pkcs12, "-h", digest, *options,
                      "-in", source, "-out", out], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return out

    def judge(self, exe, ca=SIGNED_RELEASE_CA):
        return run([sys.executable, os.path.join(SOURCE, "scripts", "release"), "trust", exe, ca],
                   capture_output=True, text=True, stdin=subprocess.DEVNULL,
                   env=dict(os.environ, GLYPHNUM_REVOCATION_SECONDS="3"))

    def with_signer(self, change):
        """The genuine signature, its SignerInfos changed by change(a list of them)."""
        info = cms.ContentInfo.load(self.genuine)
        signers = list(info["content"]["signer_infos"])
        change(signers)
        info["content"]["signer_infos"] = cms.SignerInfos(signers)
        return info.dump()

    def assert_accepted_without_lists(self, result, *subjects):
        """The signature accepted, saying that these certificates below the root name no list."""
        said = "; ".join(f"{subject} names no revocation list" for subject in subjects)
        self.assertEqual((result.returncode, result.stdout),
                         (0, f"signer: {PUBLISHER_SUBJECT}\nrevocation: its revocation lists were not checked: {said}\n"),
                         result.stderr)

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
                "carries a certificate of /CN=Glyphnum Test CA that is not the trusted certificate of that name"),
            "a time stamp that is none": (
                self.program("bogus-stamp", with_unsigned_attribute(self.genuine, RFC3161_TIME_STAMP,
                                                                    core.OctetString(b"no time stamp").dump())),
                "holds a time stamp that cannot be read"),
            "a nested signature of an untrusted authority": (
                self.osslsigncode_sign("nested", SIGNED_EXE, "-nest"), "holds a nested signature"),
            "a forged primary signature, the genuine one nested": (
                self.forged_with_genuine_nested(), "holds a nested signature"),
            "a second signer of the same certificate": (
                self.program("two-signers", self.with_signer(lambda signers: signers.append(signers[0]))),
                "has 2 signers, where Windows takes one"),
            "a signer's version of 2 KB": (
                self.program("signer-version", self.with_signer(lambda signers: signers[0].__setitem__(
                    "version", int.from_bytes(b"\x7f" * 2048, "big")))),
                "gives its signer the version 0282080"),
            "the signer's issuer written otherwise": (
                self.program("signer-issuer", self.with_signer(lambda signers: signers[0].__setitem__(
                    "sid", cms.SignerIdentifier("issuer_and_serial_number", {
                        "issuer": x509.Name.build({"common_name": "GLYPHNUM  test  ca"}),
                        "serial_number": signers[0]["sid"].chosen["serial_number"].native})))),
                "names its signer's issuer otherwise than the signer's certificate writes it"),
        }
        self.assert_accepted_without_lists(self.judge(SIGNED_EXE), PUBLISHER_SUBJECT)
        for name, (exe, message) in cases.items():
            with self.subTest(signature=name):
                result = self.judge(exe)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"verify-release: the signature of Glyphnum.exe {message}", result.stderr)

    def test_refuses_the_keys_algorithms_and_uses_that_windows_refuses(self):
        def signed_with(name, digest="sha256", **chain):
            pkcs12, ca, _, _ = make_chain(os.path.join(self.scratch, name), **chain)
            return self.osslsigncode_sign(name, UNSIGNED_EXE, pkcs12=pkcs12, digest=digest), ca

        publisher = f"the certificate of {PUBLISHER_SUBJECT}"
        server_auth = "extendedKeyUsage=serverAuth\n"
        refused = {
            "an RSA-512 signer": (signed_with("rsa-512", key=("rsa:512",)),
                                  f"carries {publisher}, whose RSA key has 512 bits: Windows takes 2048 or more"),
            "an RSA-1024 signer": (signed_with("rsa-1024", key=("rsa:1024",)),
                                   f"carries {publisher}, whose RSA key has 1024 bits: Windows takes 2048 or more"),
            "a signer's certificate issued with MD5": (signed_with("md5-issued", issued_with="md5"),
                                                       f"uses MD5 in {publisher}, which Windows no longer trusts"),
            "a signer's certificate issued with SHA-1": (
                signed_with("sha1-issued", issued_with="sha1"),
                f"uses SHA-1 in {publisher}, which Windows no longer trusts below a root"),
            "an intermediate for servers alone": (
                signed_with("server-intermediate", intermediate=server_auth),
                f"is made under the certificate of {INTERMEDIATE}, an authority whose extended key usage does not allow "
                "code signing"),
            "a signer's key for encipherment alone": (
                signed_with("encipherment", extensions=CODE_SIGNING.replace("digitalSignature", "keyEncipherment")),
                f"is made with {publisher}, whose key usage does not allow digital signatures"),
            "a signer's certificate with no extended key usage": (
                signed_with("no-extended-usage", extensions=CODE_SIGNING.replace("extendedKeyUsage=codeSigning\n", "")),
                f"is made with {publisher}, which is not for code signing: its extended key usage must name it"),
            "a signer's certificate for servers": (
                signed_with("server-leaf", extensions=CODE_SIGNING.replace("codeSigning", "serverAuth")),
                f"is made with {publisher}, which is not for code signing: its extended key usage must name it"),
            "an MD5 file digest": (signed_with("md5-digest", digest="md5"), "uses MD5 in the file's digest"),
            "a SHA-1 file digest": (signed_with("sha1-digest", digest="sha1"),
                                    "digests the file with SHA-1, where Windows takes SHA-256 or stronger"),
        }
        accepted = {
            "the release's own": (SIGNED_EXE, SIGNED_RELEASE_CA),
            "an ECDSA P-256 signer": signed_with("ecdsa", key=("ec", "-pkeyopt", "ec_paramgen_curve:P-256")),
            "a chain through an intermediate for code signing": signed_with(
                "code-signing-intermediate", intermediate="extendedKeyUsage=codeSigning\n"),
        }
        for name, (exe, ca) in accepted.items():
            with self.subTest(accepted=name):
                below_root = [PUBLISHER_SUBJECT] + ([INTERMEDIATE] if "intermediate" in name else [])
                self.assert_accepted_without_lists(self.judge(exe, ca), *below_root)
        for name, ((exe, ca), message) in refused.items():
            with self.subTest(refused=name):
                result = self.judge(exe, ca)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"verify-release: the signature of Glyphnum.exe {message}", result.stderr)

    def test_refuses_data_that_nothing_signs_one_level_further_in(self):
        def genuine():
            return cms.ContentInfo.load(self.genuine)

        # The authority's certificate in the signature swapped for a self-signed one of its name,
        # another key and 60 KB of its own; the chain is followed by name, and the real authority
        # is the one that CA-FILE holds.
        info = genuine()
        fake = self_signed_namesake(self.scratch, "/CN=Glyphnum Test CA", 60 * 1024)
        info["content"]["certificates"] = cms.CertificateSet([
            cms.CertificateChoices("certificate", fake if choice.chosen.self_signed != "no" else choice.chosen)
            for choice in info["content"]["certificates"]])
        swapped_authority = info.dump()

        info = genuine()
        padded = encoded(0x30, core.ObjectIdentifier("2.16.840.1.101.3.4.2.1").dump() + core.OctetString(bytes(6 * 1024)).dump())
        info["content"]["digest_algorithms"] = cms.DigestAlgorithms.load(
            encoded(0x31, info["content"]["digest_algorithms"][0].dump() + padded))
        second_digest = info.dump()

        info = genuine()
        info["content"]["signer_infos"][0]["signature_algorithm"] = algos.SignedDigestAlgorithm.load(
            encoded(0x30, core.ObjectIdentifier("1.2.840.113549.1.1.1").dump() + core.OctetString(bytes(6 * 1024)).dump()))
        padded_parameters = info.dump()

        # A time-stamped signature of the other key, whose time stamp's own signature is then given
        # more than its signer's.
        keys = os.path.join(self.scratch, "stamps")
        os.mkdir(keys)
        url, stamps, stop = make_time_stamp_server(keys)
        self.addCleanup(stop)
        trusted = os.path.join(keys, "trusted.pem")
        with open(trusted, "wb") as out:
            out.write(read(self.other.ca) + read(stamps))
        stamped = PortableExecutable(read(self.osslsigncode_sign("stamped-other", UNSIGNED_EXE, "-ts", url))).signature()

        def with_token(change):
            info = cms.ContentInfo.load(stamped)
            signer = info["content"]["signer_infos"][0]
            token = cms.ContentInfo.load(cms.SetOfAny.load(signer["unsigned_attrs"][0]["values"].dump())[0].dump())
            change(token["content"])
            signer["unsigned_attrs"] = cms.CMSAttributes.load(encoded(0x31, encoded(
                0x30, core.ObjectIdentifier(RFC3161_TIME_STAMP).dump() + encoded(0x31, token.dump()))))
            return info.dump()

        def unsigned_attribute(token):
            token["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes.load(encoded(0x31, encoded(
                0x30, core.ObjectIdentifier("1.3.6.1.4.1.57264.1").dump() + encoded(0x31, core.OctetString(bytes(6 * 1024)).dump()))))

        def extra_certificate(token):
            token["certificates"] = cms.CertificateSet(list(token["certificates"]) + [cms.CertificateChoices(
                "certificate", self_signed_namesake(self.scratch, "/CN=Glyphnum Padding", 60 * 1024))])

        # The time stamp of another signature of the same key, of the same program but for its
        # description: a token for another signature value.
        again = PortableExecutable(read(self.osslsigncode_sign("stamped-other-again", UNSIGNED_EXE, "-ts", url, "-n",
                                                               "Another description"))).signature()

        def moved_stamp():
            info = cms.ContentInfo.load(stamped)
            info["content"]["signer_infos"][0]["unsigned_attrs"] = cms.CMSAttributes.load(
                encoded(0x31, cms.ContentInfo.load(again)["content"]["signer_infos"][0]["unsigned_attrs"].contents))
            return info.dump()

        def signer_version(token):
            token["signer_infos"][0]["version"] = int.from_bytes(b"\x7f" * 2048, "big")

        cases = {
            "the time stamp of another signature": (moved_stamp(), trusted,
                                                    "holds a time stamp that does not verify for it"),
            "a time stamp's signer of version 2 KB": (with_token(signer_version), trusted,
                                                      "gives in its time stamp its signer the version 0282080"),
            "the authority swapped for a namesake": (swapped_authority, SIGNED_RELEASE_CA,
                                                     "carries a certificate of /CN=Glyphnum Test CA that is not the trusted "
                                                     "certificate of that name"),
            "a second digest algorithm of 6 KB": (second_digest, SIGNED_RELEASE_CA,
                                                  "names digest algorithms that are not its signer's alone"),
            "6 KB of parameters for RSA": (padded_parameters, SIGNED_RELEASE_CA,
                                           "gives RSA in its signer's signature parameters of 61"),
            "6 KB unsigned in the time stamp": (with_token(unsigned_attribute), trusted,
                                                "holds in its time stamp an unauthenticated attribute, which nothing signed"),
            "a 60 KB certificate in the time stamp": (with_token(extra_certificate), trusted,
                                                      "carries in its time stamp a certificate that is not of its signer's "
                                                      "chain: /CN=Glyphnum Padding"),
        }
        self.assertEqual(self.judge(self.program("stamped-as-made", stamped), trusted).returncode, 0)
        for name, (der, ca, message) in cases.items():
            with self.subTest(signature=name):
                result = self.judge(self.program(name.replace(" ", "-"), der), ca)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"verify-release: the signature of Glyphnum.exe {message}", result.stderr)

    def test_refuses_a_revoked_certificate_whatever_the_signer_wrote(self):
        files = {}
        address, stop = serve(files)
        self.addCleanup(stop)
        chain = make_chain(os.path.join(self.scratch, "revoked"),
                           extensions=CODE_SIGNING + f"crlDistributionPoints=URI:{address}/rules.crl\n")
        pkcs12, ca, ca_key, folder = chain
        # An impostor's list: the authority's name, another key, the publisher's serial listed, as
        # anyone on the list's plain-HTTP path could serve it.
        impostor = os.path.join(self.scratch, "impostor")
        os.mkdir(impostor)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.path.join(impostor, "ca-key.pem"),
                "-out", os.path.join(impostor, "ca.pem"), "-days", "30", "-subj", RULES_CA)
        forged = revocation_list(impostor, os.path.join(impostor, "ca.pem"), os.path.join(impostor, "ca-key.pem"), True)
        # osslsigncode's own words when a list cannot be fetched, as the signed description.
        misleading = ("-n", "Glyphnum - Failed to get CRL from mirror")
        revoked = f"is made with a revoked certificate: {PUBLISHER_SUBJECT}'s is on the revocation list at {address}/rules.crl"
        cases = [
            ("revoked", True, misleading, 1, "", revoked),
            ("revoked, plainly described", True, (), 1, "", revoked),
            ("not revoked", False, misleading, 0, f"signer: {PUBLISHER_SUBJECT}\n", ""),
            ("no list to be had", None, (), 0, f"signer: {PUBLISHER_SUBJECT}\nrevocation: its revocation lists were not "
                                              f"checked: {address}/rules.crl answered 404\n", ""),
            ("an impostor's list naming it", forged, (), 0, f"signer: {PUBLISHER_SUBJECT}\nrevocation: its revocation lists "
                                                            f"were not checked: the list at {address}/rules.crl does not "
                                                            "verify against its issuer, or does not cover the certificate\n",
             ""),
        ]
        for name, listed, description, status, said, message in cases:
            with self.subTest(case=name):
                files.clear()
                if isinstance(listed, bytes):
                    files["/rules.crl"] = listed
                elif listed is not None:
                    files["/rules.crl"] = revocation_list(folder, ca, ca_key, listed)
                exe = self.osslsigncode_sign(f"revocation-{name}".replace(" ", "-").replace(",", ""), UNSIGNED_EXE,
                                             *description, pkcs12=pkcs12)
                result = self.judge(exe, ca)
                self.assertEqual((result.returncode, result.stdout), (status, said), result.stderr)
                self.assertIn(message, result.stderr)

        # An ldap address first in the one distribution point, as Active Directory Certificate
        # Services writes them: the http one after it decides.
        pkcs12, ca, ca_key, folder = make_chain(os.path.join(self.scratch, "ldap-first"), extensions=CODE_SIGNING +
                                                "crlDistributionPoints=ldap_first\n[ldap_first]\n"
                                                f"fullname=URI:ldap://127.0.0.1/cn=rules,URI:{address}/ldap-first.crl\n")
        files["/ldap-first.crl"] = revocation_list(folder, ca, ca_key, True)
        result = self.judge(self.osslsigncode_sign("revocation-ldap-first", UNSIGNED_EXE, pkcs12=pkcs12), ca)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"is made with a revoked certificate: {PUBLISHER_SUBJECT}'s is on the revocation list at "
                      f"{address}/ldap-first.crl", result.stderr)

        # verify-release, whatever osslsigncode's version: the misleading description changes nothing.
        pkcs12, ca, ca_key, folder = chain
        files["/rules.crl"] = revocation_list(folder, ca, ca_key, True)
        exe = self.osslsigncode_sign("revoked-release", UNSIGNED_EXE, *misleading, pkcs12=pkcs12)
        result = script("verify-release", self.release_of(exe, "revoked-release"), ca, check=False)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"verify-release: the signature of Glyphnum.exe {revoked}", result.stderr)
        self.assertNotIn(COMMIT_LINE, result.stdout)

    def test_revocation_is_decided_by_a_list_in_force_that_covers_the_certificate(self):
        files = {}
        address, stop = serve(files)
        self.addCleanup(stop)
        first, second, delta = f"{address}/first.crl", f"{address}/second.crl", f"{address}/delta.crl"
        # Two distribution points, one address each.
        pkcs12, ca, ca_key, _ = make_chain(os.path.join(self.scratch, "two-points"), extensions=CODE_SIGNING +
                                           f"crlDistributionPoints=URI:{first},URI:{second}\n")
        exe = self.osslsigncode_sign("two-points", UNSIGNED_EXE, pkcs12=pkcs12)
        # Another key, and an authority of another name that holds it.
        other_key, other_ca = os.path.join(self.scratch, "other-key.pem"), os.path.join(self.scratch, "other-ca.pem")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", other_key)
        openssl("req", "-x509", "-key", other_key, "-subj", "/CN=Another Authority", "-days", "30", "-out", other_ca)

        def listed(*serials, **given):
            return signed_list(ca, ca_key, serials, **given)
        accepted = f"signer: {PUBLISHER_SUBJECT}\n"

        def not_checked(*why):
            return f"{accepted}revocation: its revocation lists were not checked: {'; '.join(why)}\n"
        revoked = f"is made with a revoked certificate: {PUBLISHER_SUBJECT}'s is on the revocation list at "
        cases = [
            # (case, {path: list}, what the check prints, or the reason it refuses)
            ("a current list that does not name it", {"/first.crl": listed()}, accepted),
            ("a current list that names it", {"/first.crl": listed(1)}, revoked + first),
            ("a delta list that names it", {"/first.crl": listed(freshest=delta),
                                            "/delta.crl": listed(1, number=2, delta_of=1)},
             f"{revoked}{first} (with its delta list at {delta})"),
            ("a delta list that does not", {"/first.crl": listed(freshest=delta), "/delta.crl": listed(number=2, delta_of=1)},
             accepted),
            ("a delta list that cannot be had", {"/first.crl": listed(freshest=delta)},
             not_checked(f"{delta} answered 404", f"{second} answered 404")),
            ("bytes that are no list, a good list behind them", {"/first.crl": b"\x30\x00", "/second.crl": listed(1)},
             revoked + second),
            ("bytes that are no list alone", {"/first.crl": b"\x30\x00"},
             not_checked(f"{first} gave no revocation list", f"{second} answered 404")),
            ("an old list that names it, replayed, a current one behind it",
             {"/first.crl": listed(1, days=(-60, -30)), "/second.crl": listed()}, accepted),
            ("an old list alone", {"/first.crl": listed(days=(-60, -30))},
             not_checked(f"the list at {first} is out of date", f"{second} answered 404")),
            ("a list dated later than now", {"/first.crl": listed(1, days=(1, 30))},
             not_checked(f"the list at {first} is not in force yet: it is dated later than this machine's clock",
                         f"{second} answered 404")),
            ("one point with no list, the other deciding", {"/second.crl": listed()}, accepted),
            ("a list of another point's scope that names it", {"/first.crl": listed(1, scope=f"{address}/other.crl")},
             not_checked(f"the list at {first} does not verify against its issuer, or does not cover the certificate",
                         f"{second} answered 404")),
            ("a list of its own point's scope that names it", {"/first.crl": listed(1, scope=first)}, revoked + first),
            # A delta list counts only with the base it was made for: an older base still in force,
            # served beside today's delta, decides nothing, nor does a delta of another issuer or key.
            ("an older base beside a later base's delta", {"/first.crl": listed(freshest=delta),
                                                           "/delta.crl": listed(number=3, delta_of=2)},
             not_checked(f"the delta list at {delta} is of base list 2 on, and the base list has number 1, so it was not made"
                         f" for the list at {first}", f"{second} answered 404")),
            ("a delta list of another issuer", {"/first.crl": listed(freshest=delta),
                                                "/delta.crl": signed_list(other_ca, other_key, [1], number=2, delta_of=1)},
             not_checked(f"the delta list at {delta} is another issuer's, so it was not made for the list at {first}",
                         f"{second} answered 404")),
            ("a delta list of another key", {"/first.crl": listed(freshest=delta),
                                             "/delta.crl": signed_list(ca, other_key, [1], number=2, delta_of=1)},
             not_checked(f"the delta list at {delta} is signed with another key, so it was not made for the list at {first}",
                         f"{second} answered 404")),
            ("a delta list out of date", {"/first.crl": listed(freshest=delta),
                                          "/delta.crl": listed(1, number=2, delta_of=1, days=(-60, -30))},
             not_checked(f"the delta list at {delta} is out of date", f"{second} answered 404")),
            ("a delta list not in force yet", {"/first.crl": listed(freshest=delta),
                                               "/delta.crl": listed(1, number=2, delta_of=1, days=(1, 30))},
             not_checked(f"the delta list at {delta} is not in force yet: it is dated later than this machine's clock",
                         f"{second} answered 404")),
            ("an answer that is not HTTP, a good list behind it", {"/first.crl": NOT_HTTP, "/second.crl": listed(1)},
             revoked + second),
        ]
        # The certificate's own Freshest CRL is read, though its base list names another.
        own_pkcs12, own_ca, own_key, _ = make_chain(os.path.join(self.scratch, "own-freshest"), extensions=CODE_SIGNING +
                                                    f"crlDistributionPoints=URI:{first}\nfreshestCRL=URI:{delta}\n")
        own_freshest = self.osslsigncode_sign("own-freshest", UNSIGNED_EXE, pkcs12=own_pkcs12)
        cases.append(("the certificate's own delta list, its base naming another",
                      {"/first.crl": signed_list(own_ca, own_key, freshest=f"{address}/gone.crl"),
                       "/delta.crl": signed_list(own_ca, own_key, [1], number=2, delta_of=1)},
                      f"{revoked}{first} (with its delta list at {delta})", (own_freshest, own_ca)))
        for name, served, said, *signed in cases:
            with self.subTest(case=name):
                files.clear()
                files.update(served)
                result = self.judge(*(signed[0] if signed else (exe, ca)))
                if said.startswith("signer: "):
                    self.assertEqual((result.returncode, result.stdout), (0, said), result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(said, result.stderr)

    def test_one_deadline_for_every_address(self):
        port, close = silent_server()
        self.addCleanup(close)
        urls = [f"http://127.0.0.1:{port}/{n}.crl" for n in range(3)]
        pkcs12, ca, _, _ = make_chain(os.path.join(self.scratch, "three-slow"), extensions=CODE_SIGNING +
                                      f"crlDistributionPoints={','.join('URI:' + url for url in urls)}\n")
        exe = self.osslsigncode_sign("three-slow", UNSIGNED_EXE, pkcs12=pkcs12)
        # That the later addresses were not tried is the one deadline, measured by the command's
        # own clock: a limit of each address's would try them, and say each did not answer.
        result = self.judge(exe, ca)
        up = "was not tried: the revocation check's 3 s were up"
        self.assertEqual((result.returncode, result.stdout),
                         (0, f"signer: {PUBLISHER_SUBJECT}\nrevocation: its revocation lists were not checked: {urls[0]} did "
                             f"not answer within 3 s; {urls[1]} {up}; {urls[2]} {up}\n"), result.stderr)

    def test_one_deadline_for_the_signers_chain_and_the_time_stamps(self):
        # The signer's list never answers: the time stamp's chain, checked after it, has no time of
        # its own left, and its list, which would answer at once, is not tried.
        port, close = silent_server()
        self.addCleanup(close)
        files = {}
        address, stop = serve(files)
        self.addCleanup(stop)
        slow = f"http://127.0.0.1:{port}/signer.crl"
        pkcs12, ca, ca_key, folder = make_chain(os.path.join(self.scratch, "one-deadline"), extensions=CODE_SIGNING +
                                                f"crlDistributionPoints=URI:{slow}\n")
        url, _, stop_stamps = make_time_stamp_server(folder, issuer=(ca, ca_key, f"crlDistributionPoints=URI:{address}/tsa.crl\n"))
        self.addCleanup(stop_stamps)
        files["/tsa.crl"] = signed_list(ca, ca_key)
        result = self.judge(self.osslsigncode_sign("one-deadline", UNSIGNED_EXE, "-ts", url, pkcs12=pkcs12), ca)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"revocation: its revocation lists were not checked: {slow} did not answer within 3 s; for the time"
                      f" stamp, {address}/tsa.crl was not tried: the revocation check's 3 s were up\n", result.stdout)

    def test_the_time_stamps_chain_is_checked_for_revocation(self):
        files = {}
        address, stop = serve(files)
        self.addCleanup(stop)
        pkcs12, ca, ca_key, folder = make_chain(os.path.join(self.scratch, "stamp-chain"))
        url, _, stop_stamps = make_time_stamp_server(folder, issuer=(ca, ca_key, f"crlDistributionPoints=URI:{address}/tsa.crl\n"))
        self.addCleanup(stop_stamps)
        exe = self.osslsigncode_sign("stamp-chain", UNSIGNED_EXE, "-ts", url, pkcs12=pkcs12)
        unlisted = f"revocation: its revocation lists were not checked: {PUBLISHER_SUBJECT} names no revocation list"
        cases = [
            ("its list does not name it", signed_list(ca, ca_key), 0, unlisted + "\n"),
            ("its list names it", signed_list(ca, ca_key, [3]), 1, "is time-stamped with a revoked certificate: "
                                                                   f"/CN=Glyphnum Test Time Stamps's is on the revocation list at {address}/tsa.crl"),
            ("no list to be had", None, 0, f"{unlisted}; for the time stamp, {address}/tsa.crl answered 404\n"),
        ]
        for name, served, status, said in cases:
            with self.subTest(case=name):
                files.clear()
                if served is not None:
                    files["/tsa.crl"] = served
                result = self.judge(exe, ca)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if status:
                    self.assertIn(said, result.stderr)
                else:
                    self.assertRegex(result.stdout, rf"^signer: {PUBLISHER_SUBJECT}\ntime-stamp: [^\n]*\n{re.escape(said)}$")

    def release_of(self, exe, name):
        """A release ZIP of the commit around this program, as scripts/package packs one."""
        folder = os.path.join(self.scratch, name)
        os.mkdir(folder)
        package = os.path.join(folder, f"{NAME}.zip")
        commit_time = run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], check=True, capture_output=True,
                          text=True).stdout.strip()
        source = in_release(SIGNED_RELEASE, "source")
        write_zip(package, int(commit_time), NAME, {PROGRAM: read(exe), **{file: read(os.path.join(source, file)) for file in COMMITTED}})
        return package

    def test_a_list_that_trickles_in_is_given_up_at_the_limit(self):
        # A server that answers at once, then sends its list a byte a second: a socket's timeout,
        # renewed at every byte, would wait for all of it.
        class Trickle(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                try:
                    for _ in range(600):
                        self.wfile.write(b"\x30")
                        self.wfile.flush()
                        time.sleep(1)
                except OSError:
                    pass  # the client gave up

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        address = f"http://127.0.0.1:{server.server_port}/slow.crl"
        pkcs12, ca, _, _ = make_chain(os.path.join(self.scratch, "trickle"),
                                      extensions=CODE_SIGNING + f"crlDistributionPoints=URI:{address}\n")
        exe = self.osslsigncode_sign("revocation-trickle", UNSIGNED_EXE, pkcs12=pkcs12)
        # A timeout renewed at every byte would never be reached: the list would end after 600 s,
        # short, as no list, or the suite's deadline would stop the check, failing the test.
        result = self.judge(exe, ca)
        self.assertEqual((result.returncode, result.stdout), (0, f"signer: {PUBLISHER_SUBJECT}\nrevocation: its revocation "
                                                                 f"lists were not checked: {address} did not answer within 3 s\n"),
                         result.stderr)

    def test_verify_release_takes_osslsigncodes_verdict_on_the_signature_value(self):
        # One byte of the signer's signature value changed: only a check of the value itself finds it.
        info = cms.ContentInfo.load(self.genuine)
        signer = info["content"]["signer_infos"][0]
        value = bytearray(signer["signature"].native)
        value[len(value) // 2] ^= 1
        signer["signature"] = bytes(value)
        package = self.release_of(self.program("flipped-value", info.dump()), "flipped-value-release")
        result = script("verify-release", package, SIGNED_RELEASE_CA, check=False)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"verify-release: the signature of Glyphnum.exe does not verify against {SIGNED_RELEASE_CA}",
                      result.stderr)
        self.assertNotIn(COMMIT_LINE, result.stdout)

    def test_verify_release_refuses_a_forged_primary_signature(self):
        package = self.release_of(self.forged_with_genuine_nested(), "forged-release")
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
                                        rf"revocation: its revocation lists were not checked: {address} did not answer "
                                        r"within 3 s\n$")
        # Without the time-stamp server's certificate, the time stamp does not verify.
        self.assertIn("holds in its time stamp a chain that ends in /CN=Glyphnum Test Time Stamps, which is none of",
                      self.judge(exe, key.ca).stderr)

        result = script("verify-release", os.path.join(out, f"{NAME}.zip"), trusted, env={"GLYPHNUM_REVOCATION_SECONDS": "3"},
                        check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        first = result.stdout.splitlines()[0]
        self.assertTrue(first.startswith(f"Glyphnum.exe is signed by {PUBLISHER_SUBJECT}, time-stamped "), first)
        self.assertTrue(first.endswith(f"; its revocation lists were not checked: {address} did not answer within 3 s"), first)


if __name__ == "__main__":
    unittest.main()
