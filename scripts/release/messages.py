"""What a command says: text from outside (a ZIP, a record, a certificate, a file name) shown so
that it can be printed, and what went wrong, under the command's own name."""

import argparse
import os
import sys

# The name that messages go under: the command's, "verify-release" for scripts/verify-release;
# a step run as python3 scripts/release STEP is named by __main__.py.
command = os.path.basename(sys.argv[0])

# The statuses beyond a failure (1) and a wrong call (2), each with one meaning: a step hands them
# back to the command that ran it, which alone says what they mean.
SIGNING_FAILED = 3  # handover.package: the release is made, and its signing failed
ANOTHER_PROGRAM = 4  # verify.compare: the ZIP's program is not the rebuilt one


def shown(text):
    """TEXT with every character that is not printable, terminal controls and line breaks among
    them, as its Python escape."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    return "".join(char if char.isprintable() else ascii(char)[1:-1] for char in text)


def quoted(text):
    """text as a POSIX shell reads it back as one word, in single quotes whatever it holds, so that
    a suggested command, pasted, runs nothing else."""
    return "'" + text.replace("'", "'\\''") + "'"


def fail(message, status=1):
    """Says "COMMAND: MESSAGE" on standard error, and exits with status."""
    print(f"{command}: {message}", file=sys.stderr)
    sys.exit(status)


def usage(text):
    """Says how the command is called, and exits 2."""
    print(f"usage: {text}", file=sys.stderr)
    sys.exit(2)


class _Help(argparse.Action):
    """-h and --help: the usage and the command's sentence, on standard output, and nothing done."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help=argparse.SUPPRESS)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{parser.format_usage()}\n{parser.description}")
        parser.exit()


def arguments(header, args, add):
    """The command's arguments, as argparse reads them: header is the command's own docstring, its
    sentence, a blank line and its usage line; add(parser) adds the arguments. -h and --help print
    the usage and the sentence and exit 0; anything amiss, an unknown option among it, prints the
    usage and what is amiss on standard error and exits 2, as does an argument that begins with
    '-' given for a value (a folder, a tag, a file), even after "--"."""
    sentence, usage_line = (part.strip() for part in header.strip().split("\n\n", 1))
    parser = argparse.ArgumentParser(prog=command, usage=usage_line, description=sentence, add_help=False,
                                     allow_abbrev=False)
    parser.add_argument("-h", "--help", action=_Help)
    add(parser)
    given = parser.parse_args(args)
    for name, value in vars(given).items():
        if isinstance(value, str) and value.startswith("-"):
            parser.error(f"{shown(value)} is not a {name.upper()}: an argument that begins with '-' is an option")
    return given
