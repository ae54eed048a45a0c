"""The release package: a ZIP named with the version, holding the program, the README and the
licence, made by cpack."""

import glob
import os
import tempfile
import unittest
import zipfile

from processes import run
from releases import NAME

EXE = os.environ["GLYPHNUM_EXE"]
SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
BUILD = os.environ["GLYPHNUM_BUILD_DIR"]
CPACK = os.environ["CMAKE_CPACK_COMMAND"]


class Package(unittest.TestCase):
    def test_zip_holds_program_readme_and_licence(self):
        with tempfile.TemporaryDirectory() as out:
            run(
                [CPACK, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                check=True, capture_output=True,
            )
            self.assertEqual([os.path.basename(path) for path in glob.glob(os.path.join(out, "*.zip"))], [f"{NAME}.zip"])
            with zipfile.ZipFile(os.path.join(out, f"{NAME}.zip")) as package:
                files = {info.filename: package.read(info) for info in package.infolist() if not info.is_dir()}
        expected = {}
        for name, path in ("Glyphnum.exe", EXE), ("README.md", f"{SOURCE}/README.md"), ("LICENSE", f"{SOURCE}/LICENSE"):
            with open(path, "rb") as original:
                expected[f"{NAME}/{name}"] = original.read()
        self.assertEqual(files, expected)


if __name__ == "__main__":
    unittest.main()
