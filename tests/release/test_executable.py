"""Glyphnum.exe's file: what its headers promise, what it imports, its size, and that the same
sources always give the same bytes."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

EXE = os.environ["GLYPHNUM_EXE"]
SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
CMAKE = os.environ["CMAKE_COMMAND"]
MAP = os.path.join(os.path.dirname(EXE), "Glyphnum.map")

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000
IMAGE_DIRECTORY_ENTRY_IMPORT = 1
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5

MAX_SIZE = 8192
ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "shell32.dll", "ntdll.dll"}


class PortableExecutable:
    """The few parts of a 32-bit PE file that the tests read."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe : pe + 4] != b"PE\0\0":
            raise AssertionError("not a PE file")
        (self.machine, sections, self.timestamp, _, _, optional_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4
        )
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        if magic != 0x10B:
            raise AssertionError("not a 32-bit PE file")
        self.entry_point = struct.unpack_from("<I", data, optional + 16)[0]
        self.image_base = struct.unpack_from("<I", data, optional + 28)[0]
        self.os_version = struct.unpack_from("<HH", data, optional + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, optional + 48)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        self.directories = [struct.unpack_from("<II", data, optional + 96 + 8 * i) for i in range(16)]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            name, virtual_size, address, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), virtual_size, address, raw_size, raw_offset))

    def offset(self, rva):
        for _, virtual_size, address, raw_size, raw_offset in self.sections:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw_offset + rva - address
        raise AssertionError(f"address {rva:#x} is in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start : self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """{dll name in lower case: [function names]}"""
        found = {}
        descriptor = self.offset(self.directories[IMAGE_DIRECTORY_ENTRY_IMPORT][0])
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, descriptor)
            if name == 0:
                return found
            functions = []
            entry = self.offset(lookup or thunks)
            while (thunk := struct.unpack_from("<I", self.data, entry)[0]) != 0:
                functions.append(f"#{thunk & 0xFFFF}" if thunk & 0x80000000 else self.string(thunk + 2))
                entry += 4
            found[self.string(name).lower()] = functions
            descriptor += 20


class Executable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(EXE, "rb") as exe:
            cls.data = exe.read()
        cls.pe = PortableExecutable(cls.data)

    def test_headers(self):
        pe = self.pe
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
            "relocation section present": pe.directories[IMAGE_DIRECTORY_ENTRY_BASERELOC][1] > 0
            and any(name == ".reloc" for name, *_ in pe.sections),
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
            self.assertEqual(self.pe.image_base + self.pe.entry_point, int(gnu.group(1), 16))
        else:
            self.assertEqual(self.pe.entry_point, int(lld.group(1), 16))

    def test_size_with_all_resources(self):
        self.assertLessEqual(len(self.data), MAX_SIZE)

    def test_same_sources_give_the_same_bytes(self):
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
            subprocess.run(
                [CMAKE, "-S", SOURCE, "-B", build, "-G", generator, "-DGLYPHNUM_TESTS=OFF", *settings],
                check=True, capture_output=True,
            )
            subprocess.run([CMAKE, "--build", build, "--target", "Glyphnum"], check=True, capture_output=True)
            with open(os.path.join(build, "Glyphnum.exe"), "rb") as again:
                self.assertEqual(again.read(), self.data)


if __name__ == "__main__":
    unittest.main()
