"""Judges a release program's Authenticode signature as Windows does, for scripts/verify-release:
Windows trusts a file by its primary signature alone, so every byte of the signature must be
accounted for, and hold the primary signer's own and nothing more. The rules, revocation among
them, are docs/releasing.md's ("Checking a release"), which says each to its reader; the tests
hold this to them (release.signature-rules).

    /usr/bin/python3 scripts/release trust EXE [CA-FILE]

Prints what it found, a line each, everything escaped: "signer: " and the signer's subject, as
OpenSSL writes a name; "time-stamp: " and its time, when there is one; and "revocation: " and what
could not be checked, when no list decided. Exits 1, saying what it found, when the
signature holds anything else or a certificate is revoked. CA-FILE names the trusted authorities,
or else the system's are. Reads the PKCS#7 with asn1crypto (Debian's python3-asn1crypto, a module
of Debian's own Python: hence the interpreter by its path).
"""

# Not osslsigncode verify alone: with -index 0 (2.9) it judges the primary signature, but of the
# rules table (release.signature-rules) it accepts 24 programs that Windows refuses (MD5 and SHA-1,
# 512- and 1024-bit RSA, a signer without codeSigning, a nested signature, a namesake authority, what
# is not DER) and refuses 18 that Windows takes, each one whose revocation list it could not fetch.
# So asn1crypto reads the signature and openssl verifies each part; osslsigncode checks it after.

import datetime
import http.client
import os
import re
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from asn1crypto import algos, cms, crl, parser, pem, tsp, x509

from release import messages
from release.layout import PROGRAM
from release.messages import shown
from release.pe import PortableExecutable

# The revocation check's one deadline, unless GLYPHNUM_REVOCATION_SECONDS names another.
REVOCATION_SECONDS = 30
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
RFC3161_TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTER_SIGNATURE = "1.2.840.113549.1.9.6"
SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
CODE_SIGNING, TIME_STAMPING = "code_signing", "time_stamping"

NULL, NONE = b"\x05\x00", b""
SIGNER_VERSION_1 = b"\x02\x01\x01"  # INTEGER 1, in DER
# Every algorithm that a signature may name, by OID: its name, and the parameters it takes, as their
# encodings. RFC 5754 and RFC 4055: a digest's parameters are absent or NULL, an RSA
# algorithm's NULL (absent accepted, as Windows does); RFC 5758: an ECDSA signature's are absent.
# MD5 and SHA-1 are known so that a refusal can name them.
ALGORITHMS = {
    "1.2.840.113549.2.5": ("MD5", {NONE, NULL}),
    "1.3.14.3.2.26": ("SHA-1", {NONE, NULL}),
    "2.16.840.1.101.3.4.2.1": ("SHA-256", {NONE, NULL}),
    "2.16.840.1.101.3.4.2.2": ("SHA-384", {NONE, NULL}),
    "2.16.840.1.101.3.4.2.3": ("SHA-512", {NONE, NULL}),
    "1.2.840.113549.1.1.1": ("RSA", {NULL, NONE}),
    "1.2.840.113549.1.1.4": ("MD5 with RSA", {NULL, NONE}),
    "1.2.840.113549.1.1.5": ("SHA-1 with RSA", {NULL, NONE}),
    "1.2.840.113549.1.1.11": ("SHA-256 with RSA", {NULL, NONE}),
    "1.2.840.113549.1.1.12": ("SHA-384 with RSA", {NULL, NONE}),
    "1.2.840.113549.1.1.13": ("SHA-512 with RSA", {NULL, NONE}),
    "1.2.840.10045.4.1": ("SHA-1 with ECDSA", {NONE}),
    "1.2.840.10045.4.3.2": ("SHA-256 with ECDSA", {NONE}),
    "1.2.840.10045.4.3.3": ("SHA-384 with ECDSA", {NONE}),
    "1.2.840.10045.4.3.4": ("SHA-512 with ECDSA", {NONE}),
}
MD5 = {"MD5", "MD5 with RSA"}
SHA1 = {"SHA-1", "SHA-1 with RSA", "SHA-1 with ECDSA"}
# Windows blocks RSA keys under 1024 bits; public authorities issue no code-signing key under 3072.
RSA_BITS = 2048
CURVES = {"secp256r1", "secp384r1", "secp521r1"}
# The largest revocation list taken: public authorities' lists for code signing are a few hundred KB.
LIST_BYTES = 16 << 20


