"""What the program says, as the tests expect it: the banner, the usage text, the result line and
the box's caption, for the build's version and publisher settings. The tests' one copy of the
program's texts, against which the runs and the README's samples are checked."""

import os

PUBLISHER = os.environ["GLYPHNUM_PUBLISHER"]
WEBSITE = os.environ["GLYPHNUM_WEBSITE"]
# The build's version, of which the banner and the caption name the first two numbers.
SHORT_VERSION = ".".join(os.environ["GLYPHNUM_VERSION"].split(".")[:2])

CAPTION = f"Glyphnum Version {SHORT_VERSION}  -  {WEBSITE}"
TITLE = f"Glyphnum Version {SHORT_VERSION} - from a code displays the corresponding character"
BANNER = (
    f"\n{TITLE}\n"
    f"Copyright (C) {os.environ['GLYPHNUM_COPYRIGHT_YEARS']} {PUBLISHER}\n"
    f"Published by {PUBLISHER} - {WEBSITE}\n"
)
USAGE = (
    "Display the ASCII or UNICODE character that corresponding to the given code.\n"
    "\nUSAGE:\n"
    "\tGlyphnum.exe Code [CodePage] [/? | /h]\n"
    "WHERE:\n"
    "\tCode      Code that you want to display the correspondent character.\n"
    "\tCodePage  Code page to use.\n"
    "\t/? | /h  Display this help.\n"
    "NOTE:\n"
    "\tCode can be express both as decimal and exadecimal (use 0x prefix).\n"
)


def result_line(code, code_page, char):
    return f"Code = {code}\tHex = 0x{code & 0xFFFFFFFF:x}\tCode Page = {code_page}\tChar = {char}\n"
