"""Signs a Windows executable with Authenticode, SHA-256, with the key that the signing settings
name (GLYPHNUM_SIGN_CERT alone: a PKCS#12 file; with GLYPHNUM_SIGN_KEY a PEM key file, or an RFC
7512 pkcs11: URI of a key in a token, reached through GLYPHNUM_SIGN_PKCS11_MODULE), at a time of
its own, so that the same key signs the same file into the same bytes. The password or PIN is the
one given (see password.py), or else, when standard input is a terminal, what is typed there,
unechoed; osslsigncode reads it from a pipe, never from a command line, a file or its environment.
An empty one counts as none: osslsigncode cannot read an empty password, and opens a PKCS#12 file
that has an empty one without. GLYPHNUM_SIGN_TIMESTAMP_URL names an RFC 3161 time-stamp server.

sign_release() signs the unsigned release that scripts/package made in a folder: of the folder it
takes the program, the build record and the unsigned ZIP alone, as data, and checks them first, each
read once into a hidden folder of its own, where they are checked and signed: the record must be of
the commit and version, unsigned, and name the program and the ZIP, and the ZIP must be exactly what
the program, the commit's own files (COMMITTED) and the record's time give. The signed release
takes the unsigned one's place only once signed, so that a signing that fails leaves the folder as
it was.
"""

import getpass
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from release import archive, buildinfo, layout, messages, password as passwords, tree
from release.messages import fail

# What went wrong, in the words of OpenSSL's PKCS#11 engine (libp11) and of OpenSSL.
WHY = [
    (("Unable to load module", "Unable to load PKCS#11 module"), "the PKCS#11 module {module} cannot be loaded"),
    (("PIN incorrect",), "the token refused the PIN it was given"),
    (("No PIN code was entered",), "the token asks for a PIN: give it in GLYPHNUM_SIGN_PASSWORD, or on a terminal"),
    (("PIN locked",), "the token's PIN is locked"),
    (("key values mismatch",), "{cert} is not the certificate of that key"),
    (("mac verify failure",), "the password does not open the PKCS#12 file (OpenSSL: mac verify failure)"),
    (("bad decrypt", "maybe wrong password"), "the password does not decrypt the key {key} (OpenSSL: bad decrypt)"),
    (("private key was not found", "object not found"), "the token holds no private key that {key} names"),
]


# The settings that signing takes, beside the password's own two (password.py).
SETTINGS = "GLYPHNUM_SIGN_CERT", "GLYPHNUM_SIGN_KEY", "GLYPHNUM_SIGN_PKCS11_MODULE", "GLYPHNUM_SIGN_TIMESTAMP_URL"


def taken():
    """The signing settings, taken out of the environment, so that no program started later has
    them: {name: value}. A name that is no setting is refused, as a misspelled one would otherwise
    sign without what it meant (GLYPHNUM_SIGN_TIMESTAMP for GLYPHNUM_SIGN_TIMESTAMP_URL: no time
    stamp, and a signature that dies with its certificate)."""
    settings = {name: os.environ.pop(name) for name in sorted(os.environ) if name.startswith("GLYPHNUM_SIGN_")}
    for name in settings:
        if name not in SETTINGS:
            messages.fail(f"{messages.shown(name)} is no signing setting; they are {', '.join(SETTINGS)}, and"
                          f" {passwords.PASSWORD} or {passwords.DESCRIPTOR} for the password (see docs/releasing.md)")
    return settings


def check(settings):
    """The signing settings as they must be before anything is built or signed: the files they
    name there, and no PIN in a token's URI, where it would be on a command line."""
    cert, key = settings.get("GLYPHNUM_SIGN_CERT", ""), settings.get("GLYPHNUM_SIGN_KEY", "")
    if not cert:
        messages.fail("GLYPHNUM_SIGN_CERT names no key: name the PKCS#12 file, or the certificate of the key that"
                      " GLYPHNUM_SIGN_KEY names (see docs/releasing.md)")
    if not os.path.isfile(cert):
        messages.fail(f"there is no file {cert}, which GLYPHNUM_SIGN_CERT names")
    if key.startswith("pkcs11:"):
        if "pin-value=" in key:
            messages.fail("GLYPHNUM_SIGN_KEY may not hold the PIN (pin-value): it would be on a command line for"
                          " anyone to see. Give the PIN in GLYPHNUM_SIGN_PASSWORD.")
        module = settings.get("GLYPHNUM_SIGN_PKCS11_MODULE", "")
        if not module:
            messages.fail("GLYPHNUM_SIGN_KEY names a PKCS#11 key: GLYPHNUM_SIGN_PKCS11_MODULE must name its module")
        if not os.path.isfile(module):
            messages.fail(f"there is no PKCS#11 module {module}")
    elif key and not os.path.isfile(key):
        messages.fail(f"there is no file {key}, which GLYPHNUM_SIGN_KEY names")


def decrypts(key, password):
    """Whether the password opens the PEM key file, as openssl reads it. A wrong password passes the
    decryption's padding check about one time in 200, and OpenSSL then reports the key's ASN.1 as
    damaged ("wrong tag"), which no mark in WHY names."""
    with passwords.handed(password or "") as reader:
        opened = subprocess.run(["openssl", "pkey", "-noout", "-in", key, "-passin", f"fd:{reader}"], capture_output=True,
                                stdin=subprocess.DEVNULL, pass_fds=(reader,))
    return opened.returncode == 0


