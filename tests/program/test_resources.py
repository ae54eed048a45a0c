"""Glyphnum.exe's resources as Windows reads them: the version record, the icon and the manifest,
through resprobe.exe."""

import json
import os
import pathlib
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import xml.parsers.expat

from processes import run
import windows
from releases import program_under_test
from texts import USAGE

EXE = pathlib.Path(program_under_test()[0])
RESPROBE = os.environ["GLYPHNUM_RESPROBE"]
SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
PUBLISHER = os.environ["GLYPHNUM_PUBLISHER"]
WEBSITE = os.environ["GLYPHNUM_WEBSITE"]
VERSION = os.environ["GLYPHNUM_VERSION"]  # the project's, which the record must name

VFT_APP = 1
VOS_NT_WINDOWS32 = 0x40004
US_ENGLISH, WESTERN_EUROPEAN = 0x409, 1252

EXPECTED_VERSION = {
    "file": VERSION,
    "product": VERSION,
    "type": VFT_APP,
    "os": VOS_NT_WINDOWS32,
    "flags": 0,
    "translations": [[US_ENGLISH, WESTERN_EUROPEAN]],
    "strings": {
        "Comments": WEBSITE,
        "CompanyName": PUBLISHER,
        # The usage text's first sentence, without its full stop.
        "FileDescription": USAGE.split("\n", 1)[0].removesuffix("."),
        "FileVersion": VERSION,
        "InternalName": "Glyphnum",
        "LegalCopyright": f"Copyright (C) {os.environ['GLYPHNUM_COPYRIGHT_YEARS']} {PUBLISHER}",
        "OriginalFilename": "Glyphnum.exe",
        "ProductName": "Glyphnum",
        "ProductVersion": VERSION,
    },
}

ICON_DIRECTORY_SIZE = 6 + 16  # the .ico file's header and its one entry, ahead of the picture

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
COMMON_CONTROLS_6 = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "*",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = windows.run(RESPROBE, EXE)
        if probe.returncode != 0:
            raise AssertionError(f"resprobe.exe failed: {probe.stderr!r}")
        cls.resources = json.loads(probe.stdout)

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
            run(
                [sys.executable, os.path.join(SOURCE, "res", "make-icon.py"), os.path.join(SOURCE, "res", "glyphnum-icon.txt"), made],
                check=True,
            )
            with open(made, "rb") as fresh, open(os.path.join(SOURCE, "res", "glyphnum.ico"), "rb") as committed:
                self.assertEqual(fresh.read(), committed.read(), "res/glyphnum.ico is out of date: run res/make-icon.py")

    def manifest(self):
        return ElementTree.fromstring(self.resources["manifest"].encode("utf-8"))

    def test_manifest_asks_for_the_rights_of_whoever_starts_it(self):
        levels = self.manifest().findall(f".//{ASM_V3}requestedExecutionLevel")
        self.assertEqual([level.attrib for level in levels], [{"level": "asInvoker", "uiAccess": "false"}])

    def test_manifest_asks_for_a_sharp_themed_box(self):
        # Per-monitor v2 DPI awareness where Windows 10 (1703 and later) has it, under which Windows
        # scales the box to each screen itself, and system awareness everywhere else: Vista to 8.1
        # read dpiAware, Windows 10 1607 dpiAwareness's first value it knows. Per-monitor v1 is never
        # asked for, since under it the program must scale its own windows on WM_DPICHANGED. Common
        # Controls 6 for the box's theme.
        settings = self.manifest().findall(f"{ASM_V3}application/{ASM_V3}windowsSettings/*")
        self.assertEqual(
            {setting.tag: setting.text for setting in settings},
            {f"{SETTINGS_2005}dpiAware": "true", f"{SETTINGS_2016}dpiAwareness": "PerMonitorV2, System"},
        )
        dependencies = self.manifest().findall(f"{ASM_V1}dependency/{ASM_V1}dependentAssembly/{ASM_V1}assemblyIdentity")
        self.assertEqual([dependency.attrib for dependency in dependencies], [COMMON_CONTROLS_6])

    def test_manifest_declares_no_namespace_twice_on_one_element(self):
        # Windows XP SP2 refuses to start a program whose manifest does.
        parser = xml.parsers.expat.ParserCreate()
        parser.ordered_attributes = True
        repeated = []

        def start(name, attributes):
            namespaces = [value for key, value in zip(attributes[::2], attributes[1::2]) if key.startswith("xmlns")]
            if len(set(namespaces)) != len(namespaces):
                repeated.append(name)

        parser.StartElementHandler = start
        parser.Parse(self.resources["manifest"].encode("utf-8"), True)
        self.assertEqual(repeated, [])


if __name__ == "__main__":
    unittest.main()