def fail(message):
    messages.fail(f"the signature of {PROGRAM} {message}")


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
        parse(info["content"])
    except (ValueError, TypeError, KeyError) as error:
        fail(f"cannot be read as PKCS#7: {shown(str(error))}")
    return info


def parse(signed):
    """The parts judged here, parsed now, so that a malformed one is found here. The signed content
    is the signature's own business: a byte of it changed breaks the signature."""
    signed["certificates"].native
    [algorithm.dump() for algorithm in signed["digest_algorithms"]]
    for signer in signed["signer_infos"]:
        signer["sid"].native, signer["signature"].native
        [attribute["type"].dotted for attribute in signer["unsigned_attrs"] or []]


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


def parameters_of(identifier):
    """An AlgorithmIdentifier's parameters as written, whatever type the algorithm gives them."""
    content = parser.parse(identifier.dump(), strict=True)[4]
    return content[parser.peek(content):]


def algorithm(identifier, where, below_root=True):
    """The name of the algorithm that identifier (an AlgorithmIdentifier) names, once it is one
    that Windows takes there, with its parameters as it defines them."""
    oid = identifier["algorithm"].dotted
    if oid not in ALGORITHMS:
        fail(f"names in {where} the algorithm {shown(oid)}, which is not one that is checked here")
    named, parameters = ALGORITHMS[oid]
    given = parameters_of(identifier)
    if given not in parameters:
        fail(f"gives {named} in {where} parameters of {len(given)} bytes, where it takes "
             f"{'none or NULL' if NULL in parameters else 'none'}")
    if named in MD5:
        fail(f"uses MD5 in {where}, which Windows no longer trusts")
    if named in SHA1 and below_root:
        fail(f"uses SHA-1 in {where}, which Windows no longer trusts below a root")
    return named


def check_key(certificate, whose):
    key = certificate.public_key
    kind = key.algorithm
    if kind == "rsa":
        if parameters_of(key["algorithm"]) not in {NULL, NONE}:
            fail(f"carries {whose}, whose RSA key has parameters that RSA does not take")
        if key.bit_size < RSA_BITS:
            fail(f"carries {whose}, whose RSA key has {key.bit_size} bits: Windows takes {RSA_BITS} or more")
    elif kind == "ec":
        if key.curve[0] != "named" or key.curve[1] not in CURVES:
            fail(f"carries {whose}, whose ECDSA key is on a curve that Windows does not take")
    else:
        fail(f"carries {whose}, whose key is of the kind {shown(str(kind))}, which is not one that is checked here")


def openssl_verify(certificate, issuer, lists=()):
    """openssl verify of certificate with issuer as the only authority there is, and, given
    issuer's revocation lists (a base list, and its delta list), those too (the times of the chain
    and of the lists are judged here, not by openssl: a time-stamped signature's chain is Windows'
    own business): (its status, what it said)."""
    with tempfile.TemporaryDirectory() as scratch:
        files = []
        for kind, value in ("CERTIFICATE", issuer), *(("X509 CRL", revocations) for revocations in lists), \
                ("CERTIFICATE", certificate):
            files.append(os.path.join(scratch, f"{len(files)}.pem"))
            with open(files[-1], "wb") as out:
                out.write(pem.armor(kind, value.dump()))
        listed = ["-crl_check", "-use_deltas"] + [part for file in files[1:-1] for part in ("-CRLfile", file)] if lists else []
        checked = subprocess.run(["openssl", "verify", "-no_check_time", "-partial_chain", "-no-CAfile", "-no-CApath",
                                  "-no-CAstore", "-trusted", files[0], *listed, files[-1]],
                                 capture_output=True, stdin=subprocess.DEVNULL)
    return checked.returncode, (checked.stdout + checked.stderr).decode("utf-8", "backslashreplace")


