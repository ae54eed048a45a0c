#!/usr/bin/env python3
"""Writes a ZIP whose bytes depend on nothing but the files' names and contents and one time.

    scripts/zip-release ZIP TIME FOLDER FILE...

Each FILE goes in as FOLDER/its name, in the order given, deflated at zlib's level 9, with the
attributes of a plain file on Windows and TIME (seconds since 1970) as its time: the DOS time of a
ZIP entry is taken in UTC, so that the machine's time zone does not matter, and an extended
timestamp field holds TIME itself. Nothing of the files' own times, owners or permissions goes in.
"""

import struct
import sys
import time
import zipfile

FILE_ATTRIBUTE_ARCHIVE = 0x20
MS_DOS = 0
EXTENDED_TIMESTAMP = 0x5455
DOS_EPOCH = 315532800  # 1980-01-01, the earliest time a ZIP entry can hold


def main(zip_path, seconds, folder, *files):
    seconds = max(int(seconds), DOS_EPOCH)
    with zipfile.ZipFile(zip_path, "w") as package:
        for path in files:
            name = path.replace("\\", "/").rsplit("/", 1)[-1]
            entry = zipfile.ZipInfo(f"{folder}/{name}", time.gmtime(seconds)[:6])
            entry.create_system = MS_DOS
            entry.external_attr = FILE_ATTRIBUTE_ARCHIVE
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.extra = struct.pack("<HHBI", EXTENDED_TIMESTAMP, 5, 1, seconds)
            with open(path, "rb") as contents:
                package.writestr(entry, contents.read(), compresslevel=9)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit("usage: scripts/zip-release ZIP TIME FOLDER FILE...")
    main(*sys.argv[1:])
