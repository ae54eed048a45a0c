"""Glyphnum.exe's file: what its headers promise, what it imports, its size, and that the same
sources always give the same bytes. A signed file must keep every promise of the unsigned one."""

import os
import re
import tempfile
import unittest

from processes import run
from releases import program_under_test
from release.pe import PortableExecutable
from headers import (
    IMAGE_DIRECTORY_ENTRY_BASERELOC,
    IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE,
    IMAGE_DLLCHARACTERISTICS_NO_SEH,
    IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
    IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE,
    IMAGE_FILE_32BIT_MACHINE,
    IMAGE_FILE_EXECUTABLE_IMAGE,
    IMAGE_FILE_MACHINE_I386,
    IMAGE_FILE_RELOCS_STRIPPED,
    IMAGE_SUBSYSTEM_WINDOWS_CUI,
    headers,
)

EXE, MAP = program_under_test()
SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
CMAKE = os.environ["CMAKE_COMMAND"]
# The link map of the build that made EXE.

MAX_SIZE = 8192
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "shell32.dll", "ntdll.dll"}


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as exe:
            cls.data = exe.read()
        cls.pe = PortableExecutable(cls.data)
        cls.headers = headers(cls.data)

    def test_headers(self):
        pe = self.headers
        expected = {
            "machine": IMAGE_FILE_MACHINE_I386,
            "an executable for 32-bit machines": True,
            "relocations kept": True,
            "subsystem": IMAGE_SUBSYSTEM_WINDOWS_CUI,
            "subsystem version": (5, 0),
            "operating-system version": (5, 0),
            "ASLR-compatible": True,
            "DEP-compatible": True,
            "uses no structured exception handling": True,
            "terminal-server aware": True,
            "relocation section present": True,
            "link timestamp": 0,
        }
        actual = {
            "machine": pe.machine,
            "an executable for 32-bit machines": pe.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE != 0
            and pe.characteristics & IMAGE_FILE_32BIT_MACHINE != 0,
            "relocations kept": pe.characteristics & IMAGE_FILE_RELOCS_STRIPPED == 0,
            "subsystem": pe.subsystem,
            "subsystem version": pe.subsystem_version,
            "operating-system version": pe.os_version,
            "ASLR-compatible": pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE != 0,
            "DEP-compatible": pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_NX_COMPAT != 0,
            "uses no structured exception handling": pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH != 0,
            "terminal-server aware": pe.dll_characteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE != 0,
            "relocation section present": self.pe.directories[IMAGE_DIRECTORY_ENTRY_BASERELOC][1] > 0
            and any(name == ".reloc" for name, *_ in self.pe.sections),
            "link timestamp": pe.timestamp,
        }
        self.assertEqual(actual, expected)

    def test_imports_only_system_libraries(self):
        imports = self.pe.imports()
        self.assertLessEqual(set(imports), ALLOWED_IMPORTS)
        self.assertEqual(imports["ntdll.dll"], ["_wtoi"])

    def test_entry_point_is_tool_main(self):
        # GNU ld's map gives the symbol's virtual address, lld's its address relative to the image.
        with open(MAP) as link_map:
            text = link_map.read()
        gnu = re.search(r"^\s+0x([0-9a-f]+)\s+ToolMain@0$", text, re.MULTILINE)
        lld = re.search(r"^([0-9a-f]+) [0-9a-f]+ +\d+ +_ToolMain@0$", text, re.MULTILINE)
        self.assertTrue(gnu or lld, "ToolMain@0 is not in the link map")
        if gnu:
            self.assertEqual(self.headers.image_base + self.headers.entry_point, int(gnu.group(1), 16))
        else:
            self.assertEqual(self.headers.entry_point, int(lld.group(1), 16))

    def test_size_with_all_resources(self):
        self.assertLessEqual(self.pe.unsigned_size(), MAX_SIZE)

    def test_the_sections_and_imports_are_those_the_build_docs_name(self):
        # Each row of the size table names a part; GNU ld's .idata is GCC's alone. The bytes of each
        # part are what `python3 scripts/release pe sections` prints, and no table holds them.
        with open(os.path.join(SOURCE, "docs", "building.md"), encoding="utf-8") as file:
            text = file.read()
        rows = re.findall(r"^\| (headers|`[^|]*`) \| [^|]* \|$", text, re.MULTILINE)
        self.assertEqual(rows[0], "headers", "the size table of docs/building.md is not where it was")
        named = {name for row in rows[1:] for name in re.findall(r"`([^`]*)`", row)}
        present = {section[0] for section in self.pe.sections}
        self.assertLessEqual(present, named, "the program has sections that the size table does not name")
        clang = "clang" in os.path.basename(os.environ["CMAKE_CXX_COMPILER"])
        self.assertEqual(".idata" in present, not clang, "GNU ld's import tables are its own section, lld's are in .rdata")
        for part in ".text", ".rdata", ".rsrc", ".reloc":
            self.assertIn(part, present)
        imported = sum(len(functions) for functions in self.pe.imports().values())
        self.assertIn(f"Both import the same {imported} functions, {len(self.pe.imports()['kernel32.dll'])} of them from "
                      "kernel32.", text)

    def test_same_sources_give_the_same_bytes(self):
        if self.pe.unsigned_size() != len(self.data):
            self.skipTest("a signed release is compared with a build of its commit by scripts/verify-release")
        # A second build elsewhere, from nothing, with the same generator and compiler: no timestamp
        # or path may reach the file.
        names = "GLYPHNUM_PUBLISHER", "GLYPHNUM_WEBSITE", "CMAKE_BUILD_TYPE", "CMAKE_MAKE_PROGRAM"
        if os.environ["CMAKE_TOOLCHAIN_FILE"]:
            names += ("CMAKE_TOOLCHAIN_FILE",)
        else:
            names += ("CMAKE_CXX_COMPILER", "CMAKE_RC_COMPILER")
        settings = [f"-D{name}={os.environ[name]}" for name in names]
        generator = os.environ["CMAKE_GENERATOR"]
        with tempfile.TemporaryDirectory() as build:
            run(
                [CMAKE, "-S", SOURCE, "-B", build, "-G", generator, "-DGLYPHNUM_TESTS=OFF", *settings],
                check=True, capture_output=True,
            )
            run([CMAKE, "--build", build, "--target", "Glyphnum"], check=True, capture_output=True)
            with open(os.path.join(build, "Glyphnum.exe"), "rb") as again:
                self.assertEqual(again.read(), self.data)


if __name__ == "__main__":
    unittest.main()