def issued_by(certificate, issuer):
    """Whether issuer's key signed certificate, and issuer may issue it: openssl's verdict."""
    return openssl_verify(certificate, issuer)[0] == 0


def purposes(certificate):
    value = certificate.extended_key_usage_value
    return None if value is None else set(value.native)


def self_signed(certificate):
    return certificate.self_signed != "no"


def is_among(certificate, certificates):
    return certificate.dump() in [other.dump() for other in certificates]


def whose_certificate(certificate, where):
    return f"the certificate of {name_of(certificate)}" + (f" {where.strip()}" if where else "")


def check_certificate(certificate, where):
    """Its algorithms and its key: no MD5, no SHA-1 below a root (a root's own signature is not
    checked by Windows), a key that Windows takes."""
    whose = whose_certificate(certificate, where)
    if certificate["signature_algorithm"].dump() != certificate["tbs_certificate"]["signature"].dump():
        fail(f"carries {whose}, which names two signature algorithms")
    algorithm(certificate["signature_algorithm"], whose, below_root=not self_signed(certificate))
    check_key(certificate, whose)


def check_chain(signed, signer, authorities, where, purpose):
    """The signer's certificate and its chain up to a trusted authority, each link proven by
    openssl, and nothing else carried: (the signer's certificate, [it, ..., the trusted one]).
    authorities: (the trusted certificates, what they are); where: "" for the signature, "in its
    time stamp " for the time stamp's."""
    trusted, named = authorities
    choices = signed["certificates"] if isinstance(signed["certificates"], cms.CertificateSet) else []
    others = [choice.name for choice in choices if choice.name != "certificate"]
    if others:
        fail(f"carries {where}a certificate of another kind ({shown(others[0])})")
    certificates = [choice.chosen for choice in choices]
    sid = signer["sid"]
    if sid.name != "issuer_and_serial_number":
        fail(f"names {where}its signer by key identifier, not by issuer and serial number")
    wanted = sid.chosen
    own = [c for c in certificates if c.issuer == wanted["issuer"] and c.serial_number == wanted["serial_number"].native]
    if len(own) != 1:
        fail(f"carries {where}{len(own)} certificates of its signer, where it must carry one")
    # RFC 5652 5.3: version 1 goes with issuerAndSerialNumber. Neither field is signed, and Windows
    # takes the issuer only as the certificate writes it (CRYPT_E_SIGNER_NOT_FOUND).
    if signer["version"].dump() != SIGNER_VERSION_1:
        fail(f"gives {where}its signer the version {shown(signer['version'].dump().hex()[:40])}, where a signer named by"
             " issuer and serial number has version 1 (020101)")
    if wanted["issuer"].dump() != own[0]["tbs_certificate"]["issuer"].dump():
        fail(f"names {where}its signer's issuer otherwise than the signer's certificate writes it")
    if len({certificate.dump() for certificate in certificates}) != len(certificates):
        fail(f"carries {where}a certificate more than once")
    # A carried authority stands for the trusted one of its name only as that very certificate.
    # Each is judged before any signature in it is checked, as openssl would refuse a weak one
    # with no word of why.
    for certificate in certificates:
        namesakes = [t for t in trusted if t.subject == certificate.subject]
        if namesakes and not is_among(certificate, namesakes):
            fail(f"carries {where}a certificate of {name_of(certificate)} that is not the trusted certificate of that name")
        check_certificate(certificate, where)
    path = [own[0]]
    while not is_among(path[-1], trusted):
        current = path[-1]
        carried = [c for c in certificates if c.subject == current.issuer and not is_among(c, path)]
        known = [t for t in trusted if t.subject == current.issuer]
        issuers = [c for c in carried + known if issued_by(current, c)]
        if not issuers:
            if self_signed(current):
                fail(f"holds {where}a chain that ends in {name_of(current)}, which is none of {named}")
            if carried:
                fail(f"carries {where}a certificate of {name_of(carried[0])} that did not issue the certificate of "
                     f"{name_of(current)}")
            fail(f"holds {where}a chain that leads to none of {named}: none of them issued the certificate of "
                 f"{name_of(current)}")
        path.append(issuers[0])
    for certificate in certificates:
        if not is_among(certificate, path):
            fail(f"carries {where}a certificate that is not of its signer's chain: {name_of(certificate)}")

    for depth, certificate in enumerate(path):
        whose = whose_certificate(certificate, where)
        root = self_signed(certificate) and depth == len(path) - 1
        if not is_among(certificate, certificates):
            check_certificate(certificate, where)
        uses = purposes(certificate)
        action = purpose.replace("_", " ")
        if depth == 0:
            if uses is None or purpose not in uses:
                fail(f"is made with {whose}, which is not for {action}: its extended key usage must name it")
            usage = certificate.key_usage_value
            if usage is not None and "digital_signature" not in usage.native:
                fail(f"is made with {whose}, whose key usage does not allow digital signatures")
        elif not root and uses is not None and purpose not in uses:
            fail(f"is made under {whose}, an authority whose extended key usage does not allow {action}")
    return own[0], path


