"""Text from outside (a ZIP, a record, a certificate, a file name) as it may be printed, and
what went wrong, in the words of the command that the step serves.

    python3 scripts/release report TEXT

prints TEXT so: every character that is not printable, terminal controls and line breaks among
them, as its Python escape.
"""

import sys


def shown(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    return "".join(char if char.isprintable() else ascii(char)[1:-1] for char in text)


def fail(command, message, status=1):
    """Says "COMMAND: MESSAGE" on standard error, and exits with status."""
    print(f"{command}: {message}", file=sys.stderr)
    sys.exit(status)


def main(args):
    if len(args) != 1:
        sys.exit("usage: python3 scripts/release report TEXT")
    print(shown(args[0]))
