"""Builds the program once more at another version, for the suites that check that every place
which shows the version follows project(VERSION): a copy of the source tree as it is, committed or
not, in which only that one line is changed."""

import os
import re
import shutil
import subprocess
import unittest

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
VERSION = os.environ["GLYPHNUM_VERSION"]
OTHER_VERSION = os.environ["GLYPHNUM_OTHER_VERSION"]
OTHER_BUILD = os.environ["GLYPHNUM_OTHER_BUILD"]  # its source goes beside it, in source/


class OtherVersion(unittest.TestCase):
    def test_builds_at_another_version(self):
        self.assertNotEqual(OTHER_VERSION, VERSION)
        copy = os.path.join(os.path.dirname(OTHER_BUILD), "source")
        shutil.rmtree(os.path.dirname(OTHER_BUILD), ignore_errors=True)
        files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                               check=True, capture_output=True, text=True).stdout.split("\0")
        for file in filter(None, files):
            if os.path.lexists(os.path.join(SOURCE, file)):
                os.makedirs(os.path.dirname(os.path.join(copy, file)), exist_ok=True)
                shutil.copy2(os.path.join(SOURCE, file), os.path.join(copy, file), follow_symlinks=False)
        lists = os.path.join(copy, "CMakeLists.txt")
        with open(lists, encoding="utf-8") as file:
            text = file.read()
        changed, count = re.subn(rf"^project\(Glyphnum VERSION {re.escape(VERSION)} ", f"project(Glyphnum VERSION {OTHER_VERSION} ",
                                 text, flags=re.MULTILINE)
        self.assertEqual(count, 1, "CMakeLists.txt has no project() line with the version")
        with open(lists, "w", encoding="utf-8") as file:
            file.write(changed)
        built = subprocess.run([os.path.join(copy, "scripts", "build"), OTHER_BUILD, "-DGLYPHNUM_TESTS=OFF"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        self.assertTrue(os.path.isfile(os.path.join(OTHER_BUILD, "Glyphnum.exe")))


if __name__ == "__main__":
    unittest.main()