def check_signed_data(signed, where):
    """One signer, its own digest alone in digestAlgorithms, no revocation data: the signer."""
    if len(signed["signer_infos"]) != 1:
        fail(f"has {where}{len(signed['signer_infos'])} signers, where Windows takes one")
    signer = signed["signer_infos"][0]
    if [a.dump() for a in signed["digest_algorithms"]] != [signer["digest_algorithm"].dump()]:
        fail(f"names {where}digest algorithms that are not its signer's alone")
    if isinstance(signed["crls"], cms.RevocationInfoChoices):
        fail(f"carries {where}revocation data of its own, which nothing signed")
    algorithm(signer["digest_algorithm"], f"{where}its signer's digest")
    algorithm(signer["signature_algorithm"], f"{where}its signer's signature")
    if signer["signed_attrs"].dump() == b"":
        fail(f"signs {where}its content without signed attributes")
    return signer


def check_file_digest(signed):
    content = signed["encap_content_info"]
    if content["content_type"].dotted != SPC_INDIRECT_DATA:
        fail(f"signs {shown(content['content_type'].dotted)}, not a program's digest")
    try:
        digest = algos.DigestInfo.load(content["content"].parsed[1].dump(), strict=True)
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        fail(f"holds a file digest that cannot be read: {shown(str(error))}")
    named = algorithm(digest["digest_algorithm"], "the file's digest", below_root=False)
    if named not in ("SHA-256", "SHA-384", "SHA-512"):
        fail(f"digests the file with {named}, where Windows takes SHA-256 or stronger")


def time_stamp_of(signer):
    """The signer's one RFC 3161 time stamp, or None; anything else unauthenticated is refused."""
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
    try:
        content = cms.ContentInfo.load(stamps[0].dump(), strict=True)
        if content["content_type"].native != "signed_data":
            raise ValueError(f"it is {content['content_type'].native}, not signed data")
        parse(content["content"])
        tsp.TSTInfo.load(content["content"]["encap_content_info"]["content"].parsed.dump())["gen_time"].native
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        fail(f"holds a time stamp that cannot be read: {shown(str(error))}")
    return content


