"""The comparison of a release ZIP with the ZIP that a rebuild of its commit made, byte for byte,
for scripts/verify-release, and, for the tests, of a ZIP with one that package made already:

    python3 scripts/release compare ZIP REBUILT-ZIP TIME    prints signed or unsigned

compare() reads both ZIPs' files, each as a release stores them, and names the first difference:
a file more or less, the program (one that is the rebuilt one with more than its signature
attached, or another program), another file, or the ZIP's own bytes; diffoscope, where it is
installed, explains it (explained()). Which files a release holds and how they are packed is the
rebuilt ZIP's, so the commit's own build's.
"""

# Not diffoscope alone: it says how two files differ, not whether a signed program is the rebuilt
# one with nothing but its signature added, nor is it installed everywhere a release is checked.

import shutil
import struct
import subprocess
import sys
import time
import zipfile

from release import archive, messages
from release.layout import PROGRAM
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


def entries(path):
    """{name: bytes} of the ZIP at path, in its order, each entry read as a release stores one
    (no larger than any release's, not encrypted, deflated or stored), or exit 1 saying which is
    not: what a ZIP from outside is read by, before anything else reads it."""
    try:
        package = zipfile.ZipFile(path)
        infos = package.infolist()
    except (OSError, zipfile.BadZipFile) as error:
        fail(f"{path} is not a ZIP file that can be read: {shown(str(error))}")
    names = [info.filename for info in infos]
    if len(set(names)) != len(names):
        fail("the ZIP holds one of its files more than once")
    contents = {}
    for entry in infos:
        name = shown(entry.filename)
        if entry.file_size > LARGEST:
            fail(f"{name} in the ZIP is larger than any release's")
        if entry.flag_bits & ENCRYPTED:
            fail(f"{name} in the ZIP is encrypted, and no release's is")
        try:
            contents[entry.filename] = package.read(entry)
        except NotImplementedError:
            fail(f"{name} in the ZIP is compressed with method {entry.compress_type}, which no release uses and this"
                 " Python cannot read")
        except archive.UNREADABLE as error:
            fail(f"{name} cannot be read from the ZIP: {shown(str(error))}")
    return contents


def expected_program(release, rebuilt):
    """The rebuilt program as the release should carry it: with the release's signature, if any
    (for a commit whose build cannot attach one itself)."""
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


def release_program(contents):
    """The name and bytes of the release's program among a ZIP's entries, (None, None) without one."""
    for name, data in contents.items():
        if name.rpartition("/")[2] == PROGRAM:
            return name, data
    return None, None


def compare(path, wanted_path, seconds, differs=f"{PROGRAM} is not the program that the commit builds"):
    """(the release's Glyphnum.exe, whether it is signed), once the ZIP at path is, byte for byte,
    the ZIP at wanted_path, the one that the commit's own build made; else exit 1, or
    messages.ANOTHER_PROGRAM, saying differs, when its program is another. Which files the release
    holds, in which order and how packed are the wanted ZIP's: the first difference is named."""
    found, wanted = entries(path), entries(wanted_path)
    unknown = [name for name in found if name not in wanted]
    if unknown:
        fail(f"the ZIP holds files that are not the release's: {', '.join(shown(name) for name in unknown)}")
    missing = [name for name in wanted if name not in found]
    if missing:
        fail(f"the ZIP lacks {', '.join(missing)}")
    name, release = release_program(found)
    program = wanted[name] if name else None
    signed = False
    if name is not None:
        try:
            signed = PortableExecutable(release).signed()
        except ValueError:
            pass  # not a PE file: it is not the program, as the comparison says
        if release != program:
            if signed and program_part(release) == program_part(program):
                fail(f"{PROGRAM} carries more than its signature: its certificate table, or the checksum or size"
                     " that name it, are not as signing made them, though the signature may still verify")
            fail(differs, status=messages.ANOTHER_PROGRAM)
    for entry, data in wanted.items():
        if found[entry] != data:
            fail(f"{entry.partition('/')[2] or entry} is not the commit's")
    with open(wanted_path, "rb") as wanted_zip, open(path, "rb") as found_zip:
        made, data = wanted_zip.read(), found_zip.read()
    if data != made:
        at = next((i for i, (a, b) in enumerate(zip(data, made)) if a != b), min(len(data), len(made)))
        dated = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(seconds)))
        how = explained(path, wanted_path, "the ZIP")
        fail(f"the ZIP is not the release's, byte for byte, made at {dated}: it differs from byte {at} on, of"
             f" {len(data)} where the release's has {len(made)}.{how}")
    return release, signed


def main(args):
    if len(args) != 3:
        messages.usage(__doc__.split("\n\n")[1].strip())
    print("signed" if compare(*args)[1] else "unsigned")
