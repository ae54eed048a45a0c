"""Starting a Windows program: the one thing the tests do differently on Windows and elsewhere.

Under Wine, the first window on a desktop that has none starts explorer.exe, which keeps the
standard error of the program that caused it (and gives itself /dev/null for the rest) until the
desktop's last program ends: so a Wine program's standard error is a file of its own here, never a
pipe that a test reads to its end, which could then wait for ever on a program that has ended."""

import os
import shlex
import subprocess
import tempfile

from processes import seconds_left


def start(program, *args, stdout=subprocess.DEVNULL):
    """Starts a Windows program with no console and no input, its standard output stdout (PIPE, a
    file or DEVNULL) and its standard error a file that finish() reads.

    Arguments given as paths (os.PathLike) reach the program as paths it can open. On Windows the
    program starts directly; elsewhere it runs in the build's Wine environment, whose drive Z: is
    the Unix root.
    """
    if os.name == "nt":
        line, own = [os.fspath(program)] + [os.fspath(arg) for arg in args], {"creationflags": subprocess.DETACHED_PROCESS}
    else:
        line, own = [os.environ["GLYPHNUM_WINE_ENV"], os.environ["GLYPHNUM_BUILD_DIR"], "wine", os.fspath(program)], {}
        for arg in args:
            line.append("Z:" + os.path.abspath(arg).replace("/", "\\") if isinstance(arg, os.PathLike) else arg)
    errors = tempfile.TemporaryFile()
    process = subprocess.Popen(line, stdin=subprocess.DEVNULL, stdout=stdout, stderr=errors, **own)
    process.errors = errors
    return process


def finish(process):
    """(standard output, or None when it was no pipe; standard error) of a program that start()
    started, once it has ended: within the suite's time, however busy the machine, or else it is
    stopped and the test fails, naming it."""
    try:
        out, _ = process.communicate(timeout=seconds_left())
    except subprocess.TimeoutExpired:
        stop(process)
        raise AssertionError(f"{shlex.join(process.args)} did not end in the suite's time: it hung, and was stopped") from None
    return out, errors(process)


def errors(process):
    """What a program that start() started has written to its standard error so far."""
    process.errors.seek(0)
    return process.errors.read()


def stop(process):
    """Ends a program that start() started, if it still runs, and closes what it was given."""
    if process.poll() is None:
        process.kill()
    process.wait()
    for stream in process.stdout, process.errors:
        if stream is not None:
            stream.close()


def run(program, *args):
    """Runs a Windows program to its end, as finish() waits: its CompletedProcess, output as bytes."""
    process = start(program, *args, stdout=subprocess.PIPE)
    try:
        out, err = finish(process)
    finally:
        stop(process)
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)
