"""Judges a release program's Authenticode signature as Windows does, for scripts/verify-release:
Windows trusts a file by its primary signature alone, while osslsigncode accepts it when any of its
signatures verifies, and nothing checks what else a signature carries. So the signature must hold
the primary signer's own and nothing more:

    /usr/bin/python3 scripts/release signature EXE [CA-FILE]

- it has exactly one signer, and no nested signature;
- its certificates are the signer's and those of the signer's own chain, each once;
- it has no unauthenticated attribute but one RFC 3161 time stamp, whose token must verify
  (openssl ts) against CA-FILE, or else the system's authorities, for the signer's signature;
- its PKCS#7 is DER, exactly: parsed and encoded again, it gives the same bytes, every length in
  its shortest form.

Prints what it found, a line each, everything escaped: "signer: " and the signer's subject, as
OpenSSL writes a name; "time-stamp: " and its time, when there is one; and "revocation-list: " and
each address from which the signer's chain says its revocation lists come. Exits 1, saying what it
found, when the signature holds anything else. Reads the PKCS#7 with asn1crypto (Debian's
python3-asn1crypto, a module of Debian's own Python: hence the interpreter by its path).
"""

import os
import subprocess
import sys
import tempfile

from asn1crypto import cms, parser, pem, tsp

from release import report
from release.pe import PortableExecutable
from release.report import shown

NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"


def fail(message):
    report.fail("verify-release", f"the signature of Glyphnum.exe {message}")


def name_of(certificate):
    """The certificate's subject as OpenSSL's one-line form writes it, /CN=... (as osslsigncode
    shows signers)."""
    shown_name = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "compat"],
                                input=pem.armor("CERTIFICATE", certificate.dump()), capture_output=True)
    text = shown_name.stdout.decode("utf-8", "backslashreplace").strip()
    return shown(text.removeprefix("subject=").strip() if shown_name.returncode == 0 else certificate.subject.human_friendly)


def load(der):
    try:
        info = cms.ContentInfo.load(der, strict=True)
        if info["content_type"].native != "signed_data":
            fail(f"is not signed data but {shown(str(info['content_type'].native))}")
        signed = info["content"]
        # The parts judged here, parsed now, so that a malformed one is found here. The signed
        # content (SpcIndirectDataContent) is the signature's own business: a byte of it changed
        # breaks the signature.
        signed["certificates"].native
        for signer in signed["signer_infos"]:
            signer["sid"].native, signer["signature"].native
            [attribute["type"].dotted for attribute in signer["unsigned_attrs"] or []]
    except (ValueError, TypeError, KeyError) as error:
        fail(f"cannot be read as PKCS#7: {shown(str(error))}")
    return info


def encoded_again(data):
    """One value as DER writes it, every header of it by asn1crypto's own encoder (the shortest
    length form, definite lengths), a constructed value child by child. (asn1crypto's dump(force=True)
    does the same, but in a time that grows steeply with the depth of a time-stamped signature.)"""
    kind, method, tag, _, content, _ = parser.parse(data, strict=True)
    if method == 1:  # constructed
        children, at = [], 0
        while at < len(content):
            size = parser.peek(content[at:])
            children.append(encoded_again(content[at : at + size]))
            at += size
        content = b"".join(children)
    return parser.emit(kind, method, tag, content)


def check_der(der):
    """Last, once every part is known to be readable: DER has one encoding of each value."""
    try:
        again = encoded_again(der)
    except ValueError as error:
        fail(f"cannot be encoded again: {shown(str(error))}")
    if again != der:
        fail("is not in DER: encoded again it gives other bytes (a length written otherwise)")


def chain(signer_certificate, certificates):
    """The signer's certificate and its issuers among the certificates, in order."""
    path, current = [signer_certificate], signer_certificate
    while current.issuer != current.subject:
        issuers = [c for c in certificates if c.subject == current.issuer and c not in path]
        if not issuers:
            break
        current = issuers[0]
        path.append(current)
    return path


