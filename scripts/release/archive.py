"""The release's ZIP, whose bytes depend on nothing but the files' names and contents and one time.

make() writes the ZIP of the release in a folder and its .sha256, as sha256sum writes one: the
release build's program (signed, once it is), and the commit's own files (layout.COMMITTED) from
its source, in the ZIP's one folder, named for the version.
Each file goes in, in that order, deflated at zlib's level 9, with the attributes of a plain file on
Windows and TIME (seconds since 1970) as its time: the DOS time of a ZIP entry is taken in UTC, so
that the machine's time zone does not matter, and an extended timestamp field holds TIME itself.
Nothing of the files' own times, owners or permissions goes in.
"""

import hashlib
import os
import struct
import time
import zipfile
import zlib

from release import layout
from release.messages import fail, shown

FILE_ATTRIBUTE_ARCHIVE = 0x20
MS_DOS = 0
EXTENDED_TIMESTAMP = 0x5455
# The times a ZIP entry's DOS date holds: 1980-01-01 to 2107-12-31, UTC.
DOS_EPOCH, DOS_END = 315532800, 4354819199
# What reading an entry of a ZIP from outside can raise: the file's, zipfile's (an encrypted entry,
# an unknown compression method, a name it lacks) and the decompressor's errors.
UNREADABLE = OSError, KeyError, RuntimeError, NotImplementedError, EOFError, zipfile.BadZipFile, zlib.error


# Not Debian's zip: it takes each entry's time and attributes from the file (and its time zone), and
# writes the Unix extra fields of their owners; Python's zipfile writes each field as given.
def write(zip_path, seconds, folder, contents):
    """The ZIP at zip_path of contents, {path in the folder: bytes} in their order, each as
    folder/path, at the time seconds, which release_time() has checked."""
    with zipfile.ZipFile(zip_path, "w") as package:
        for name, data in contents.items():
            entry = zipfile.ZipInfo(f"{folder}/{name}", time.gmtime(seconds)[:6])
            entry.create_system = MS_DOS
            entry.external_attr = FILE_ATTRIBUTE_ARCHIVE
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.extra = struct.pack("<HHBI", EXTENDED_TIMESTAMP, 5, 1, seconds)
            package.writestr(entry, data, compresslevel=9)


def entry(zip_path, name):
    """The bytes of the entry name of the ZIP at zip_path. ValueError, saying why: it cannot be read."""
    try:
        with zipfile.ZipFile(zip_path) as package:
            return package.read(name)
    except UNREADABLE as error:
        raise ValueError(str(error) or type(error).__name__) from None


def release_time(text, whose):
    """text, a release's time as seconds since 1970, as an int, or exit 1, saying of whose time
    ("SOURCE_DATE_EPOCH", "--time", a record's path) what is wrong: the one rule for every time a
    release is given, ten digits at most and within what a ZIP entry's DOS date holds."""
    if not (text.isascii() and text.isdigit() and len(text) <= 10):
        fail(f"{whose} gives the time {shown(text)}, which is not seconds since 1970")
    if not DOS_EPOCH <= int(text) <= DOS_END:
        fail(f"{whose} gives the time {text}, which is not between 1980 and 2107, the times a ZIP can hold")
    return int(text)


def make(directory, seconds, version):
    zip_name, sha256_name, _ = layout.outputs(version)
    zip_path = os.path.join(directory, zip_name)
    paths = {layout.PROGRAM: layout.shipped_program(directory),
             **{file: os.path.join(layout.source(directory), file) for file in layout.COMMITTED}}
    contents = {}
    for name, path in paths.items():
        with open(path, "rb") as file:
            contents[name] = file.read()
    write(zip_path, int(seconds), layout.name(version), contents)
    with open(zip_path, "rb") as package:
        digest = hashlib.sha256(package.read()).hexdigest()
    with open(os.path.join(directory, sha256_name), "w", encoding="utf-8") as sums:
        sums.write(f"{digest}  {zip_name}\n")
