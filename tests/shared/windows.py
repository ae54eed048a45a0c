"""Starting a Windows program: the one thing the tests do differently on Windows and elsewhere."""

import os
import subprocess


def start(program, *args, **options):
    """Starts a Windows program as subprocess.Popen(command, **options) does, with no console.

    Arguments given as paths (os.PathLike) reach the program as paths it can open. On Windows the
    program starts directly; elsewhere it runs in the build's Wine environment, whose drive Z: is
    the Unix root.
    """
    if os.name == "nt":
        command = [os.fspath(program)] + [os.fspath(arg) for arg in args]
        return subprocess.Popen(command, creationflags=subprocess.DETACHED_PROCESS, **options)
    command = [os.environ["GLYPHNUM_WINE_ENV"], os.environ["GLYPHNUM_BUILD_DIR"], "wine", os.fspath(program)]
    for arg in args:
        command.append("Z:" + os.path.abspath(arg).replace("/", "\\") if isinstance(arg, os.PathLike) else arg)
    return subprocess.Popen(command, **options)
