"""Starting a Windows program: the one thing the tests do differently on Windows and elsewhere."""

import os
import subprocess

import processes


def command(program, *args):
    """(the command line, the Popen options) that start a Windows program with no console.

    Arguments given as paths (os.PathLike) reach the program as paths it can open. On Windows the
    program starts directly; elsewhere it runs in the build's Wine environment, whose drive Z: is
    the Unix root.
    """
    if os.name == "nt":
        return [os.fspath(program)] + [os.fspath(arg) for arg in args], {"creationflags": subprocess.DETACHED_PROCESS}
    line = [os.environ["GLYPHNUM_WINE_ENV"], os.environ["GLYPHNUM_BUILD_DIR"], "wine", os.fspath(program)]
    for arg in args:
        line.append("Z:" + os.path.abspath(arg).replace("/", "\\") if isinstance(arg, os.PathLike) else arg)
    return line, {}


def start(program, *args, **options):
    """Starts a Windows program as subprocess.Popen(command, **options) does, with no console."""
    line, own = command(program, *args)
    return subprocess.Popen(line, **own, **options)


def run(program, *args):
    """Runs a Windows program to its end, with no console and no input, as processes.run does:
    within the suite's time, however busy the machine, and stopped, failing the test, when it
    hangs. Its CompletedProcess, with its output as bytes."""
    line, own = command(program, *args)
    return processes.run(line, stdin=subprocess.DEVNULL, capture_output=True, **own)
