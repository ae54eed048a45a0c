"""The comparison of a release ZIP with the release that a rebuild made, byte for byte, for
scripts/verify-release (and the tests, through python3 scripts/release internal compare): compare()
takes the ZIP's files, each stored as a release stores it, compares its program with the rebuilt one
(with the release's signature attached as signing tools attach one, when it is signed), its
COMMITTED files with the commit's, and the ZIP itself with the one archive.py makes of them; the
first difference is named, and diffoscope, where it is installed, explains it (explained()).
"""

# Not diffoscope alone: it says how two files differ, not whether a signed program is the rebuilt
# one with nothing but its signature added, nor is it installed everywhere a release is checked.

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

from release import archive, layout, messages
from release.layout import COMMITTED, FILES, PROGRAM
from release.messages import fail, shown
from release.pe import IMAGE_DIRECTORY_ENTRY_SECURITY, PortableExecutable

LARGEST = 16 << 20  # no entry larger than any release's is read

ENCRYPTED = 0x1  # a ZIP entry's general purpose flag


def explained(found, wanted, what):
    """How two files differ, as Debian's diffoscope explains any two, ZIPs and programs alike, on
    standard error; or, without it, how to see it. The comparison itself is every byte's."""
    if shutil.which("diffoscope") is None:
        return " diffoscope (Debian's package of that name) shows how: with it installed, this runs it."
    print(f"verify-release: how {what} differs from the rebuilt one, as diffoscope sees it:", file=sys.stderr, flush=True)
    subprocess.run(["diffoscope", "--text", "-", found, wanted], stdout=sys.stderr, stdin=subprocess.DEVNULL)
    return ""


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
        entry = package.getinfo(name)
        if entry.file_size > LARGEST:
            fail(f"{name} in the ZIP is larger than any release's")
        if entry.flag_bits & ENCRYPTED:
            fail(f"{name} in the ZIP is encrypted, and no release's is")
        try:
            contents[file] = package.read(name)
        except NotImplementedError:
            fail(f"{name} in the ZIP is compressed with method {entry.compress_type}, which no release uses and this"
                 " Python cannot read")
        except archive.UNREADABLE as error:
            fail(f"{name} cannot be read from the ZIP: {shown(str(error))}")
    return contents


def expected_program(release, rebuilt):
    """The rebuilt program as the release should carry it: with the release's signature, if any."""
    try:
        pe = PortableExecutable(release)
        signed = pe.signed()
    except ValueError:
        return rebuilt, False  # not a PE file: the comparison says so
    if not signed:
        return rebuilt, False
    try:
        return PortableExecutable(rebuilt).with_signature(pe.signature()), True
    except ValueError as error:
        fail(f"{PROGRAM}'s signature cannot be read: {error}")


def program_part(data):
    """The program without its signature, and without the checksum and the directory entry that
    signing changes."""
    pe = PortableExecutable(data)
    image = bytearray(data[: pe.unsigned_size()])
    struct.pack_into("<I", image, pe.checksum_offset, 0)
    struct.pack_into("<II", image, pe.directory_offset(IMAGE_DIRECTORY_ENTRY_SECURITY), 0, 0)
    return bytes(image.rstrip(b"\0"))


def compare(path, directory, seconds, differs=f"{PROGRAM} is not the program that the commit builds"):
    """(the release's Glyphnum.exe, whether it is signed), once the ZIP at path is the release that
    the rebuild in directory gives at seconds; else exit 1, or messages.ANOTHER_PROGRAM, saying
    differs, when its program is another."""
    folder = layout.name(layout.version(directory))
    contents = read_entries(path, folder)
    with open(layout.program(directory), "rb") as built:
        rebuilt = built.read()
    program, signed = expected_program(contents[PROGRAM], rebuilt)
    release = contents[PROGRAM]
    if release != program:
        if signed and program_part(release) == program_part(rebuilt):
            fail(f"{PROGRAM} carries more than its signature: its certificate table, or the checksum or size"
                 " that name it, are not as signing made them, though the signature may still verify")
        fail(differs, status=messages.ANOTHER_PROGRAM)
    for file in COMMITTED:
        with open(os.path.join(layout.source(directory), file), "rb") as committed:
            if contents[file] != committed.read():
                fail(f"{file} is not the commit's")

    with tempfile.TemporaryDirectory() as scratch:
        wanted_path = os.path.join(scratch, "release.zip")
        archive.write(wanted_path, int(seconds), folder, {file: program if file == PROGRAM else contents[file] for file in FILES})
        with open(wanted_path, "rb") as wanted_zip, open(path, "rb") as found_zip:
            wanted, data = wanted_zip.read(), found_zip.read()
        if data != wanted:
            at = next((i for i, (a, b) in enumerate(zip(data, wanted)) if a != b), min(len(data), len(wanted)))
            made = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(seconds)))
            how = explained(path, wanted_path, "the ZIP")
            fail(f"the ZIP is not the release's, byte for byte, made at {made}: it differs from byte {at} on, of"
                 f" {len(data)} where the release's has {len(wanted)}.{how}")
    return release, signed