def check_time_stamp(stamp, signer, authorities, ca):
    """The time stamp under the signature's own rules, verified for the signer's signature: (its
    time, its signer's chain)."""
    where = "in its time stamp "
    stamp_signer = check_signed_data(stamp["content"], where)
    if isinstance(stamp_signer["unsigned_attrs"], cms.CMSAttributes):
        fail(f"holds {where}an unauthenticated attribute, which nothing signed")
    _, path = check_chain(stamp["content"], stamp_signer, authorities, where, TIME_STAMPING)
    info = tsp.TSTInfo.load(stamp["content"]["encap_content_info"]["content"].parsed.dump())
    algorithm(info["message_imprint"]["hash_algorithm"], "its time stamp's digest of the signature")
    with tempfile.TemporaryDirectory() as scratch:
        token_path, data_path = os.path.join(scratch, "token.der"), os.path.join(scratch, "signature")
        with open(token_path, "wb") as out:
            out.write(stamp.dump())
        with open(data_path, "wb") as out:
            out.write(signer["signature"].native)
        trusting = ["-CAfile", ca] if ca else ["-CApath", "/etc/ssl/certs"]
        checked = subprocess.run(["openssl", "ts", "-verify", "-token_in", "-in", token_path, "-data", data_path, *trusting],
                                 capture_output=True, stdin=subprocess.DEVNULL)
    if checked.returncode != 0:
        why = checked.stderr.decode("utf-8", "backslashreplace").strip().splitlines()
        fail(f"holds a time stamp that does not verify for it: {shown(why[-1] if why else 'openssl ts failed')}")
    return info["gen_time"].native, path


def trusted_certificates(ca):
    """The authorities that a chain may end in: CA-FILE's, or the system's."""
    path = ca or "/etc/ssl/certs/ca-certificates.crt"
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        fail(f"cannot be judged: the authorities in {shown(path)} cannot be read ({shown(str(error))})")
    found = []
    for _, _, der in pem.unarmor(data, multiple=True) if pem.detect(data) else [(None, None, data)]:
        try:
            found.append(x509.Certificate.load(der, strict=True))
        except ValueError:
            continue
    return found


class OutOfTime(Exception):
    """The revocation check's time is up."""


def out_of_time(signal_number, frame):
    raise OutOfTime


def fetch(url, deadline):
    """(the revocation list at url, None), or (None, why it could not be had). deadline, (the
    monotonic time by which, its seconds), is one for the whole revocation check: the names'
    look-ups, connecting, every redirect and reading, of every list, which a socket's timeout,
    renewed at each byte that arrives, would not bound. A timer's signal ends it (verify-release
    runs this in its main thread, where Python handles signals)."""
    if not url.startswith("http://"):
        return None, f"{shown(url)} is not an http address"
    end, limit = deadline
    left = end - time.monotonic()
    if left <= 0:
        return None, f"{shown(url)} was not tried: the revocation check's {limit} s were up"
    previous = signal.signal(signal.SIGALRM, out_of_time)
    signal.setitimer(signal.ITIMER_REAL, left)
    try:
        with urllib.request.urlopen(url, timeout=left) as answer:
            data = answer.read(LIST_BYTES + 1)
    except (OutOfTime, TimeoutError):
        return None, f"{shown(url)} did not answer within {limit} s"
    except urllib.error.HTTPError as error:
        return None, f"{shown(url)} answered {error.code}"
    except http.client.HTTPException:
        # A bad status line, too many headers, a broken chunked body: this address's failure alone.
        return None, f"{shown(url)} gave an answer that is not HTTP"
    except (urllib.error.URLError, OSError, ValueError) as error:
        if isinstance(getattr(error, "reason", None), TimeoutError):
            return None, f"{shown(url)} did not answer within {limit} s"
        return None, f"{shown(url)} could not be reached"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    if len(data) > LIST_BYTES:
        return None, f"{shown(url)} gave more than {LIST_BYTES >> 20} MiB"
    try:
        if pem.detect(data):
            data = pem.unarmor(data)[2]
        revocations = crl.CertificateList.load(data, strict=True)
        revocations.native  # every part of it parsed here: bytes that are no list decide nothing
    except (ValueError, TypeError, KeyError, AttributeError, OverflowError):
        return None, f"{shown(url)} gave no revocation list"
    return revocations, None


def addresses(points):
    """Every address that the distribution points (a CRLDistributionPoints value, or None) give,
    point by point, each in its order."""
    found = []
    for point in points or []:
        name = point["distribution_point"]
        if isinstance(name, x509.DistributionPointName) and name.name == "full_name":
            found += [general.native for general in name.chosen if general.name == "uniform_resource_identifier"]
    return found


