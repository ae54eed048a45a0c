"""Glyphnum.exe's resources as Windows reads them: the version record, the icon and the manifest,
through resprobe.exe."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import windows

EXE = pathlib.Path(os.environ["GLYPHNUM_EXE"])
RESPROBE = os.environ["GLYPHNUM_RESPROBE"]
SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
PUBLISHER = os.environ["GLYPHNUM_PUBLISHER"]
WEBSITE = os.environ["GLYPHNUM_WEBSITE"]

VFT_APP = 1
VOS_NT_WINDOWS32 = 0x40004
US_ENGLISH, WESTERN_EUROPEAN = 0x409, 1252

EXPECTED_VERSION = {
    "file": "1.0.0.0",
    "product": "1.0.0.0",
    "type": VFT_APP,
    "os": VOS_NT_WINDOWS32,
    "flags": 0,
    "translations": [[US_ENGLISH, WESTERN_EUROPEAN]],
    "strings": {
        "Comments": WEBSITE,
        "CompanyName": PUBLISHER,
        "FileDescription": "Display the ASCII or UNICODE character that corresponding to the given code",
        "FileVersion": "1.0.0.0",
        "InternalName": "Glyphnum",
        "LegalCopyright": f"Copyright (C) 2026 {PUBLISHER}",
        "OriginalFilename": "Glyphnum.exe",
        "ProductName": "Glyphnum",
        "ProductVersion": "1.0.0.0",
    },
}

ICON_DIRECTORY_SIZE = 6 + 16  # the .ico file's header and its one entry, ahead of the picture


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = windows.start(RESPROBE, EXE, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = probe.communicate(timeout=60)
        if probe.returncode != 0:
            raise AssertionError(f"resprobe.exe failed: {err!r}")
        cls.resources = json.loads(out)

    def test_version_record(self):
        self.assertEqual(self.resources["version"], EXPECTED_VERSION)

    def test_icon_is_the_committed_picture_at_32_by_32_in_16_colours(self):
        icon = self.resources["icon"]
        self.assertEqual(icon["entries"], [{"width": 32, "height": 32, "colors": 16, "bits": 4}])
        self.assertEqual(icon["loaded"], [32, 32])
        with open(os.path.join(SOURCE, "res", "glyphnum.ico"), "rb") as committed:
            self.assertEqual(bytes.fromhex(icon["image"]), committed.read()[ICON_DIRECTORY_SIZE:])

    def test_committed_icon_is_made_from_its_text_picture(self):
        with tempfile.TemporaryDirectory() as scratch:
            made = os.path.join(scratch, "glyphnum.ico")
            subprocess.run(
                [sys.executable, os.path.join(SOURCE, "res", "make-icon"), os.path.join(SOURCE, "res", "glyphnum-icon.txt"), made],
                check=True,
            )
            with open(made, "rb") as fresh, open(os.path.join(SOURCE, "res", "glyphnum.ico"), "rb") as committed:
                self.assertEqual(fresh.read(), committed.read(), "res/glyphnum.ico is out of date: run res/make-icon")

    def test_manifest_asks_for_the_rights_of_whoever_starts_it(self):
        manifest = ElementTree.fromstring(self.resources["manifest"].encode("utf-8"))
        levels = manifest.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual([level.attrib for level in levels], [{"level": "asInvoker", "uiAccess": "false"}])


if __name__ == "__main__":
    unittest.main()
