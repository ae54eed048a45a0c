"""Building where a user keeps things: a source and build folder named with blanks, quotes, '$',
'&', backticks or accents gives the same program as a plain one, while the few characters that
CMake or ninja cannot take in a path are refused up front, naming the character. New settings given
to scripts/build take effect in a build folder that exists already, and settings holding control
characters are refused."""

import concurrent.futures
import os
import tempfile
import unittest

from processes import read, scratch_folder, script
from releases import cached, in_release

# A folder name with all that a shell, GNU windres's preprocessor command or a quoting bug would
# trip on: blanks, a quote, a command in backticks, a variable, an ampersand and an accent. Each
# broke the GCC build on its own before; one folder holding them all shows that none does now.
ODD_NAME = "it's `touch ran` $HOME & café"


class Folders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("build-test-", cls.addClassCleanup)

    def package(self, name):
        folder = os.path.join(self.scratch, name, "release")
        return folder, script("package", folder, check=False)

    def test_an_odd_folder_name_gives_the_same_program(self):
        with concurrent.futures.ThreadPoolExecutor() as pool:
            (plain, _), (odd, result) = pool.map(self.package, ["plain", ODD_NAME])
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(read(in_release(odd, "program")), read(in_release(plain, "program")))
        ran = [folder for folder, _, files in os.walk(self.scratch) if "ran" in files]
        self.assertEqual(ran, [], "a folder's name ran as a command")

    def test_a_folder_that_cannot_build_is_refused_naming_the_character(self):
        for char in ";", "[", "]", "|", '"', "\\":
            for command in "build", "package":
                with self.subTest(character=char, script=command):
                    folder = os.path.join(self.scratch, f"refused{char}folder", command)
                    result = script(command, folder, check=False)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(f"holds '{char}', which CMake or ninja cannot take in a path", result.stderr)
                    self.assertFalse(os.path.exists(folder))


class Settings(unittest.TestCase):
    def setUp(self):
        self.build = scratch_folder("settings-test-", self.addCleanup)

    def cached(self, name):
        return cached(self.build, name)

    def test_new_settings_take_effect_in_an_existing_build_folder(self):
        script("build", self.build, "-DGLYPHNUM_TESTS=OFF")
        before = read(os.path.join(self.build, "Glyphnum.exe"))
        script("build", self.build, "-DGLYPHNUM_PUBLISHER=Someone Else")
        self.assertEqual(self.cached("GLYPHNUM_PUBLISHER"), "Someone Else")
        after = read(os.path.join(self.build, "Glyphnum.exe"))
        self.assertIn("Someone Else".encode("utf-16-le"), after)
        self.assertNotEqual(after, before)

    def test_control_characters_in_the_publisher_settings_are_refused(self):
        cases = [("GLYPHNUM_PUBLISHER", "Glyphnum\x1b[2J developers"), ("GLYPHNUM_WEBSITE", "https://glyphnum\n.example"),
                 ("GLYPHNUM_PUBLISHER", "Glyphnum\x7f"), ("GLYPHNUM_WEBSITE", "https://glyphnum\x9b1m.example")]
        for setting, text in cases:
            with self.subTest(setting=setting, text=ascii(text)):
                build = tempfile.mkdtemp(dir=self.build)
                result = script("build", build, "-DGLYPHNUM_TESTS=OFF", f"-D{setting}={text}", check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"{setting} may not contain a control character", result.stderr)

if __name__ == "__main__":
    unittest.main()
