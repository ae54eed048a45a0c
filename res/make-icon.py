#!/usr/bin/env python3
"""Makes a 16-colour Windows icon from a text picture: res/make-icon.py glyphnum-icon.txt glyphnum.ico

The picture is 32 lines of 32 characters, one a pixel, top row first; lines starting with '#' are
comments. Each character names a colour of the standard 16-colour palette, as PALETTE lists them.
"""
import struct
import sys

# Character, then the colour as (red, green, blue).
PALETTE = [
    (".", (0, 0, 0)), ("r", (128, 0, 0)), ("g", (0, 128, 0)), ("y", (128, 128, 0)),
    ("n", (0, 0, 128)), ("p", (128, 0, 128)), ("t", (0, 128, 128)), ("s", (192, 192, 192)),
    ("d", (128, 128, 128)), ("R", (255, 0, 0)), ("G", (0, 255, 0)), ("Y", (255, 255, 0)),
    ("B", (0, 0, 255)), ("M", (255, 0, 255)), ("C", (0, 255, 255)), ("W", (255, 255, 255)),
]
SIZE = 32


def read_picture(path):
    index = {char: i for i, (char, _) in enumerate(PALETTE)}
    with open(path, encoding="ascii") as source:
        rows = [line.rstrip("\n") for line in source if not line.startswith("#")]
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        sys.exit(f"{path}: the picture must be {SIZE} lines of {SIZE} characters")
    try:
        return [[index[char] for char in row] for row in rows]
    except KeyError as unknown:
        sys.exit(f"{path}: {unknown} is not a colour of the palette")


def icon(pixels):
    # The colour bitmap, then the AND mask (all clear: every pixel opaque), both bottom row first;
    # the bitmap header counts their heights together.
    colours = b"".join(bytes(row[x] << 4 | row[x + 1] for x in range(0, SIZE, 2)) for row in reversed(pixels))
    mask = bytes(SIZE * SIZE // 8)
    palette = b"".join(bytes((blue, green, red, 0)) for _, (red, green, blue) in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(colours) + len(mask), 0, 0, 16, 0)
    image = header + palette + colours + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), len(directory) + 16)
    return directory + entry + image


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = icon(read_picture(sys.argv[1]))
    with open(sys.argv[2], "wb") as target:
        target.write(data)
