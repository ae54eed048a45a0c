"""Runs Glyphnum.exe under Wine the ways a user can, and reports what came out.

Every run watches the display for a message box while the program runs: a box that shows is read
(caption and exact text), checked to hold the program up, and closed by a mouse click on its OK
button, as a user would close it. The display must work, or no run can say whether a box showed.
"""

import dataclasses
import fcntl
import json
import os
import pty
import re
import socket
import struct
import subprocess
import termios
import threading
import time

EXE = os.environ["GLYPHNUM_EXE"]
BOXPROBE = os.environ["GLYPHNUM_BOXPROBE"]
LAUNCH = os.environ["GLYPHNUM_LAUNCH"]
WINE = [os.environ["GLYPHNUM_WINE_ENV"], os.environ["GLYPHNUM_BUILD_DIR"], "wine"]
PUBLISHER = os.environ["GLYPHNUM_PUBLISHER"]
WEBSITE = os.environ["GLYPHNUM_WEBSITE"]

CAPTION = f"Glyphnum Version 1.0  -  {WEBSITE}"
BANNER = (
    "\nGlyphnum Version 1.0 - from a code displays the corresponding character\n"
    f"Copyright (C) 2026 {PUBLISHER}\n"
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

# How long a run may take before it counts as hung, and how long a shown box must keep the
# program waiting before the test closes it.
RUN_SECONDS = 30
BLOCKED_SECONDS = 0.5

# For run(stdout=CLOSED): the program starts with no standard output at all.
CLOSED = "closed"

LAUNCH_REPORT = re.compile(rb"before=(\d+) after=(\d+) exit=(\d+)\r?\n")

# Wine's console on a terminal wraps every write in cursor escape sequences.
ESCAPE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|\][^\x07]*\x07)")


def result_line(code, code_page, char):
    return f"Code = {code}\tHex = 0x{code & 0xFFFFFFFF:x}\tCode Page = {code_page}\tChar = {char}\n"


def conversion(code, code_page, char):
    """What conversion mode writes: the banner, an empty line, the result line."""
    return BANNER + "\n" + result_line(code, code_page, char)


def windows_path(path):
    """Wine's Z: drive is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@dataclasses.dataclass
class Run:
    status: int
    stdout: bytes  # what reached standard output when it was a pipe
    stderr: bytes
    screen: str  # what a terminal showed, as a user sees it, when the run had one
    box: dict  # caption, text and whether the program waited for it; None when no box showed
    launched: tuple = None  # with launch: code page before, code page after, Glyphnum.exe's exit status


def require_display():
    """Fails unless the X display named by DISPLAY accepts connections."""
    display = os.environ.get("DISPLAY", "")
    match = re.fullmatch(r":(\d+)(\.\d+)?", display)
    if not match:
        raise AssertionError(f"no usable X display (DISPLAY={display!r}): run the tests with scripts/test")
    with socket.socket(socket.AF_UNIX) as connection:
        connection.connect(f"/tmp/.X11-unix/X{match.group(1)}")


def run(args, *, console=False, terminal=False, stdout=subprocess.PIPE, launch=None):
    """Runs Glyphnum.exe with args.

    console: standard input is a terminal, so Wine gives the program a console while its output
    still goes to stdout. terminal: input and output are a terminal, as for a user at a console.
    launch: an escaped command line for the launch helper (see launch.cpp) instead of args.
    """
    require_display()
    master = slave = None
    if console or terminal:
        master, slave = pty.openpty()
        # Wide enough that no line wraps.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
    if launch is None:
        command = WINE + [EXE] + list(args)
    else:
        exe = windows_path(EXE).replace("\\", "\\\\")
        command = WINE + [LAUNCH, f'"{exe}" {launch}']
    if stdout is CLOSED:
        command = ["sh", "-c", 'exec "$@" >&-', "sh"] + command
        stdout = subprocess.DEVNULL
    program = subprocess.Popen(
        command,
        stdin=slave if slave is not None else subprocess.DEVNULL,
        stdout=slave if terminal else stdout,
        stderr=slave if terminal else subprocess.PIPE,
        start_new_session=True,
    )
    screen = []
    reader = None
    if master is not None:
        os.close(slave)
        reader = threading.Thread(target=_read_terminal, args=(master, screen))
        reader.start()
    try:
        box = _watch_for_box(program)
        out, err = program.communicate(timeout=RUN_SECONDS)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        if reader is not None:
            reader.join(timeout=RUN_SECONDS)
    result = Run(program.returncode, out or b"", err or b"", _as_seen(b"".join(screen)), box)
    if launch is not None:
        report = LAUNCH_REPORT.fullmatch(result.stderr)
        if report is None:
            raise AssertionError(f"launch.exe did not report: {result.stderr!r}")
        result.launched = tuple(int(number) for number in report.groups())
    return result


def _read_terminal(master, chunks):
    try:
        while chunk := os.read(master, 65536):
            chunks.append(chunk)
    except OSError:  # EIO: the last program holding the terminal has ended
        pass
    finally:
        os.close(master)


def _as_seen(raw):
    text = ESCAPE.sub("", raw.decode("utf-8", "replace"))
    return text.replace("\r\n", "\n").replace("\r", "")


def _watch_for_box(program):
    probe = subprocess.Popen(
        WINE + [BOXPROBE, str(RUN_SECONDS)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
    )
    try:
        while probe.poll() is None:
            if program.poll() is not None:
                return None
            time.sleep(0.02)
        if probe.returncode != 0:
            raise AssertionError(f"the program neither ended nor showed a message box within {RUN_SECONDS} s")
        box = json.loads(probe.stdout.read())
        time.sleep(BLOCKED_SECONDS)
        box["blocked"] = program.poll() is None
        _close_box(program, *box.pop("ok"))
        return box
    finally:
        if probe.poll() is None:
            probe.kill()
        probe.wait()
        probe.stdout.close()


def _close_box(program, x, y):
    """Clicks the box's OK button until the program ends: a click can come before the box takes input."""
    for _ in range(3):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=10)
        try:
            program.wait(timeout=5)
            return
        except subprocess.TimeoutExpired:
            pass
