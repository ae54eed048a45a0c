"""What the signing tests share: throwaway signing keys and tokens, looking for a secret, and asking
Windows whether a signature holds.

A key is made with openssl at test time, in a folder the test removes afterwards, and is never
kept: a certificate authority, and a code-signing certificate it issued to the publisher, as a
PKCS#12 file and as a PEM certificate (with the authority's after it) and an encrypted PEM key, all
under one password. Nothing here puts the password on a command line either. A token is a SoftHSM2
token in a folder of its own, holding that key as a private object that cannot be extracted.
"""

import hashlib
import http.server
import os
import pathlib
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import types
import zipfile

import windows
from processes import run
from releases import NAME, in_release

PUBLISHER_SUBJECT = "/CN=Glyphnum Test Publisher"

# The releases that the fixtures make, once a run, for the tests that need one: unsigned, and signed
# with a throwaway key whose authority's certificate stays beside it.
UNSIGNED_RELEASE = os.environ["GLYPHNUM_UNSIGNED_RELEASE"]
SIGNED_RELEASE = os.environ["GLYPHNUM_SIGNED_RELEASE"]
SIGNED_PACKAGE = os.path.join(SIGNED_RELEASE, f"{NAME}.zip")
SIGNED_EXE = in_release(SIGNED_RELEASE, "signed")
UNSIGNED_EXE = in_release(SIGNED_RELEASE, "program")
SIGNED_RELEASE_CA = os.path.join(SIGNED_RELEASE, "ca.pem")

SOFTHSM2_MODULE = "/usr/lib/softhsm/libsofthsm2.so"  # Debian's softhsm2
TOKEN_LABEL = "Glyphnum test token"
TOKEN_OBJECT = "Glyphnum test publisher"

# WinVerifyTrust's answers.
TRUSTED = 0
CERT_E_UNTRUSTEDROOT = 0x800B0109
TRUST_E_NOSIGNATURE = 0x800B0100
TRUST_E_BAD_DIGEST = 0x80096010








def throwaway_key(cleanup, password=None):
    """A throwaway key (see make_key) in a folder of its own, outside the build directory, which
    cleanup removes: (the key, its password, a new random one unless given)."""
    if password is None:
        password = "pass-" + secrets.token_urlsafe(12)
    keys = tempfile.mkdtemp(prefix="key-")
    cleanup(shutil.rmtree, keys)
    return make_key(keys, password), password


def unsigned_copy(release, out):
    """A copy at out of the unsigned release that scripts/package made in release, for
    scripts/sign-release to sign as the release workflow does, without building it again; the
    copy's own, so that what a test does to it leaves the release as it was."""
    shutil.copytree(release, out)
    return out


def folder_state(directory):
    """{path: SHA-256, or the link's target} of everything below directory, to show that a step
    that failed changed nothing."""
    state = {}
    for folder, folders, files in os.walk(directory):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                state[path] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as file:
                    state[path] = hashlib.sha256(file.read()).hexdigest()
            else:
                state[path] = "folder"
    return state


def make_key(directory, password, publisher_extensions=""):
    """A throwaway key in directory: .ca, .pkcs12, .cert and .key are the paths of its files. The
    publisher's certificate gets publisher_extensions too (openssl x509's extension lines)."""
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
        out.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
                  + publisher_extensions)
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
        run(["openssl", *command], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    with open(key.cert, "wb") as chain:
        for part in publisher, key.ca:
            with open(part, "rb") as certificate:
                chain.write(certificate.read())
    os.remove(ca_key)
    return key


def make_time_stamp_server(directory, issuer=None):
    """A local RFC 3161 time-stamp server, openssl ts behind a loopback HTTP server, with a
    throwaway authority of its own, or, given issuer (an authority's certificate, its key and
    extensions for the server's certificate, openssl x509's lines), a certificate with serial 3
    that it issued: (its URL, its certificate as a trust anchor, a function that stops it)."""
    key, cert = os.path.join(directory, "tsa-key.pem"), os.path.join(directory, "tsa.pem")
    config = os.path.join(directory, "tsa.cnf")
    with open(os.path.join(directory, "serial"), "w") as out:
        out.write("01\n")
    with open(config, "w") as out:
        out.write(f"[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = {directory}/serial\nsigner_cert = {cert}\n"
                  f"signer_key = {key}\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha1\n"
                  "ess_cert_id_alg = sha256\n")
    uses = "extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\n"
    if issuer is None:
        request = ["-x509", "-out", cert, *(part for line in uses.split() for part in ("-addext", line))]
    else:
        request = ["-out", cert + ".csr"]
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-days", "30",
         "-subj", "/CN=Glyphnum Test Time Stamps", *request], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    if issuer is not None:
        authority, authority_key, extensions = issuer
        with open(cert + ".cnf", "w") as out:
            out.write(uses + extensions)
        run(["openssl", "x509", "-req", "-in", cert + ".csr", "-CA", authority, "-CAkey", authority_key, "-set_serial", "3",
             "-days", "30", "-extfile", cert + ".cnf", "-out", cert], check=True, capture_output=True, stdin=subprocess.DEVNULL)

    class Stamp(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers["Content-Length"]))
            with tempfile.TemporaryDirectory() as scratch:
                with open(os.path.join(scratch, "query"), "wb") as out:
                    out.write(query)
                run(["openssl", "ts", "-reply", "-config", config, "-queryfile", os.path.join(scratch, "query"),
                     "-out", os.path.join(scratch, "reply")], check=True, capture_output=True)
                with open(os.path.join(scratch, "reply"), "rb") as reply:
                    answer = reply.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Stamp)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}/", cert, server.shutdown