def out_of_force(revocations):
    """Why the list is not in force now, or None: issued later than now, or past its nextUpdate (a
    list that names none is in force from its thisUpdate on)."""
    listed = revocations["tbs_cert_list"]
    now = datetime.datetime.now(datetime.timezone.utc)
    next_update = listed["next_update"].native
    if listed["this_update"].native > now:
        return "is not in force yet: it is dated later than this machine's clock"
    if next_update is not None and next_update <= now:
        return "is out of date"
    return None


def serials(revocations):
    return {entry["user_certificate"].native for entry in revocations["tbs_cert_list"]["revoked_certificates"] or []}


def verdict(certificate, issuer, lists, where, notes):
    """What openssl and the lists, a base list and its delta list, if any, say of certificate: True
    when it is revoked, False when not, None when they decide nothing (noted). openssl checks each
    list's signature and scope (its issuing distribution point against the certificate's) before it
    looks for the certificate in it, and reads a delta list with its base (-use_deltas), so its
    "certificate revoked" (X509_V_ERR_CERT_REVOKED, 23) at the certificate's own depth comes of
    lists that verified and cover it; and one of them must name the serial itself."""
    status, said = openssl_verify(certificate, issuer, lists)
    if status == 0:
        return False
    if re.search(r"^error 23 at 0 depth lookup", said, re.MULTILINE) and \
            any(certificate.serial_number in serials(revocations) for revocations in lists):
        return True
    notes.append(f"the list at {where} does not verify against its issuer, or does not cover the certificate")
    return None


def signed_by(revocations, issuer):
    """Whether issuer's key signed the list: openssl crl's verdict, in its words, as it exits 0 on
    "verify failure" too (OpenSSL 3.0)."""
    with tempfile.TemporaryDirectory() as scratch:
        paths = os.path.join(scratch, "issuer.pem"), os.path.join(scratch, "list.pem")
        for path, kind, value in zip(paths, ("CERTIFICATE", "X509 CRL"), (issuer, revocations)):
            with open(path, "wb") as out:
                out.write(pem.armor(kind, value.dump()))
        checked = subprocess.run(["openssl", "crl", "-in", paths[1], "-CAfile", paths[0], "-noout"], capture_output=True,
                                 stdin=subprocess.DEVNULL)
        return checked.returncode == 0 and (checked.stdout + checked.stderr).strip() == b"verify OK"


def unmatched(base, delta, issuer):
    """Why the delta list was not made for the base list, or None: a delta counts only with a base of
    the same issuer and key, whose number is its base number or later and below its own (RFC 5280,
    5.2.4). openssl -use_deltas leaves out one that does not fit without a word, and the base alone
    would decide."""
    if delta["tbs_cert_list"]["issuer"].dump() != base["tbs_cert_list"]["issuer"].dump():
        return "is another issuer's"
    if not signed_by(delta, issuer) or delta.authority_key_identifier != base.authority_key_identifier:
        return "is signed with another key"
    number, of = base.crl_number_value, delta.delta_crl_indicator_value.native
    mine = delta.crl_number_value
    if number is None or not of <= number.native or mine is None or not number.native < mine.native:
        listed = "no number" if number is None else f"number {number.native}"
        return f"is of base list {of} on, and the base list has {listed}"
    return None


