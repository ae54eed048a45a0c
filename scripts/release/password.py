"""The signing password or PIN, kept in the command's own memory.

A process keeps the environment it was started with in /proc/PID/environ, for every program of the
same user to read, whatever it removes later: so a password given in GLYPHNUM_SIGN_PASSWORD moves
to a pipe, and the command starts again without it, before it runs anything, git included
(scripts/lib/isolated.py). A password on the descriptor that
GLYPHNUM_SIGN_PASSWORD_FD names (as the release workflow gives it) is read, and the descriptor
closed, before anything runs, so that no program the command starts can read it or learn where it
was. A program that needs it gets it on a pipe of its own.
"""

import contextlib
import os
import re

from release import messages

PASSWORD, DESCRIPTOR = "GLYPHNUM_SIGN_PASSWORD", "GLYPHNUM_SIGN_PASSWORD_FD"


def piped(secret):
    """The reading end of a new pipe that holds secret, bytes, and then ends. A child writes it, as a
    pipe holds no more than 64 KiB unread; its own child, in fact, so that the writer is nobody's to
    wait for."""
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        # A copy of the whole command: it must end here, whatever happens, and run nothing of it.
        try:
            os.close(reader)
            if os.fork() == 0:
                with open(writer, "wb") as pipe:
                    pipe.write(secret)
        except OSError:
            pass  # the reader went before reading it all
        finally:
            os._exit(0)
    os.close(writer)
    os.waitpid(child, 0)
    return reader


def take():
    """The password given, or None when there is none: the first thing a command that signs does."""
    # scripts/lib/isolated.py moved GLYPHNUM_SIGN_PASSWORD to a pipe before anything ran.
    if PASSWORD in os.environ:
        messages.fail(f"{PASSWORD} reached the release's steps: run the command as scripts/NAME")
    descriptor = os.environ.pop(DESCRIPTOR, None)
    if descriptor is None:
        return None
    if not re.fullmatch(r"[0-9]{1,4}", descriptor):
        messages.fail(f"{DESCRIPTOR} is not a file descriptor's number")
    return read(int(descriptor), DESCRIPTOR)


def read(descriptor, named):
    """The password on descriptor, which named (a setting) gave, read to its end; the descriptor closed."""
    try:
        with open(descriptor, "rb") as pipe:
            return pipe.read().decode("utf-8", "surrogateescape")
    except OSError as error:
        messages.fail(f"{named} names descriptor {descriptor}, which cannot be read: {error.strerror}")


@contextlib.contextmanager
def handed(password):
    """The reading end of a new pipe that holds password, for the one program that gets it in
    pass_fds, closed once that has run; None when there is no password."""
    if password is None:
        yield None
        return
    reader = piped(password.encode("utf-8", "surrogateescape"))
    try:
        yield reader
    finally:
        os.close(reader)