def sign(settings, password, source, target, seconds):
    """Signs the program at source into target, at seconds since 1970, with the settings that
    check() took, or exits 1, saying why."""
    cert, key = settings["GLYPHNUM_SIGN_CERT"], settings.get("GLYPHNUM_SIGN_KEY", "")
    module = settings.get("GLYPHNUM_SIGN_PKCS11_MODULE", "")
    if key.startswith("pkcs11:"):
        options, signer = ["-pkcs11module", module, "-key", key, "-certs", cert], f"the key {key}"
    elif key:
        options, signer = ["-certs", cert, "-key", key], cert
    else:
        options, signer = ["-pkcs12", cert], cert
    if password is None and sys.stdin.isatty():
        password = getpass.getpass(f"Password or PIN for {signer} (empty for none): ", stream=sys.stderr)
    timestamp = settings.get("GLYPHNUM_SIGN_TIMESTAMP_URL", "")
    if timestamp:
        options += ["-ts", timestamp]
    if os.path.exists(target):
        os.remove(target)
    with passwords.handed(password or None) as reader:
        if reader is not None:
            options += ["-readpass", f"/dev/fd/{reader}"]
        signing = subprocess.run(["osslsigncode", "sign", *options, "-h", "sha256", "-n", "Glyphnum", "-time",
                                  str(seconds), "-in", source, "-out", target],
                                 stdin=subprocess.DEVNULL, capture_output=True, pass_fds=() if reader is None else (reader,))
    if signing.returncode != 0:
        log = (signing.stdout + signing.stderr).decode("utf-8", "backslashreplace")
        sys.stderr.write(log)
        if os.path.exists(target):
            os.remove(target)
        why = next((reason for marks, reason in WHY if any(mark in log for mark in marks)), "osslsigncode failed")
        if why == "osslsigncode failed" and key and not key.startswith("pkcs11:") and not decrypts(key, password):
            why = "the password does not decrypt the key {key}"
        messages.fail(f"signing {source} with {signer} failed: {why.format(module=module, cert=cert, key=key)}")


def copied(path, target):
    """The file at path, read once, written to target, a path of the stage: its bytes. Every check
    and the signing itself then read the copy, which nothing else writes, and not the folder, where
    another program could put other bytes in its place between a check and the signing."""
    with open(path, "rb") as file:
        data = file.read()
    with open(target, "wb") as out:
        out.write(data)
    return data


def write_committed(directory):
    """The commit's COMMITTED files, into the source of DIR's release build."""
    os.makedirs(layout.source(directory), exist_ok=True)
    for file in layout.COMMITTED:
        with open(os.path.join(layout.source(directory), file), "wb") as out:
            out.write(tree.committed(file))


def sign_release(directory, settings, password, commit):
    """Signs the unsigned release in directory with the key that settings name; commit, when this
    tree is a checkout, is the one the release must be of."""
    check(settings)
    version = tree.project()["version"]
    zip_name, sha256_name, record_name = layout.outputs(version)
    record, program, zip_path = os.path.join(directory, record_name), layout.program(directory), os.path.join(directory, zip_name)
    if not os.path.isfile(record):
        fail(f"{directory} holds no build record {record_name}: make the release of version {version} with scripts/package")

    # The signed release, laid out as the folder is, in a folder of its own, which mkdtemp makes for
    # this user alone: the record and the program, copied once and checked there, the commit's
    # files, the ZIP they give, unsigned (which must be the folder's) and then signed, and the record.
    stage = tempfile.mkdtemp(prefix=".sign-release.", dir=directory)
    try:
        staged_record = os.path.join(stage, record_name)
        copied(record, staged_record)
        staged = buildinfo.load(staged_record)
        recorded = staged["Commit"]
        if commit and recorded != commit:
            fail(f"the release in {directory} is of commit {recorded}, but this checkout is at {commit}: sign it from a"
                 " checkout of its commit")
        if staged["Version"] != version:
            fail(f"the build record in {directory} is not of version {version}")
        if staged["Signed"] != "no":
            fail(f"the release in {directory} is signed already")
        seconds = int(staged["Source-Date-Epoch"])
        os.makedirs(os.path.dirname(layout.signed_program(stage)))
        if not os.path.isfile(program) or \
                hashlib.sha256(copied(program, layout.program(stage))).hexdigest() != staged["checksums"].get(layout.PROGRAM):
            fail(f"{program} is not the program that the build record names")
        if not os.path.isfile(zip_path):
            fail(f"{directory} holds no {zip_name}: make the release with scripts/package")
        with open(zip_path, "rb") as file:
            given = file.read()
        if hashlib.sha256(given).hexdigest() != staged["checksums"].get(zip_name):
            fail(f"{zip_path} is not the ZIP that the build record names")
        write_committed(stage)
        archive.make(stage, seconds, version)
        with open(os.path.join(stage, zip_name), "rb") as made:
            if made.read() != given:
                fail(f"{zip_path} is not the ZIP that its program and the {' and '.join(layout.COMMITTED)} of commit"
                     f" {recorded} give")
        sign(settings, password, layout.program(stage), layout.signed_program(stage), seconds)
        archive.make(stage, seconds, version)
        buildinfo.signed(stage, version)

        # Signed: the signed files take the unsigned ones' place, the record last, as it names the others.
        signed = os.path.dirname(layout.signed_program(directory))
        shutil.rmtree(signed, ignore_errors=True)
        os.rename(os.path.dirname(layout.signed_program(stage)), signed)
        for file in zip_name, sha256_name, record_name:
            os.replace(os.path.join(stage, file), os.path.join(directory, file))
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    with open(os.path.join(directory, sha256_name), encoding="utf-8") as sums:
        return sums.read()