def decided_at(certificate, issuer, url, deadline, notes):
    """What the list at url, with its delta list when it names one, decides of certificate: True
    (revoked), False or None, as verdict() gives it, with what it was decided by, or why not
    (noted). A list counts only when it is a base list and in force; when it, or the certificate,
    names delta lists (Freshest CRL), as Windows reads them, only with one of them, in force too."""
    base, why = fetch(url, deadline)
    if base is None:
        notes.append(why)
        return None, None
    if base.delta_crl_indicator_value is not None:
        notes.append(f"the list at {shown(url)} is a delta list, where a base list belongs")
        return None, None
    unfit = out_of_force(base)
    if unfit:
        notes.append(f"the list at {shown(url)} {unfit}")
        return None, None
    # The certificate's own Freshest CRL, and the base list's.
    deltas = list(dict.fromkeys(addresses(certificate.freshest_crl_value) + addresses(base.freshest_crl_value)))
    if not deltas:
        return verdict(certificate, issuer, [base], shown(url), notes), shown(url)
    for delta_url in deltas:
        delta, why = fetch(delta_url, deadline)
        if delta is None:
            notes.append(why)
            continue
        where, unfit = f"{shown(url)} (with its delta list at {shown(delta_url)})", out_of_force(delta)
        if delta.delta_crl_indicator_value is None:
            notes.append(f"the list at {shown(delta_url)} is no delta list")
        elif unfit:
            notes.append(f"the delta list at {shown(delta_url)} {unfit}")
        elif mismatch := unmatched(base, delta, issuer):
            notes.append(f"the delta list at {shown(delta_url)} {mismatch}, so it was not made for the list at {shown(url)}")
        else:
            decided = verdict(certificate, issuer, [base, delta], where, notes)
            if decided is not None:
                return decided, where
    return None, None


def check_revocation(path, deadline, how):
    """What could not be checked of the chain path: [why, ...]. Fails, saying the signature is how
    ("made", "time-stamped") with a revoked certificate, when a certificate below the root is
    revoked. As Windows does, each address of each distribution point is tried until one gives a
    list that decides; one decisive list suffices, and one that cannot be had, is no list, does
    not verify, does not cover the certificate or is not in force decides nothing, never revoked:
    anyone on a list's plain-HTTP path could write one, or replay an old one."""
    unchecked = []
    for certificate, issuer in zip(path, path[1:]):
        notes, decided = [], None
        if not addresses(certificate.crl_distribution_points_value):
            notes.append(f"{name_of(certificate)} names no revocation list")
        for url in addresses(certificate.crl_distribution_points_value):
            decided, where = decided_at(certificate, issuer, url, deadline, notes)
            if decided is True:
                fail(f"is {how} with a revoked certificate: {name_of(certificate)}'s is on the revocation list at {where}")
            if decided is False:
                break
        if decided is None:
            unchecked += notes
    return unchecked


def judge(exe, ca):
    """(the signer's name, the time stamp's time or None, [what of revocation could not be
    checked]) of the signature of the program at exe, or exit 1, saying what it holds."""
    limit = os.environ.get("GLYPHNUM_REVOCATION_SECONDS", str(REVOCATION_SECONDS))
    if not re.fullmatch(r"[0-9]{1,5}", limit):
        messages.fail(f"GLYPHNUM_REVOCATION_SECONDS is {shown(limit)}, where it takes a number of seconds")
    with open(exe, "rb") as file:
        der = PortableExecutable(file.read()).signature()
    info = load(der)
    try:
        signed = info["content"]
        authorities = trusted_certificates(ca), shown(ca) if ca else "the system's certificate authorities"
        check_file_digest(signed)
        signer = check_signed_data(signed, "")
        stamp = time_stamp_of(signer)
        certificate, path = check_chain(signed, signer, authorities, "", CODE_SIGNING)
        stamped, stamp_path = (None, []) if stamp is None else check_time_stamp(stamp, signer, authorities, ca)
        check_der(der)
    except (ValueError, TypeError, KeyError, AttributeError) as error:
        fail(f"holds what cannot be read as Windows reads a signature: {shown(str(error))}")
    deadline = time.monotonic() + int(limit), int(limit)
    unchecked = check_revocation(path, deadline, "made")
    unchecked += [f"for the time stamp, {why}" for why in check_revocation(stamp_path, deadline, "time-stamped")]
    return name_of(certificate), stamped, unchecked


def main(args):
    if not 1 <= len(args) <= 2:
        messages.usage("/usr/bin/python3 scripts/release trust EXE [CA-FILE]")
    signer, stamped, unchecked = judge(args[0], args[1] if len(args) > 1 else None)
    print(f"signer: {signer}")
    if stamped is not None:
        print(f"time-stamp: {stamped.strftime('%Y-%m-%d %H:%M:%S UTC')}")
    if unchecked:
        print(f"revocation: its revocation lists were not checked: {'; '.join(unchecked)}")
