"""The commands as a newcomer first tries them: every command in scripts/ but run and test (which
hand every argument on, to the program and to ctest) answers -h and --help with its usage line and
its sentence, on standard output, with status 0, having run nothing; refuses an option it does not
take, and a value that begins with '-', with its usage on standard error and status 2. The
release's steps read the version that CMake reads, however project() is laid out. And
scripts/lib/check-display, the tests' display fixture, fails at once, saying which, when there is
no display, and when no X server serves the one that DISPLAY names, rather than let every console
and message-box test fail later with nothing to say why. scripts/lib/wine-prefix, the tests' Wine
fixture, leaves a fresh build a Wine server that stays, so that no test's Wine program starts one
that holds the test's pipes open after it ends."""

import os
import re
import subprocess
import sys
import unittest

from processes import SOURCE, run, scratch_folder

# Every command of scripts/, as a newcomer finds them there: its files, not its folders.
COMMANDS = sorted(name for name in os.listdir(os.path.join(SOURCE, "scripts"))
                  if os.path.isfile(os.path.join(SOURCE, "scripts", name)) and name not in ("run", "test"))
# What a command would start to do anything at all: each is a stand-in that leaves a mark.
TOOLS = ["apt-get", "sudo", "dpkg", "dpkg-query", "cmake", "ninja", "git", "osslsigncode", "wine", "Xvfb", "hyperfine",
         "tar", "npm", "shellcheck"]


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("commands-test-", cls.addClassCleanup)
        cls.shim = os.path.join(cls.scratch, "shim")
        os.mkdir(cls.shim)
        cls.ran = os.path.join(cls.scratch, "ran")
        for tool in TOOLS:
            with open(os.path.join(cls.shim, tool), "w") as stand_in:
                stand_in.write(f'#!/bin/sh\necho "{tool} $*" >>"{cls.ran}"\nexit 1\n')
            os.chmod(os.path.join(cls.shim, tool), 0o755)

    def command(self, name, *args):
        """scripts/NAME run with args in an empty folder, every tool it could start a stand-in."""
        folder = os.path.join(self.scratch, f"{name}-{len(os.listdir(self.scratch))}")
        os.mkdir(folder)
        # What an earlier command ran is its own failure, not this one's.
        if os.path.exists(self.ran):
            os.remove(self.ran)
        result = run([os.path.join(SOURCE, "scripts", name), *args], cwd=folder, stdin=subprocess.DEVNULL,
                     capture_output=True, text=True, env=dict(os.environ, PATH=f"{self.shim}:{os.environ['PATH']}"))
        return result, folder

    def header(self, name):
        """The usage line and the sentence at the head of scripts/NAME."""
        with open(os.path.join(SOURCE, "scripts", name), encoding="utf-8") as file:
            text = file.read()
        usage = re.search(r"^#? *(scripts/\S.*)$", text, re.MULTILINE).group(1)
        return usage, text.split("\n")[1].lstrip('#" ').split(" ")[0]

    def test_every_command_answers_help_and_refuses_what_it_does_not_take_running_nothing(self):
        # -h and --help; then the first argument that begins with '-': an unknown option, or a
        # folder, tag, package or number that would begin with one.
        for name in COMMANDS:
            usage, first_word = self.header(name)
            for option, status in ("-h", 0), ("--help", 0), ("--no-such-option", 2), ("-x", 2):
                with self.subTest(command=name, option=option):
                    result, folder = self.command(name, option)
                    shown, quiet = (result.stdout, result.stderr) if status == 0 else (result.stderr, result.stdout)
                    self.assertEqual((result.returncode, quiet), (status, ""))
                    self.assertTrue(shown.startswith(f"usage: {usage}\n"), shown)
                    if status == 0:
                        self.assertTrue(shown.startswith(f"usage: {usage}\n\n{first_word} "), shown)
                        self.assertIn("(see docs/", " ".join(shown.split()), "the help names no page of docs/")
                    self.assertEqual(os.listdir(folder), [], "the command made something")
                    self.assertEqual(marks(self.ran), "", "the command ran these")