def check_certificates(signed, signer):
    choices = signed["certificates"] if isinstance(signed["certificates"], cms.CertificateSet) else []
    others = [choice.name for choice in choices if choice.name != "certificate"]
    if others:
        fail(f"carries a certificate of another kind ({shown(others[0])})")
    certificates = [choice.chosen for choice in choices]
    sid = signer["sid"]
    if sid.name != "issuer_and_serial_number":
        fail("names its signer by key identifier, not by issuer and serial number")
    wanted = sid.chosen
    own = [c for c in certificates if c.issuer == wanted["issuer"] and c.serial_number == wanted["serial_number"].native]
    if len(own) != 1:
        fail(f"carries {len(own)} certificates of its signer, where it must carry one")
    path = chain(own[0], certificates)
    for certificate in certificates:
        if certificate not in path:
            fail(f"carries a certificate that is not of its signer's chain: {name_of(certificate)}")
    if len(certificates) != len(path):
        fail("carries a certificate of its signer's chain more than once")
    return own[0], path


def check_time_stamp(signer, ca):
    attributes = signer["unsigned_attrs"]
    if not isinstance(attributes, cms.CMSAttributes):
        return None
    stamps = []
    for attribute in attributes:
        kind = attribute["type"].dotted
        # Each value as it is written, to be read here, whatever its type says it should be.
        values = cms.SetOfAny.load(attribute["values"].dump())
        if kind == NESTED_SIGNATURE:
            fail("holds a nested signature: Windows judges a file by its primary signature alone")
        if kind == RFC3161_TIME_STAMP:
            stamps += list(values)
            continue
        if kind == COUNTER_SIGNATURE:
            fail("holds an Authenticode counter-signature of the old kind, which is not checked here: time-stamp"
                 " it with RFC 3161 (osslsigncode -ts)")
        size = sum(len(value.dump()) for value in values)
        fail(f"holds an unauthenticated attribute {shown(kind)} of {size} bytes, which nothing signed")
    if len(stamps) != 1:
        fail(f"holds {len(stamps)} time stamps, where it may hold one")
    token = stamps[0]
    try:
        content = cms.ContentInfo.load(token.dump(), strict=True)
        if content["content_type"].native != "signed_data":
            raise ValueError(f"it is {content['content_type'].native}, not signed data")
        info = tsp.TSTInfo.load(content["content"]["encap_content_info"]["content"].parsed.dump())
        time = info["gen_time"].native
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        fail(f"holds a time stamp that cannot be read: {shown(str(error))}")
    with tempfile.TemporaryDirectory() as scratch:
        token_path, data_path = os.path.join(scratch, "token.der"), os.path.join(scratch, "signature")
        with open(token_path, "wb") as out:
            out.write(content.dump())
        with open(data_path, "wb") as out:
            out.write(signer["signature"].native)
        trusted = ["-CAfile", ca] if ca else ["-CApath", "/etc/ssl/certs"]
        checked = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", token_path, "-data", data_path, *trusted],
                                 capture_output=True, stdin=subprocess.DEVNULL)
    if checked.returncode != 0:
        why = checked.stderr.decode("utf-8", "backslashreplace").strip().splitlines()
        fail(f"holds a time stamp that does not verify for it: {shown(why[-1] if why else 'openssl ts failed')}")
    return time


def main(args):
    if not 1 <= len(args) <= 2:
        sys.exit("usage: /usr/bin/python3 scripts/release signature EXE [CA-FILE]")
    exe, ca = args[0], args[1] if len(args) > 1 else None
    with open(exe, "rb") as file:
        der = PortableExecutable(file.read()).signature()
    info = load(der)
    signed = info["content"]
    if len(signed["signer_infos"]) != 1:
        fail(f"has {len(signed['signer_infos'])} signers, where Windows takes one")
    signer = signed["signer_infos"][0]
    certificate, path = check_certificates(signed, signer)
    time = check_time_stamp(signer, ca)
    check_der(der)
    print(f"signer: {name_of(certificate)}")
    if time is not None:
        print(f"time-stamp: {time.strftime('%Y-%m-%d %H:%M:%S UTC')}")
    for issued in path:
        for point in issued.crl_distribution_points:
            if point.url:
                print(f"revocation-list: {shown(point.url)}")

