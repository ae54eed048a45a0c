"""Checks a release ZIP against a rebuild of its commit, byte for byte, for scripts/verify-release.

    python3 scripts/release check ZIP DIR TIME OUT

DIR holds the rebuild, as scripts/lib/build-release made it in DIR's release build (see layout.py):
its Glyphnum.exe, and the commit's README.md and LICENSE in its source. In this order: the ZIP must
hold FOLDER/Glyphnum.exe, FOLDER/README.md and FOLDER/LICENSE and nothing else, FOLDER being the
release's name; its Glyphnum.exe must be the rebuilt one, or, when signed, the
rebuilt one with the release's signature attached as signing tools attach one, so that nothing but
the signature itself may differ; its README.md and LICENSE must be the commit's; and then the ZIP
itself must be, byte for byte, the one archive.py makes of these files with TIME. The
first difference is named: the file, or the part of the ZIP's own structure. Every text taken from
the ZIP is printed escaped. Writes the release's Glyphnum.exe to OUT, for its signature to be
verified, and prints "signed" or "unsigned". Exits 1, saying why, when the ZIP is not the release;
3 when its Glyphnum.exe is another program.
"""

import functools
import os
import struct
import sys
import tempfile
import time
import zipfile
import zlib

from release import archive, layout, report
from release.layout import FILES
from release.pe import IMAGE_DIRECTORY_ENTRY_SECURITY, PortableExecutable
from release.report import shown

LARGEST = 16 << 20  # no entry larger than any release's is read

LOCAL, CENTRAL, END = b"PK\3\4", b"PK\1\2", b"PK\5\6"


fail = functools.partial(report.fail, "verify-release")


def parse(data):
    """The ZIP's parts in the order they come: ("local", offset, name, header, body), ("central",
    offset, name, record, b""), ("end", offset, b"", record, comment), and ("stray", offset, b"",
    bytes, b"") for bytes that belong to none of them."""
    parts, at = [], 0
    while at < len(data):
        signature = data[at : at + 4]
        try:
            if signature == LOCAL:
                flags, size, name_length, extra_length = struct.unpack_from("<2xH10xI4xHH", data, at + 4)
                if flags & 0x8:
                    raise struct.error("sizes in a data descriptor")
                header_end = at + 30 + name_length + extra_length
                if header_end + size > len(data):
                    raise struct.error("past the end")
                name = data[at + 30 : at + 30 + name_length]
                parts.append(("local", at, name, data[at:header_end], data[header_end : header_end + size]))
                at = header_end + size
                continue
            if signature == CENTRAL:
                name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, at + 28)
                end = at + 46 + name_length + extra_length + comment_length
                if end > len(data):
                    raise struct.error("past the end")
                parts.append(("central", at, data[at + 46 : at + 46 + name_length], data[at:end], b""))
                at = end
                continue
            if signature == END:
                (comment_length,) = struct.unpack_from("<H", data, at + 20)
                parts.append(("end", at, b"", data[at : at + 22], data[at + 22 : at + 22 + comment_length]))
                at += 22 + comment_length
                continue
        except struct.error:
            pass
        parts.append(("stray", at, b"", data[at:], b""))
        break
    return parts


def dos_time(header, where):
    clock, day = struct.unpack_from("<HH", header, where)
    return f"{1980 + (day >> 9):04}-{day >> 5 & 15:02}-{day & 31:02} {clock >> 11:02}:{clock >> 5 & 63:02}:{(clock & 31) * 2:02}"


def local_difference(name, found, wanted):
    """What differs between two local entries of the same name."""
    header, body = found[3], found[4]
    want_header, want_body = wanted[3], wanted[4]
    if header[10:14] != want_header[10:14]:
        return f"{name} has the time {dos_time(header, 10)}, where the release's has {dos_time(want_header, 10)}"
    if header[8:10] != want_header[8:10]:
        return f"{name} is stored with another compression method"
    if body != want_body:
        try:
            same = zlib.decompress(body, -15) == zlib.decompress(want_body, -15)
        except zlib.error:
            same = False
        if same:
            return f"{name} holds the same contents compressed otherwise (another compression level or tool)"
        return f"{name} holds other compressed data"
    if header[30 + len(found[2]) :] != want_header[30 + len(wanted[2]) :]:
        return f"{name} carries another extra field (the time stamp, or more)"
    return f"{name} has another local header"