class ReleaseSetUp(unittest.TestCase):
    def test_a_fresh_machine_gets_what_each_release_profile_needs_and_no_more(self):
        # A machine with no package installed: each tool a stand-in, apt-get's writing down what
        # it was asked to install. None of the test stack (Wine and its i386 part, Xvfb,
        # GoogleTest, SoftHSM2, OpenSC) belongs to a release's profile.
        toolchain = {"gcc": [], "clang": ["clang", "lld", "llvm"]}[os.environ.get("GLYPHNUM_TOOLCHAIN") or "gcc"]
        profiles = {
            "--build": ["cmake", "ninja-build", "git", "g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686", "python3",
                        "python3-asn1crypto", *toolchain],
            "--verify": ["git", "ca-certificates", "python3", "python3-asn1crypto", "osslsigncode", "openssl", "mmdebstrap",
                         "debian-archive-keyring", *([] if os.geteuid() == 0 else ["uidmap"])],
            "--publish": ["git", "python3", "python3-yaml"],
        }
        for profile, expected in profiles.items():
            with self.subTest(profile=profile):
                scratch = scratch_folder("setup-test-", self.addCleanup)
                asked = os.path.join(scratch, "asked")
                stand_ins = {"dpkg-query": "exit 1", "dpkg": "exit 0", "sudo": 'exec "$@"',
                             "apt-get": f'echo "$*" >>"{asked}"'}
                for tool, body in stand_ins.items():
                    with open(os.path.join(scratch, tool), "w", encoding="utf-8") as stand_in:
                        stand_in.write(f"#!/bin/sh\n{body}\n")
                    os.chmod(os.path.join(scratch, tool), 0o755)
                result = run([os.path.join(SOURCE, "scripts", "setup"), profile], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True,
                             env=dict(os.environ, PATH=f"{scratch}:{os.environ['PATH']}", TMPDIR=scratch))
                self.assertEqual(result.returncode, 0, result.stderr)
                installed = marks(asked).splitlines()[-1].split()
                self.assertEqual(installed[installed.index("--no-install-recommends") + 1:], expected)
                self.assertEqual(marks(asked).splitlines()[0], "update -q", "apt-get update did not come first")


class ReleaseVersion(unittest.TestCase):
    def test_the_release_reads_the_version_that_cmake_reads_however_project_is_laid_out(self):
        version = run([sys.executable, os.path.join(SOURCE, "scripts", "release"), "workflow", "version"], check=True,
                      capture_output=True, text=True).stdout
        self.assertEqual(version, os.environ["GLYPHNUM_VERSION"] + "\n")
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
            text = file.read()
        # The same call, its arguments over several lines, in another order, with a comment.
        call = re.search(r"^project\((Glyphnum) (VERSION \S+) (DESCRIPTION \"[^\"]*\") (LANGUAGES [^)]*)\)$", text, re.MULTILINE)
        self.assertIsNotNone(call, "CMakeLists.txt's project() is not laid out as this test expects")
        scratch = scratch_folder("project-test-", self.addCleanup)
        with open(os.path.join(scratch, "CMakeLists.txt"), "w", encoding="utf-8") as file:
            file.write(text.replace(call.group(0), f"project(\n  {call.group(1)} # the program\n  {call.group(3)}\n"
                                                   f"  {call.group(4)}\n  {call.group(2)})"))
        sys.path.insert(0, os.path.join(SOURCE, "scripts"))
        from release import tree

        self.assertEqual(tree.project(scratch), tree.project(SOURCE))
        self.assertEqual(tree.project(scratch)["version"], os.environ["GLYPHNUM_VERSION"])


def marks(path):
    """What the stand-ins wrote down: the tools that ran, with their arguments."""
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as file:
        return file.read()


class CheckDisplay(unittest.TestCase):
    def check(self, display):
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        if display is not None:
            env["DISPLAY"] = display
        return run([os.path.join(SOURCE, "scripts", "lib", "check-display")], env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True)

    def test_refuses_what_is_no_display_saying_which(self):
        # A display number that no server here listens on: the tests start theirs at low numbers.
        free = next(number for number in range(7000, 8000) if not os.path.exists(f"/tmp/.X11-unix/X{number}"))
        cases = {
            "none": (None, "check-display: DISPLAY is not set."),
            "empty": ("", "check-display: DISPLAY is not set."),
            "no server": (f":{free}", f"check-display: no X server listens on display :{free}."),
            "no server, a screen named": (f":{free}.0", f"check-display: no X server listens on display :{free}.0."),
        }
        for name, (display, message) in cases.items():
            with self.subTest(display=name):
                result = self.check(display)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertIn("scripts/test", result.stderr)


class WinePrefix(unittest.TestCase):
    def test_a_fresh_prefix_keeps_its_server(self):
        # A server that Wine starts by itself ends some 3 s after its last process, and the next
        # Wine program starts another, which holds that program's standard output and error, with
        # the background processes it brings: a test reading them to their end, while a probe of
        # its keeps the server busy, would wait for ever. The fixture's own server stays.
        build = scratch_folder("wine-prefix-test-", self.addCleanup)
        wine_env = os.path.join(SOURCE, "scripts", "lib", "wine-env")
        self.addCleanup(run, [wine_env, build, "sh", "-c", "wineserver -k || true"], stdin=subprocess.DEVNULL,
                        capture_output=True)
        run([os.path.join(SOURCE, "scripts", "lib", "wine-prefix"), build], check=True, stdin=subprocess.DEVNULL,
            capture_output=True)
        waiting = subprocess.Popen([wine_env, build, "wineserver", "-w"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            waiting.wait(timeout=10)
            self.fail("the prefix's Wine server ended with its last process: the next test's program would start one")
        except subprocess.TimeoutExpired:
            pass
        finally:
            waiting.kill()
            waiting.wait()


if __name__ == "__main__":
    unittest.main()
