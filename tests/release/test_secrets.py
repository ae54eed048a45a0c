"""The release package signed: just as reproducibly as unsigned, with a key file or a PEM key, and
without its password reaching a file, a command line, the environment of any process that runs
while the build does, or the output; an empty password works; a signing that fails leaves the
unsigned release exactly as it was, or, in scripts/package, keeps the one it built; and settings
that cannot sign are refused before anything is built."""

import base64
import os
import re
import secrets
import shutil
import subprocess
import sys
import unittest
import zipfile

import yaml

from processes import SOURCE, read, run, scratch_folder, script
from releases import in_release, marked_encrypted
from signing import NAME, UNSIGNED_RELEASE, folder_state, osslsigncode_stand_in, places, throwaway_key, unsigned_copy


class SignedPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # In the build directory, so that a password that reached a file would be found there.
        cls.scratch = scratch_folder("secrets-test-", cls.addClassCleanup)
        cls.unsigned = UNSIGNED_RELEASE

    def zip_of(self, directory):
        return os.path.join(directory, f"{NAME}.zip")

    def unsigned_copy(self, name):
        return unsigned_copy(self.unsigned, os.path.join(self.scratch, name))

    def test_signed_reproducibly_without_showing_the_password(self):
        key, password = throwaway_key(self.addCleanup)
        shim = os.path.join(self.scratch, "shim")
        os.mkdir(shim)
        path, seen = osslsigncode_stand_in(shim)
        runs = {
            "PKCS#12": {"GLYPHNUM_SIGN_CERT": key.pkcs12},
            "PKCS#12 again": {"GLYPHNUM_SIGN_CERT": key.pkcs12},
            "PEM": {"GLYPHNUM_SIGN_CERT": key.cert, "GLYPHNUM_SIGN_KEY": key.key},
        }
        output = ""
        for name, env in runs.items():
            result = script("sign-release", self.unsigned_copy(name), env=dict(env, GLYPHNUM_SIGN_PASSWORD=password, PATH=path))
            output += result.stdout + result.stderr
        packages = {name: read(self.zip_of(os.path.join(self.scratch, name))) for name in runs}
        self.assertEqual(packages["PKCS#12"], packages["PKCS#12 again"])
        self.assertNotEqual(packages["PKCS#12"], read(self.zip_of(self.unsigned)))
        for name in "PKCS#12", "PEM":
            exe = in_release(os.path.join(self.scratch, name), "signed")
            verified = run(["osslsigncode", "verify", "-CAfile", key.ca, "-in", exe], capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertTrue(os.path.getsize(seen), "the stand-in for osslsigncode never ran")

        secret = [password.encode("utf-8"), password.encode("utf-16-le")]
        for place, data in places(output, self.scratch).items():
            with self.subTest(place=place):
                self.assertFalse(any(form in data for form in secret), f"the password is in {place}")

    def test_the_build_never_meets_the_password(self):
        # A stand-in for ninja, first on PATH, reads the environment and command line of every
        # process of the run, and whatever it can from every pipe and file that one holds open, while
        # the build runs, as any program of the same user could. It only looks: a pipe's contents are
        # copied with tee(2), which leaves them in the pipe for its reader (CMake 3.31 waits on a
        # one-byte pipe of its own, for ever once somebody else has taken the byte). The run's
        # processes are those whose environment has this run's mark, so nothing of the processes
        # that run the test is read.
        key, password = throwaway_key(self.addCleanup)
        shim = os.path.join(self.scratch, "ninja-shim")
        os.mkdir(shim)
        seen = os.path.join(self.scratch, "ninja-saw")
        own = os.path.join(self.scratch, "ninja-environment")
        settings = os.path.join(self.scratch, "ninja-saw-settings")
        mark = "GLYPHNUM_SECRETS_TEST_RUN=" + secrets.token_hex(8)
        with open(os.path.join(shim, "ninja"), "w") as stand_in:
            stand_in.write(f"""#!{sys.executable}
import ctypes, glob, os, stat
libc = ctypes.CDLL(None, use_errno=True)
libc.tee.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_size_t, ctypes.c_uint]
libc.tee.restype = ctypes.c_ssize_t
SPLICE_F_NONBLOCK = 2
def peek(opened):
    copy_out, copy_in = os.pipe()
    try:
        size = libc.tee(opened, copy_in, 1 << 16, SPLICE_F_NONBLOCK)
        return os.read(copy_out, size) if size > 0 else b""
    finally:
        os.close(copy_out)
        os.close(copy_in)
with open({own!r}, "a") as out:
    out.write("\\n".join(f"{{k}}={{v}}" for k, v in os.environ.items()) + "\\n")
with open({seen!r}, "ab") as out:
    for process in glob.glob("/proc/[0-9]*"):
        try:
            if {mark!r}.encode() not in open(f"{{process}}/environ", "rb").read():
                continue
        except OSError:
            continue
        for part in "environ", "cmdline":
            try:
                out.write(open(f"{{process}}/{{part}}", "rb").read())
            except OSError:
                pass
        try:
            command = open(f"{{process}}/cmdline", "rb").read().replace(b"\\0", b" ").decode(errors="replace")
            names = [item.split(b"=")[0].decode() for item in open(f"{{process}}/environ", "rb").read().split(b"\\0")]
            with open({settings!r}, "a") as found:
                found.write(f"{{' '.join(name for name in names if name.startswith('GLYPHNUM_SIGN_')) or '-'}}\\t{{command}}\\n")
        except OSError:
            pass
        for fd in glob.glob(f"{{process}}/fd/*"):
            try:
                mode = os.stat(fd).st_mode
                if int(os.path.basename(fd)) < 3 or not (stat.S_ISFIFO(mode) or stat.S_ISREG(mode)):
                    continue
                opened = os.open(fd, os.O_RDONLY | os.O_NONBLOCK)
                out.write(peek(opened) if stat.S_ISFIFO(mode) else os.read(opened, 1 << 16))
                os.close(opened)
            except OSError:
                pass
os.execv({shutil.which("ninja")!r}, ["ninja", *__import__("sys").argv[1:]])
""")
        os.chmod(os.path.join(shim, "ninja"), 0o755)
        out = os.path.join(self.scratch, "proc")
        result = script("package", out, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": password,
                                             "PATH": f"{shim}:{os.environ['PATH']}", mark.split("=")[0]: mark.split("=")[1]},
                        check=False)
        with open(seen, "rb") as dump:
            processes = dump.read()
        with open(own, encoding="utf-8") as dump:
            environment = dump.read()
        with open(settings, encoding="utf-8") as dump:
            holders = [line.split("\t", 1) for line in dump.read().splitlines()]
        self.assertTrue(b"GLYPHNUM_SIGN_CERT=" in processes, "the stand-in for ninja never saw the build")
        # A password still in a pipe is taken by whoever reads it first: then signing fails too.
        self.assertFalse(password.encode() in processes,
                         "a process held the password in its environment, command line, or a pipe or file it had open")
        self.assertNotIn("GLYPHNUM_SIGN_PASSWORD", environment, "the build's environment names the password")
        # scripts/package itself was started with the settings (run isolated, its path the last but
        # one argument); nothing it starts for the build has one.
        package = os.path.join(SOURCE, "scripts", "package")
        self.assertTrue([names for names, command in holders if command.split()[-2:] == [package, out] and "GLYPHNUM_SIGN_CERT" in
                         names.split()], "the stand-in never saw scripts/package")
        self.assertEqual([command for names, command in holders if names != "-" and package not in command], [],
                         "these processes of the build had a signing setting in their environment")
        self.assertIn("-", [names for names, command in holders if "cmake" in command], "the stand-in saw no CMake")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Glyphnum.exe is signed", result.stdout)
        # The stand-in is a tool that no Debian package holds: the record names it all the same.
        with open(os.path.join(out, f"{NAME}.buildinfo"), encoding="utf-8") as record:
            self.assertIn("\nUnpackaged-Build-Tools:\n", record.read())
        with open(os.path.join(out, f"{NAME}.buildinfo"), encoding="utf-8") as record:
            self.assertRegex(record.read(), rf"\n {re.escape(shim)}/ninja \(\d+\.\d+[^)]*\)\n")

    def test_the_workflows_signing_step_keeps_the_key_from_every_program(self):
        # The release workflow's step, as the YAML has it, with its own env: its secrets as GitHub
        # gives them: osslsigncode's stand-in records its own environment.
        with open(os.path.join(SOURCE, ".github", "workflows", "release.yml"), encoding="utf-8") as file:
            jobs = yaml.safe_load(file)["jobs"]
        (step,) = [step for job in jobs.values() for step in job.get("steps", [])
                   if step.get("env", {}).get("PKCS12") == "${{ secrets.GLYPHNUM_SIGN_PKCS12 }}"]
        key, password = throwaway_key(self.addCleanup)
        pkcs12 = base64.b64encode(read(key.pkcs12)).decode()
        given = {"GLYPHNUM_SIGN_PKCS12": pkcs12, "GLYPHNUM_SIGN_PASSWORD": password}

        def value(text):
            secret = re.fullmatch(r"\$\{\{ secrets\.(\w+) \}\}", text)
            self.assertFalse(secret is None and "${{" in text, f"the test gives no value for {text}")
            return given[secret.group(1)] if secret else text

        workspace = os.path.join(self.scratch, "workspace")
        run(["git", "clone", "-q", SOURCE, workspace], check=True, capture_output=True)
        (folder,) = re.findall(r"scripts/sign-release (\w+)", step["run"])
        unsigned_copy(self.unsigned, os.path.join(workspace, folder))
        shim = os.path.join(self.scratch, "workflow-shim")
        os.mkdir(shim)
        path, seen = osslsigncode_stand_in(shim)
        temp = os.path.join(self.scratch, "runner-temp")
        os.mkdir(temp)
        result = run(["bash", "-e", "-c", step["run"]], cwd=workspace, capture_output=True, text=True,
                     stdin=subprocess.DEVNULL,
                     env=dict(os.environ, PATH=path, RUNNER_TEMP=temp, **{name: value(text) for name, text in step["env"].items()}))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(os.path.isfile(in_release(os.path.join(workspace, folder), "signed")))
        self.assertEqual(os.listdir(temp), [], "the step left the key behind")
        with open(seen, encoding="utf-8") as file:
            environment = file.read()
        self.assertIn(" -readpass /dev/fd/", environment, "the stand-in for osslsigncode never ran, or had no password")
        for name, secret in ("the password", password), ("the key", pkcs12[:64]):
            with self.subTest(secret=name):
                self.assertNotIn(secret, environment, f"osslsigncode's environment holds {name}")

    def test_an_empty_password_opens_a_key_that_has_one(self):
        # Signed as the release workflow signs: scripts/sign-release on a release made before.
        key, _ = throwaway_key(self.addCleanup, "")
        out = self.unsigned_copy("empty-password")
        script("sign-release", out, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": ""})
        exe = in_release(out, "signed")
        verified = run(["osslsigncode", "verify", "-CAfile", key.ca, "-in", exe], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        with zipfile.ZipFile(self.zip_of(out)) as package:
            self.assertEqual(package.read(f"{NAME}/Glyphnum.exe"), read(exe))

    def test_a_failed_signature_leaves_the_unsigned_release_as_it_was(self):
        key, _ = throwaway_key(self.addCleanup, "the right one")
        keys = os.path.dirname(key.pkcs12)
        pem = {"GLYPHNUM_SIGN_CERT": key.cert, "GLYPHNUM_SIGN_KEY": key.key}
        # A wrong password that passes the decryption's padding check, as about one in 200 does:
        # OpenSSL then finds the key's ASN.1 damaged, and says nothing of the password.
        for number in range(3000):
            candidate = f"wrong-{number}"
            opened = run(["openssl", "pkey", "-noout", "-in", key.key, "-passin", "stdin"], input=f"{candidate}\n",
                         capture_output=True, text=True)
            if opened.returncode != 0 and "bad decrypt" not in opened.stderr:
                break
        self.assertNotIn("bad decrypt", opened.stderr, "no wrong password in 3,000 passed the padding check")
        failures = {
            "no key": ({"GLYPHNUM_SIGN_CERT": ""}, "sign-release: GLYPHNUM_SIGN_CERT names no key"),
            "a key file that is not there": ({"GLYPHNUM_SIGN_CERT": os.path.join(keys, "none.p12")},
                                             f"sign-release: there is no file {keys}/none.p12"),
            "a wrong password": ({"GLYPHNUM_SIGN_PASSWORD": "a wrong one"},
                                 "the password does not open the PKCS#12 file (OpenSSL: mac verify failure)"),
            "a wrong password for a PEM key": (dict(pem, GLYPHNUM_SIGN_PASSWORD="a wrong one"),
                                               f"the password does not decrypt the key {key.key}"),
            "a wrong password that passes the padding check": (dict(pem, GLYPHNUM_SIGN_PASSWORD=candidate),
                                                               f"the password does not decrypt the key {key.key}"),
            "a time-stamp server that cannot be reached": ({
                "GLYPHNUM_SIGN_PASSWORD": "the right one", "GLYPHNUM_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
                "osslsigncode failed"),
        }
        for name, (env, message) in failures.items():
            with self.subTest(failure=name):
                out = self.unsigned_copy(name)
                before = folder_state(out)
                result = script("sign-release", out, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, **env}, check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(folder_state(out), before, "the failed signing changed the release")

    def test_a_package_whose_signing_fails_keeps_its_release_unsigned_for_sign_release(self):
        key, _ = throwaway_key(self.addCleanup, "the right one")
        out = os.path.join(self.scratch, "made-here", "dist")
        result = script("package", out, check=False,
                        env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "a wrong one"})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("the password does not open the PKCS#12 file", result.stderr)
        self.assertIn(f"package: the signing failed; the release is in {out}, unsigned: scripts/sign-release {out} signs "
                      "it without building again", result.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(os.listdir(self.unsigned)))
        self.assertEqual(read(self.zip_of(out)), read(self.zip_of(self.unsigned)))
        script("sign-release", out, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "the right one"})
        verified = run(["osslsigncode", "verify", "-CAfile", key.ca, "-in", in_release(out, "signed")],
                       capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)

    def test_a_package_whose_signing_fails_keeps_a_downloaded_signed_release(self):
        key, _ = throwaway_key(self.addCleanup, "the right one")
        signed = self.unsigned_copy("to-download")
        script("sign-release", signed, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "the right one"})
        out = os.path.join(self.scratch, "downloaded-then-packaged")
        os.mkdir(out)
        for suffix in ".zip", ".zip.sha256", ".buildinfo":
            shutil.copy(os.path.join(signed, NAME + suffix), out)
        before = folder_state(out)
        result = script("package", out, check=False,
                        env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "a wrong one"})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(f"package: the signing failed; {out} keeps the signed release it held", result.stderr)
        self.assertEqual(folder_state(out), before, "the failed signing replaced the signed release")

    def test_refuses_signing_settings_that_cannot_sign_before_anything_is_built(self):
        key, _ = throwaway_key(self.addCleanup, "")
        keys = os.path.dirname(key.pkcs12)
        cases = {
            "a key file that is not there": ({"GLYPHNUM_SIGN_CERT": os.path.join(keys, "none.p12")},
                                             f"package: there is no file {keys}/none.p12, which GLYPHNUM_SIGN_CERT names"),
            "a key that is not there": ({"GLYPHNUM_SIGN_CERT": key.cert, "GLYPHNUM_SIGN_KEY": os.path.join(keys, "none.pem")},
                                        f"package: there is no file {keys}/none.pem, which GLYPHNUM_SIGN_KEY names"),
            "a misspelled setting": ({"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_TIMESTAMP": "http://127.0.0.1:9/"},
                                     "package: GLYPHNUM_SIGN_TIMESTAMP is no signing setting; they are GLYPHNUM_SIGN_CERT,"),
            "a misspelled setting, with no key": ({"GLYPHNUM_SIGN_CRET": key.pkcs12},
                                                  "package: GLYPHNUM_SIGN_CRET is no signing setting"),
        }
        for number, (name, (env, message)) in enumerate(cases.items()):
            with self.subTest(settings=name):
                # The release's folder is made before anything is built: it must not be there.
                out = os.path.join(self.scratch, f"refused-settings-{number}")
                result = script("package", out, check=False, env=env)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out), "the refused run made the release's folder")

    # scripts/package makes a release again where it made it, but never replaces another one.
    def test_refuses_a_folder_that_holds_another_release_changing_nothing(self):
        key, _ = throwaway_key(self.addCleanup, "")
        signed = self.unsigned_copy("signed")
        script("sign-release", signed, env={"GLYPHNUM_SIGN_CERT": key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": ""})
        other = self.unsigned_copy("other-version")
        for suffix in ".zip", ".zip.sha256", ".buildinfo":
            os.rename(os.path.join(other, NAME + suffix), os.path.join(other, f"Glyphnum-0.9.0.0-win32{suffix}"))
        # The signed release's files as its release page gives them, with no release build; and its
        # ZIP alone, its program the one sign of the signature.
        downloaded, zip_alone = (os.path.join(self.scratch, name) for name in ("downloaded", "zip-alone"))
        for folder, suffixes in (downloaded, (".zip", ".zip.sha256", ".buildinfo")), (zip_alone, (".zip",)):
            os.mkdir(folder)
            for suffix in suffixes:
                shutil.copy(os.path.join(signed, NAME + suffix), folder)

        def signed_release(folder):
            return f"package: {folder} holds a signed release, which this run, with no key, would replace with an unsigned one"
        cases = {
            "a signed release, packaged unsigned": (signed, signed_release(signed)),
            "a downloaded signed release": (downloaded, signed_release(downloaded)),
            "a signed release's ZIP alone": (zip_alone, signed_release(zip_alone)),
            "another version's release": (other, f"package: {other} holds Glyphnum-0.9.0.0-win32.zip, of another "
                                          f"release: make version"),
        }
        for name, (folder, message) in cases.items():
            with self.subTest(case=name):
                before = folder_state(folder)
                result = script("package", folder, check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(folder_state(folder), before, "the refused run changed the folder")

    def test_reads_an_encrypted_zip_in_its_folder_as_no_signed_release(self):
        folder = self.unsigned_copy("encrypted")
        zip_path = os.path.join(folder, f"{NAME}.zip")
        with open(zip_path, "wb") as file:
            file.write(marked_encrypted(read(zip_path)))
        result = script("package", folder, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertEqual(read(zip_path), read(os.path.join(self.unsigned, f"{NAME}.zip")))

    def test_makes_the_same_release_again_in_its_folder(self):
        again = self.unsigned_copy("again")
        script("package", again)
        for suffix in ".zip", ".zip.sha256", ".buildinfo":
            self.assertEqual(read(os.path.join(again, NAME + suffix)), read(os.path.join(self.unsigned, NAME + suffix)))
        self.assertEqual(sorted(os.listdir(again)), sorted(os.listdir(self.unsigned)))


if __name__ == "__main__":
    unittest.main()
