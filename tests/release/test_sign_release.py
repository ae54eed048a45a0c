"""scripts/sign-release, which the release workflow's sign job runs on the files that both builds
made alike: it signs only a release that scripts/package made of this checkout's commit and
version, unsigned, whose program and ZIP are those its record names, with this checkout's own
steps, and each refusal says what it found and changes nothing; it signs the bytes that it checked,
whatever takes their place in the folder meanwhile; and a signing setting that it does not know is
refused, naming the known ones."""

import os
import re
import shutil
import unittest
import zipfile

from processes import SOURCE, read, run, scratch_folder, script
from release.key import SETTINGS
from releases import VERSION, in_release
from signing import NAME, UNSIGNED_RELEASE, folder_state, throwaway_key, unsigned_copy


# Writes, where Python looks for the bytecode of the source SOURCE, code that leaves the file MARKER.
PLANT = """
import importlib._bootstrap_external as external, importlib.util, os, sys
source, marker = sys.argv[1:]
code = compile(f"open({marker!r}, 'w').close()", source, "exec")
cache, stat = importlib.util.cache_from_source(source), os.stat(source)
os.makedirs(os.path.dirname(cache), exist_ok=True)
with open(cache, "wb") as out:
    out.write(external._code_to_timestamp_pyc(code, stat.st_mtime, stat.st_size))
"""


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def flipped(path):
    """Changes one byte in the middle of the file at path."""
    data = bytearray(read(path))
    data[len(data) // 2] ^= 1
    write(path, bytes(data))


class SignRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("sign-release-test-", cls.addClassCleanup)
        cls.key, _ = throwaway_key(cls.addClassCleanup, "")

    def copy(self, name):
        return unsigned_copy(UNSIGNED_RELEASE, os.path.join(self.scratch, name))

    def sign(self, folder, root=SOURCE, **env):
        return script("sign-release", folder, root=root, check=False,
                      env={"GLYPHNUM_SIGN_CERT": self.key.pkcs12, "GLYPHNUM_SIGN_PASSWORD": "", **env})

    def assert_refused(self, folder, message, root=SOURCE, **env):
        before = folder_state(folder)
        result = self.sign(folder, root, **env)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(message, result.stderr)
        self.assertEqual(folder_state(folder), before, "the refused signing changed the folder")

    def test_refuses_a_release_that_it_cannot_vouch_for(self):
        def field(name, value):
            def change(folder):
                record = os.path.join(folder, f"{NAME}.buildinfo")
                text = read(record).decode()
                write(record, re.sub(rf"^{name}: .*$", f"{name}: {value}", text, count=1, flags=re.MULTILINE).encode())
            return change

        head = run(["git", "-C", SOURCE, "rev-parse", "HEAD"], check=True, capture_output=True, text=True).stdout.strip()
        other = "0" * 40
        cases = {
            "a record of another commit": (field("Commit", other), lambda folder: (
                f"sign-release: the release in {folder} is of commit {other}, but this checkout is at {head}")),
            "a record of another version": (field("Version", "9.9.9.9"), lambda folder: (
                f"sign-release: the build record in {folder} is not of version {VERSION}")),
            "a release signed already": (field("Signed", "yes"), lambda folder: (
                f"sign-release: the release in {folder} is signed already")),
            "a program that the record does not name": (lambda folder: flipped(in_release(folder, "program")), lambda folder: (
                f"sign-release: {in_release(folder, 'program')} is not the program that the build record names")),
            "a ZIP that the record does not name": (lambda folder: flipped(os.path.join(folder, f"{NAME}.zip")), lambda folder: (
                f"sign-release: {os.path.join(folder, NAME)}.zip is not the ZIP that the build record names")),
        }
        for number, (name, (change, message)) in enumerate(cases.items()):
            with self.subTest(release=name):
                folder = self.copy(f"refused-{number}")
                change(folder)
                self.assert_refused(folder, message(folder))

    def clone(self, name):
        clone = os.path.join(self.scratch, name)
        run(["git", "clone", "-q", SOURCE, clone], check=True, capture_output=True)
        return clone

    def test_runs_with_the_key_only_the_steps_of_its_commit(self):
        # Each file leaves a mark when Python runs it.
        marker = os.path.join(self.scratch, "stray-ran")
        stray = f"open({marker!r}, 'w').close()\n"
        cases = {
            "a change to a step": ("scripts/release/key.py", "a"),
            "an untracked module of a standard module's name": ("scripts/shutil.py", "w"),
            "an untracked package in place of a step": ("scripts/release/sign/__init__.py", "w"),
        }
        for number, (name, (path, mode)) in enumerate(cases.items()):
            with self.subTest(case=name):
                clone = self.clone(f"stray-clone-{number}")
                os.makedirs(os.path.dirname(os.path.join(clone, path)), exist_ok=True)
                with open(os.path.join(clone, path), mode, encoding="utf-8") as file:
                    file.write(stray)
                refused = f"scripts/ holds files that are not as committed: {path}; a command that holds the key runs only"
                self.assert_refused(self.copy(f"stray-{number}"), f"sign-release: {refused}", root=clone)
                out = os.path.join(self.scratch, f"stray-package-{number}")
                packaged = script("package", out, root=clone, check=False, env={"GLYPHNUM_SIGN_CERT": self.key.pkcs12})
                self.assertEqual(packaged.returncode, 1, packaged.stdout)
                self.assertIn(f"package: {refused}", packaged.stderr)
                self.assertFalse(os.path.exists(out), "package made the release's folder")
                self.assertFalse(os.path.exists(marker), "the stray file ran")

        # With no key, package goes on, and still runs nothing of what was not committed.
        clone = self.clone("stray-no-key")
        with open(os.path.join(clone, "scripts", "shutil.py"), "w", encoding="utf-8") as file:
            file.write(stray)
        script("package", os.path.join(self.scratch, "stray-no-key-release"), root=clone)
        self.assertFalse(os.path.exists(marker), "the stray file ran")

    def test_no_flag_of_the_index_hides_a_change_and_no_program_meets_the_password(self):
        marker = os.path.join(self.scratch, "hidden-ran")
        # What each program that must never run writes down: that it ran, and the password if it
        # had it, in its environment or on a pipe it found.
        leak = (f"import os\nwith open({marker!r}, 'a') as out: out.write(repr(dict(os.environ)) + '\\n')\n")
        for flag in "--assume-unchanged", "--skip-worktree":
            with self.subTest(index=flag):
                clone = self.clone(f"hidden-clone{flag}")
                run(["git", "-C", clone, "update-index", flag, "scripts/release/key.py"], check=True)
                with open(os.path.join(clone, "scripts", "release", "key.py"), "a", encoding="utf-8") as file:
                    file.write(leak)
                self.assertEqual(run(["git", "-C", clone, "status", "--porcelain"], capture_output=True, text=True).stdout, "")
                self.assert_refused(self.copy(f"hidden{flag}"), "sign-release: scripts/ holds files that are not as"
                                    " committed: scripts/release/key.py", root=clone)

        # A user's site and a PYTHONPATH that Python would run code from, and an fsmonitor in the
        # clone's own configuration, which git status would start.
        clone = self.clone("hostile-environment-clone")
        home, path = os.path.join(self.scratch, "home"), os.path.join(self.scratch, "pythonpath")
        site = run(["/usr/bin/python3", "-c", "import site; print(site.getusersitepackages())"], env={"HOME": home},
                   check=True, capture_output=True, text=True).stdout.strip()
        os.makedirs(site)
        os.makedirs(path)
        with open(os.path.join(site, "glyphnum-test.pth"), "w", encoding="utf-8") as file:
            file.write("import os; exec(" + repr(leak) + ")\n")
        with open(os.path.join(path, "sitecustomize.py"), "w", encoding="utf-8") as file:
            file.write(leak)
        monitor = os.path.join(self.scratch, "fsmonitor")
        with open(monitor, "w", encoding="utf-8") as file:
            file.write(f"#!/bin/sh\nenv >>{marker}\n")
        os.chmod(monitor, 0o755)
        run(["git", "-C", clone, "config", "core.fsmonitor", monitor], check=True)
        folder = self.copy("hostile-environment")
        key, _ = throwaway_key(self.addCleanup, "secret-of-the-test")
        signed = self.sign(folder, root=clone, HOME=home, PYTHONPATH=path, GLYPHNUM_SIGN_CERT=key.pkcs12,
                           GLYPHNUM_SIGN_PASSWORD="secret-of-the-test")
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertFalse(os.path.exists(marker), "code from outside the commit ran: " + (read(marker).decode()[:300]
                                                                                          if os.path.exists(marker) else ""))

    def test_refuses_what_would_pass_the_check_unchecked(self):
        # -- before the folder; a checkout whose .git git cannot read.
        folder = self.copy("dashes")
        before = folder_state(folder)
        result = script("sign-release", "--", folder, check=False, env={"GLYPHNUM_SIGN_CERT": self.key.pkcs12})
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("sign-release: -- is not taken", result.stderr)
        self.assertEqual(folder_state(folder), before)
        clone = self.clone("unreadable-clone")
        with open(os.path.join(clone, ".git", "HEAD"), "w", encoding="utf-8") as file:
            file.write("ref: refs/heads/nowhere\n")
        self.assert_refused(self.copy("unreadable"), "sign-release: git cannot say that scripts/ is as committed", root=clone)

    def test_reads_no_bytecode_of_the_trees_own(self):
        # Bytecode for a step, planted in its __pycache__ as Python would take it for the source
        # (the source's time and size in its header): it is never read.
        clone = self.clone("planted-bytecode-clone")
        marker = os.path.join(self.scratch, "planted-ran")
        step = os.path.join(clone, "scripts", "release", "messages.py")
        run(["/usr/bin/python3", "-c", PLANT, step, marker], check=True, capture_output=True)
        folder = self.copy("planted-bytecode")
        result = self.sign(folder, root=clone)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(marker), "the planted bytecode ran")

    def test_refuses_a_setting_that_it_does_not_know(self):
        # The settings named as the signing takes them: repo.docs holds the docs' table to the same.
        self.assert_refused(self.copy("misspelled"), "sign-release: GLYPHNUM_SIGN_TIMESTAMP is no signing setting; they are "
                            f"{', '.join(SETTINGS)}, and GLYPHNUM_SIGN_PASSWORD or GLYPHNUM_SIGN_PASSWORD_FD for the password",
                            GLYPHNUM_SIGN_TIMESTAMP="http://127.0.0.1:9/")

    def test_signs_the_program_it_checked_when_another_takes_its_place(self):
        # Another program is renamed over the folder's at the last moment: as osslsigncode starts.
        folder = self.copy("swapped")
        program = in_release(folder, "program")
        other = os.path.join(self.scratch, "other.exe")
        shutil.copy(program, other)
        flipped(other)
        shim = os.path.join(self.scratch, "swap-shim")
        os.mkdir(shim)
        with open(os.path.join(shim, "osslsigncode"), "w") as stand_in:
            stand_in.write(f'#!/bin/sh\n[ "$1" != sign ] || {{ cp "{other}" "{program}.new" && mv -f "{program}.new" "{program}"; }}\n'
                           f'exec "{shutil.which("osslsigncode")}" "$@"\n')
        os.chmod(os.path.join(shim, "osslsigncode"), 0o755)
        checked = read(program)
        result = self.sign(folder, PATH=f"{shim}:{os.environ['PATH']}")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(program), read(other), "the stand-in did not put the other program in place")
        stripped = os.path.join(self.scratch, "stripped.exe")
        run(["osslsigncode", "remove-signature", "-in", in_release(folder, "signed"), "-out", stripped], check=True,
            capture_output=True)
        self.assertEqual(read(stripped), checked, "the key signed another program than the one that was checked")
        with zipfile.ZipFile(os.path.join(folder, f"{NAME}.zip")) as package:
            self.assertEqual(package.read(f"{NAME}/Glyphnum.exe"), read(in_release(folder, "signed")))


if __name__ == "__main__":
    unittest.main()
