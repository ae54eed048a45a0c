"""What the tests read of a 32-bit PE file's headers beyond what the release's steps need (those
are scripts/release/pe.py's): the file header's and the optional header's fields that say what
Windows may do with the program, and where a section lies in the file."""

import struct
import types

IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_32BIT_MACHINE = 0x0100
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
IMAGE_DLLCHARACTERISTICS_NO_SEH = 0x0400
IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE = 0x8000
IMAGE_DIRECTORY_ENTRY_BASERELOC = 5


def headers(data):
    """The fields of the PE file's headers that the tests check, by name."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    machine, _, timestamp, _, _, _, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    subsystem, dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
    return types.SimpleNamespace(
        machine=machine, timestamp=timestamp, characteristics=characteristics,
        entry_point=struct.unpack_from("<I", data, optional + 16)[0],
        image_base=struct.unpack_from("<I", data, optional + 28)[0],
        os_version=struct.unpack_from("<HH", data, optional + 40),
        subsystem_version=struct.unpack_from("<HH", data, optional + 48),
        subsystem=subsystem, dll_characteristics=dll_characteristics)


def section(pe, wanted):
    """(offset in the file, size in the file) of the section of pe (a PortableExecutable) with
    this name."""
    for name, _, _, raw_size, raw_offset in pe.sections:
        if name == wanted:
            return raw_offset, raw_size
    raise ValueError(f"no {wanted} section")
