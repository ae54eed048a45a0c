"""What a command says: text from outside (a ZIP, a record, a certificate, a file name) shown so
that it can be printed, and what went wrong, under the command's own name."""

import os
import sys

# The name that messages go under: the command's, "verify-release" for scripts/verify-release;
# a step run as python3 scripts/release STEP is named by __main__.py.
command = os.path.basename(sys.argv[0])


def shown(text):
    """TEXT with every character that is not printable, terminal controls and line breaks among
    them, as its Python escape."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    return "".join(char if char.isprintable() else ascii(char)[1:-1] for char in text)


def fail(message, status=1):
    """Says "COMMAND: MESSAGE" on standard error, and exits with status."""
    print(f"{command}: {message}", file=sys.stderr)
    sys.exit(status)


def usage(text):
    """Says how the command is called, and exits 2."""
    print(f"usage: {text}", file=sys.stderr)
    sys.exit(2)
