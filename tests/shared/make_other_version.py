"""Builds the program once more at another version and for another publisher, as a maintainer's bump
does it: a copy of the source tree as it is, committed or not, built once as it stands, then with
only project(VERSION) changed and the publisher settings given anew, built again in the same build
folder. The suites that check that every place which shows the version and the publisher follows
then see whether the second build remade all that depends on them."""

import os
import re
import shutil
import subprocess
import unittest

from processes import run

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
VERSION = os.environ["GLYPHNUM_VERSION"]
OTHER_VERSION = os.environ["GLYPHNUM_OTHER_VERSION"]
OTHER_PUBLISHER = os.environ["GLYPHNUM_OTHER_PUBLISHER"]
OTHER_WEBSITE = os.environ["GLYPHNUM_OTHER_WEBSITE"]
OTHER_BUILD = os.environ["GLYPHNUM_OTHER_BUILD"]  # its source goes beside it, in source/


class OtherVersion(unittest.TestCase):
    def build(self, copy, *options):
        built = run([os.path.join(copy, "scripts", "build"), OTHER_BUILD, "-DGLYPHNUM_TESTS=OFF", *options],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)

    def test_builds_at_another_version_in_a_kept_build_folder(self):
        self.assertNotEqual(OTHER_VERSION, VERSION)
        copy = os.path.join(os.path.dirname(OTHER_BUILD), "source")
        shutil.rmtree(os.path.dirname(OTHER_BUILD), ignore_errors=True)
        files = run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
         check=True, capture_output=True, text=True).stdout.split("\0")
        for file in filter(None, files):
            if os.path.lexists(os.path.join(SOURCE, file)):
                os.makedirs(os.path.dirname(os.path.join(copy, file)), exist_ok=True)
                shutil.copy2(os.path.join(SOURCE, file), os.path.join(copy, file), follow_symlinks=False)
        self.build(copy)
        first = os.stat(os.path.join(OTHER_BUILD, "Glyphnum.exe")).st_mtime_ns

        lists = os.path.join(copy, "CMakeLists.txt")
        with open(lists, encoding="utf-8") as file:
            text = file.read()
        changed, count = re.subn(rf"^project\(Glyphnum VERSION {re.escape(VERSION)} ", f"project(Glyphnum VERSION {OTHER_VERSION} ",
                                 text, flags=re.MULTILINE)
        self.assertEqual(count, 1, "CMakeLists.txt has no project() line with the version")
        with open(lists, "w", encoding="utf-8") as file:
            file.write(changed)
        self.build(copy, f"-DGLYPHNUM_PUBLISHER={OTHER_PUBLISHER}", f"-DGLYPHNUM_WEBSITE={OTHER_WEBSITE}")
        self.assertNotEqual(os.stat(os.path.join(OTHER_BUILD, "Glyphnum.exe")).st_mtime_ns, first,
                            "the bump did not build the program again")


if __name__ == "__main__":
    unittest.main()