# An answer that breaks an HTTP client: no status line it can read.
NOT_HTTP = b"GARBAGE\r\n\r\n"


def serve(files):
    """A loopback HTTP server of {path: bytes}: (its address, a function that stops it)."""
    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path)
            if body is NOT_HTTP:
                self.wfile.write(NOT_HTTP)
                return
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Files)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}", server.shutdown


def silent_server():
    """A loopback TCP port that takes connections and never answers: (its port, a function that
    closes it)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener.getsockname()[1], listener.close


def make_token(directory, key, password, pin):
    """A SoftHSM2 token in directory, a new folder, that holds key's private key (whose file
    password opens) under pin: .env is what points SoftHSM2 at it (SOFTHSM2_CONF), .module the
    PKCS#11 module, .uri the key's RFC 7512 URI."""
    tokens = os.path.join(directory, "tokens")
    os.makedirs(tokens)
    conf = os.path.join(directory, "softhsm2.conf")
    with open(conf, "w") as out:
        out.write(f"directories.tokendir = {tokens}\nobjectstore.backend = file\nlog.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    passfile = os.path.join(directory, "password")
    with open(os.open(passfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
        out.write(password)
    plain = os.path.join(directory, "plain-key.pem")
    # softhsm2-util takes the PINs only on its command line: this token's are thrown away with it.
    for command in [
        ["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key.key, "-passin", f"file:{passfile}", "-out", plain],
        ["softhsm2-util", "--init-token", "--free", "--label", TOKEN_LABEL, "--so-pin", pin + "-so", "--pin", pin],
        ["softhsm2-util", "--import", plain, "--token", TOKEN_LABEL, "--label", TOKEN_OBJECT, "--id", "01", "--pin", pin],
    ]:
        run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL, env=env)
    os.remove(plain)
    os.remove(passfile)
    uri = f"pkcs11:token={TOKEN_LABEL.replace(' ', '%20')};object={TOKEN_OBJECT.replace(' ', '%20')};type=private"
    return types.SimpleNamespace(env={"SOFTHSM2_CONF": conf}, module=SOFTHSM2_MODULE, uri=uri)


def osslsigncode_stand_in(directory):
    """A stand-in for osslsigncode, in directory, that writes down its command line and its
    environment and runs the real one: (PATH with it first, the file it writes to)."""
    seen = os.path.join(directory, "osslsigncode-saw")
    with open(os.path.join(directory, "osslsigncode"), "w") as stand_in:
        stand_in.write(f'#!/bin/sh\n{{ printf "%s\\n" "$*"; env; }} >>"{seen}"\nexec "{shutil.which("osslsigncode")}" "$@"\n')
    os.chmod(os.path.join(directory, "osslsigncode"), 0o755)
    return f"{directory}:{os.environ['PATH']}", seen


def places(output, directory):
    """{place: bytes} where a secret must not be: the output, every file below directory, and
    every entry of every ZIP among them."""
    found = {"the output": output.encode()}
    for folder, _, files in os.walk(directory):
        for file in files:
            path = os.path.join(folder, file)
            with open(path, "rb") as opened:
                found[path] = opened.read()
            if file.endswith(".zip"):
                with zipfile.ZipFile(path) as package:
                    found.update({f"{path}: {entry}": package.read(entry) for entry in package.namelist()})
    return found


def trust(path):
    """What WinVerifyTrust says of the file, through trustprobe.exe."""
    probe = windows.run(os.environ["GLYPHNUM_TRUSTPROBE"], pathlib.Path(path))
    if probe.returncode != 0:
        raise AssertionError(f"trustprobe.exe failed: {probe.stderr!r}")
    return int(probe.stdout, 16)