def structure_difference(data, wanted):
    """The first way in which the ZIP's structure differs from the release's."""
    parts, expected = parse(data), parse(wanted)
    for part in parts:
        if part[0] == "stray":
            return f"the ZIP holds {len(part[3])} bytes, from byte {part[1]} on, that belong to no entry"
    for kind, label in ("local", "entries"), ("central", "central directory's records"):
        names = [part[2] for part in parts if part[0] == kind]
        want = [part[2] for part in expected if part[0] == kind]
        if len(names) != len(want):
            listed = ", ".join(shown(name) for name in names)
            return f"the ZIP holds {len(names)} {label}, where the release has {len(want)}: {listed}"
        if names != want:
            return f"the ZIP's {label} come in another order: {', '.join(shown(name) for name in names)}"
    for found, want in zip([p for p in parts if p[0] == "local"], [p for p in expected if p[0] == "local"]):
        if found[3:] != want[3:]:
            return "its entry " + local_difference(shown(found[2]), found, want)
    for found, want in zip([p for p in parts if p[0] == "central"], [p for p in expected if p[0] == "central"]):
        if found[3] != want[3]:
            return f"the central directory's record of {shown(found[2])} differs from the release's"
    ends = [part for part in parts if part[0] == "end"]
    if len(ends) != 1:
        return f"the ZIP has {len(ends)} end records, where the release has one"
    if ends[0][4]:
        return f"the ZIP carries a comment of {len(ends[0][4])} bytes: {shown(ends[0][4][:80])}"
    if ends[0][3] != [part for part in expected if part[0] == "end"][0][3]:
        return "the ZIP's end record differs from the release's"
    at = next((i for i, (a, b) in enumerate(zip(data, wanted)) if a != b), min(len(data), len(wanted)))
    return f"the ZIP differs from the release's from byte {at} on"


def read_entries(path, folder):
    try:
        package = zipfile.ZipFile(path)
        names = package.namelist()
    except (OSError, zipfile.BadZipFile) as error:
        fail(f"{path} is not a ZIP file that can be read: {shown(str(error))}")
    expected = [f"{folder}/{name}" for name in FILES]
    unknown = sorted(set(names) - set(expected))
    if unknown:
        fail(f"the ZIP holds files that are not the release's: {', '.join(shown(name) for name in unknown)}")
    missing = [name for name in expected if name not in names]
    if missing:
        fail(f"the ZIP lacks {', '.join(missing)}")
    if len(names) != len(expected):
        fail("the ZIP holds one of the release's files more than once")
    contents = {}
    for name, file in zip(expected, FILES):
        if package.getinfo(name).file_size > LARGEST:
            fail(f"{name} in the ZIP is larger than any release's")
        try:
            contents[file] = package.read(name)
        except (OSError, zipfile.BadZipFile, EOFError, zlib.error) as error:
            fail(f"{name} cannot be read from the ZIP: {shown(str(error))}")
    return contents


def expected_program(release, rebuilt):
    """The rebuilt program as the release should carry it: with the release's signature, if any."""
    try:
        pe = PortableExecutable(release)
        signed = pe.directories[IMAGE_DIRECTORY_ENTRY_SECURITY][1] != 0
    except (ValueError, struct.error):
        return rebuilt, False  # not a PE file: the comparison says so
    if not signed:
        return rebuilt, False
    try:
        return PortableExecutable(rebuilt).with_signature(pe.signature()), True
    except (ValueError, struct.error) as error:
        fail(f"Glyphnum.exe's signature cannot be read: {error}")


def program_part(data):
    """The program without its signature, and without the checksum and the directory entry that
    signing changes."""
    pe = PortableExecutable(data)
    image = bytearray(data[: pe.unsigned_size()])
    struct.pack_into("<I", image, pe.checksum_offset, 0)
    struct.pack_into("<II", image, pe.directory_offset(IMAGE_DIRECTORY_ENTRY_SECURITY), 0, 0)
    return bytes(image.rstrip(b"\0"))


def main(args):
    if len(args) != 4:
        sys.exit("usage: python3 scripts/release check ZIP DIR TIME OUT")
    path, directory, seconds, out = args
    folder = layout.name(layout.version(directory))
    contents = read_entries(path, folder)
    with open(layout.program(directory), "rb") as built:
        rebuilt = built.read()
    program, signed = expected_program(contents["Glyphnum.exe"], rebuilt)
    release = contents["Glyphnum.exe"]
    if release != program:
        if signed and program_part(release) == program_part(rebuilt):
            fail("Glyphnum.exe carries more than its signature: its certificate table, or the checksum or size"
                 " that name it, are not as signing made them, though the signature may still verify")
        fail("Glyphnum.exe is not the program that the commit builds", status=3)
    for file in FILES[1:]:
        with open(os.path.join(layout.source(directory), file), "rb") as committed:
            if contents[file] != committed.read():
                fail(f"{file} is not the commit's")

    with tempfile.TemporaryDirectory() as scratch:
        files = []
        for file in FILES:
            files.append(os.path.join(scratch, file))
            with open(files[-1], "wb") as copy:
                copy.write(program if file == "Glyphnum.exe" else contents[file])
        wanted_path = os.path.join(scratch, "release.zip")
        archive.write(wanted_path, seconds, folder, files)
        with open(wanted_path, "rb") as wanted_zip, open(path, "rb") as found_zip:
            wanted, data = wanted_zip.read(), found_zip.read()
    if data != wanted:
        made = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(seconds)))
        fail(f"the ZIP is not the release's, byte for byte, made at {made}: {structure_difference(data, wanted)}")

    with open(out, "wb") as copy:
        copy.write(release)
    print("signed" if signed else "unsigned")

