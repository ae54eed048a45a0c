"""What the release tests share: running the release scripts, and throwaway signing keys.

A key is made with openssl at test time, in a folder the test removes afterwards, and is never
kept: a certificate authority, and a code-signing certificate it issued to the publisher, as a
PKCS#12 file and as a PEM certificate (with the authority's after it) and an encrypted PEM key, all
under one password. Nothing here puts the password on a command line either.
"""

import os
import subprocess
import types

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
BUILD = os.environ["GLYPHNUM_BUILD_DIR"]
TOOLCHAIN = os.environ["GLYPHNUM_TOOLCHAIN"]
NAME = "Glyphnum-1.0.0.0-win32"
PUBLISHER_SUBJECT = "/CN=Glyphnum Test Publisher"

# The signed release that release.signed-package makes for the tests that need one.
SIGNED_RELEASE = os.environ["GLYPHNUM_SIGNED_RELEASE"]
SIGNED_PACKAGE = os.path.join(SIGNED_RELEASE, f"{NAME}.zip")
SIGNED_EXE = os.path.join(SIGNED_RELEASE, "Glyphnum-release-build", "signed", "Glyphnum.exe")
UNSIGNED_EXE = os.path.join(SIGNED_RELEASE, "Glyphnum-release-build", "Glyphnum.exe")
SIGNED_RELEASE_CA = os.path.join(SIGNED_RELEASE, "ca.pem")


def script(name, *args, env=None, umask=None, check=True, root=SOURCE):
    """Runs scripts/NAME of the source tree root with the build's toolchain, and env added to the
    environment; returns the finished process, its output as text."""
    result = subprocess.run(
        [os.path.join(root, "scripts", name), *args],
        env=dict(os.environ, GLYPHNUM_TOOLCHAIN=TOOLCHAIN, **(env or {})),
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        preexec_fn=None if umask is None else lambda: os.umask(umask),
    )
    if check and result.returncode != 0:
        raise AssertionError(f"scripts/{name} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def make_key(directory, password):
    """A throwaway key in directory: .ca, .pkcs12, .cert and .key are the paths of its files."""
    # openssl reads a password from the first line of the file, and the output password from the
    # second when the same file gives both.
    passfile = os.path.join(directory, "password")
    with open(os.open(passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
        out.write(f"{password}\n{password}\n")
    key = types.SimpleNamespace(**{name: os.path.join(directory, file) for name, file in [
        ("ca", "ca.pem"), ("pkcs12", "publisher.p12"), ("cert", "publisher-chain.pem"), ("key", "publisher-key.pem")]})
    ca_key, request, publisher = (os.path.join(directory, name) for name in ("ca-key.pem", "request.pem", "publisher.pem"))
    extensions = os.path.join(directory, "code-signing.cnf")
    with open(extensions, "w") as out:
        out.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    for command in [
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", key.ca, "-days", "30",
         "-subj", "/CN=Glyphnum Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"],
        ["req", "-newkey", "rsa:2048", "-keyout", key.key, "-passout", f"file:{passfile}", "-out", request,
         "-subj", PUBLISHER_SUBJECT],
        ["x509", "-req", "-in", request, "-CA", key.ca, "-CAkey", ca_key, "-set_serial", "1", "-days", "30",
         "-extfile", extensions, "-out", publisher],
        ["pkcs12", "-export", "-in", publisher, "-inkey", key.key, "-passin", f"file:{passfile}",
         "-certfile", key.ca, "-passout", f"file:{passfile}", "-out", key.pkcs12],
    ]:
        subprocess.run(["openssl", *command], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(key.cert, "wb") as chain:
        for part in publisher, key.ca:
            with open(part, "rb") as certificate:
                chain.write(certificate.read())
    os.remove(ca_key)
    return key
