"""Running a command from a test, the source tree's scripts among them, and the files it works
on: every command ends before ctest would give up on the suite, and one that hangs fails the test,
naming the command, with all that it started stopped."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
BUILD = os.environ["GLYPHNUM_BUILD_DIR"]
TOOLCHAIN = os.environ.get("GLYPHNUM_TOOLCHAIN")  # a release suite's alone

# ctest ends a suite after 300 s (the test presets' timeout, CMakePresets.json), or the TIMEOUT
# that tests/CMakeLists.txt gives it and hands on as GLYPHNUM_SUITE_SECONDS; a command still
# running shortly before then is stopped, so that the suite's failure says what hung.
SUITE_SECONDS = int(os.environ.get("GLYPHNUM_SUITE_SECONDS", "300"))
MARGIN_SECONDS = 20
_deadline = time.monotonic() + SUITE_SECONDS - MARGIN_SECONDS


def seconds_left():
    """What is left of the suite's time, but for the margin: how long a step may wait on a program.
    A busy machine is slow, and no step has a time of its own that it would trip; a program that
    hangs still ends the suite, saying what hung, before ctest stops it."""
    return max(_deadline - time.monotonic(), 1)


def run(args, *, timeout=None, check=False, input=None, capture_output=False, **options):
    """subprocess.run(args, ...) with a time limit: timeout seconds, or whatever is left of the
    suite's time, whichever is shorter. The command gets a session of its own (no terminal to
    wait on), so that, when it is out of time, the whole of it is stopped, and the test fails
    with an AssertionError that names it."""
    left = seconds_left()
    limit = left if timeout is None else min(timeout, left)
    if capture_output:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        options.update(stdin=subprocess.PIPE)
    with subprocess.Popen(args, start_new_session=True, **options) as process:
        try:
            out, err = process.communicate(input, timeout=limit)
        except subprocess.TimeoutExpired:
            if os.name == "nt":
                process.kill()
            else:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            command = shlex.join(os.fspath(arg) for arg in args)
            raise AssertionError(f"{command} did not end within {limit:.0f} s, and was stopped") from None
    result = subprocess.CompletedProcess(args, process.returncode, out, err)
    if check:
        result.check_returncode()
    return result


def script(name, *args, env=None, umask=None, check=True, root=SOURCE):
    """Runs scripts/NAME (lib/NAME for a step of scripts/lib) of the source tree root with the
    build's toolchain, and env added to the environment; returns the finished process, its output
    as text."""
    result = run(
        [os.path.join(root, "scripts", name), *args],
        env={**os.environ, "GLYPHNUM_TOOLCHAIN": TOOLCHAIN, **(env or {})},
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        preexec_fn=None if umask is None else lambda: os.umask(umask),
    )
    if check and result.returncode != 0:
        raise AssertionError(f"scripts/{name} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result


def read(path):
    with open(path, "rb") as file:
        return file.read()


def scratch_folder(prefix, cleanup):
    """A new folder for a test's files, which cleanup (a test's addCleanup, or a class's
    addClassCleanup) removes: in the build directory, so that a secret that reached a file would be
    found there."""
    folder = tempfile.mkdtemp(prefix=prefix, dir=BUILD)
    cleanup(shutil.rmtree, folder)
    return folder
