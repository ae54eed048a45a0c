"""Runs Glyphnum.exe the ways a user can, and reports what came out.

Every run watches the display for a message box while the program runs: boxprobe.exe reads a box
of the program's that shows, checks that it holds the program up, and closes it with a click on its
OK button, as a user would; it leaves every other program's windows alone. The display must work, or no run could say whether a box showed: the probe fails
without one, and so does launch.exe, which gives the program a console of its own.
"""

import dataclasses
import json
import os
import pathlib
import queue
import re
import subprocess
import threading

import windows
from processes import seconds_left
from releases import program_under_test
from texts import BANNER, CAPTION, result_line

EXE = pathlib.Path(program_under_test()[0])
BOXPROBE = os.environ["GLYPHNUM_BOXPROBE"]
LAUNCH = os.environ["GLYPHNUM_LAUNCH"]

# The consoles launch.exe gives a run: standard output on the console's screen, on the same screen
# through a handle opened for writing alone, redirected to a pipe while the console is there, or no
# standard output at all.
SCREEN, SCREEN_WRITE_ONLY, REDIRECTED, NO_OUTPUT = "console", "console-write-only", "inherit", "none"

# What else launch.exe can do to a run: press Ctrl+C while the program's box is open, switch the
# console to code page 850 while the box is open and then close it, or start the program in a window
# station that nobody can see.
INTERRUPT, SWITCH_CODE_PAGE, HIDDEN_STATION = "/interrupt", "/switch-code-page", "/hidden-station"




def conversion(code, code_page, char):
    """What conversion mode writes: the banner, an empty line, the result line."""
    return BANNER + "\n" + result_line(code, code_page, char)


def shown_box(text):
    """The box as the program must show it: its caption and text, a single OK button and no icon,
    holding the program until the click on OK closes it."""
    return {"caption": CAPTION, "text": text, "buttons": ["OK"], "icon": False, "blocked": True, "closed": True}


def command_tail(args):
    """The escaped command tail (see launch.cpp) that splits into exactly these arguments."""
    return subprocess.list2cmdline(args).replace("\\", "\\\\")


@dataclasses.dataclass
class Run:
    status: int  # Glyphnum.exe's exit status
    stdout: bytes  # what reached standard output when it was a pipe
    stderr: bytes  # what reached standard error, when the run had no console
    box: dict  # as shown_box() has it; None when no box showed
    screen: str = None  # with a console: what it shows afterwards, trailing blanks trimmed
    code_pages: tuple = None  # with a console: its output code page before and after the run
    interrupted: bool = False  # Ctrl+C was pressed in the console while the box was open
    switched: bool = False  # the console was switched to code page 850 while the box was open


def run(args=(), *, console=None, tail=None, stdout=subprocess.PIPE):
    """Runs Glyphnum.exe with args, or with an exact command tail in escaped form (see launch.cpp).

    console: None runs it with no console, its standard output stdout; SCREEN, SCREEN_WRITE_ONLY,
    REDIRECTED or NO_OUTPUT runs it in a console of its own through launch.exe, whose window must be hidden.
    """
    if console is None:
        command = [EXE, *args]
    else:
        command = [LAUNCH, str(int(seconds_left())), console, EXE, command_tail(args) if tail is None else tail]
        stdout = subprocess.PIPE
    # A run has what is left of the suite's time: a busy machine is slow, and one that hangs still
    # ends the suite, saying so.
    probe = windows.start(BOXPROBE, str(int(seconds_left())), EXE, stdout=subprocess.PIPE)
    reports = line_queue(probe.stdout)
    program = windows.start(*command, stdout=stdout)
    try:
        box = _watch_for_box(probe, reports, program)
        out, err = windows.finish(program)
    finally:
        windows.stop(program)
        windows.stop(probe)
    if console is None:
        return Run(program.returncode, out or b"", err, box)
    return _launched(program, out, err, box)


# What glibc prints when Wine's own Unix side finds its heap broken, in the words of whichever of
# its checks found it ("Fatal glibc error: malloc assertion failure", "malloc(): invalid size
# (unsorted)", ...). Now and then (once in some twenty runs under Wine 8.0) Wine aborts so while a
# process ends from its Ctrl+C handler's thread with the box open, whatever the program does: it
# allocates nothing.
WINE_HEAP_ABORT = re.compile(rb"Fatal glibc error: malloc assertion failure|\b(malloc|free|realloc)\(\): ")


def run_unwatched(how, args):
    """Runs Glyphnum.exe in a console of its own through launch.exe, which does what `how` says
    (INTERRUPT, SWITCH_CODE_PAGE or HIDDEN_STATION) and waits only a few seconds for the program to
    end. No probe watches the display: launch.exe presses Ctrl+C or the box's button itself, and a
    box in a hidden window station is not on the display. A run in which Wine itself aborts, before
    launch.exe reports or after, is run once more."""
    for attempt in range(2):
        launch, out, err = _launch_unwatched(how, args)
        if not WINE_HEAP_ABORT.search(err) or attempt == 1:
            return _launched(launch, out, err, None)


def _launch_unwatched(how, args):
    launch = windows.start(LAUNCH, str(int(seconds_left())), how, SCREEN, EXE, command_tail(args), stdout=subprocess.PIPE)
    try:
        out, err = windows.finish(launch)
    finally:
        windows.stop(launch)
    return launch, out, err


def _launched(launch, out, err, box):
    """The run as launch.exe reports it."""
    if launch.returncode != 0:
        raise AssertionError(f"launch.exe failed: {err.decode(errors='replace').strip()}")
    # launch.exe's report is its one line; what Wine's own side writes to the same file after the
    # program ends (a heap check's abort in a thread it tears down) is not the program's.
    report = json.loads(err.split(b"\n", 1)[0])
    if report["window"] != "hidden":
        raise AssertionError(f"launch.exe's console has a window that is not hidden: {report['window']}")
    return Run(
        report["exit"], out, b"", box, report["screen"], (report["before"], report["after"]), report["interrupted"],
        report["switched"],
    )


def line_queue(stream):
    """A queue that gets the stream's lines, without their line ends, as they come; then None."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line.decode().rstrip("\r\n"))
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    return lines


def _watch_for_box(probe, reports, program):
    """What boxprobe.exe saw while the program ran: the box, or None.

    The program starts while the probe makes sure it can watch the display. A box keeps the
    program waiting until the probe finds it, and the probe's verdict on the display counts even
    when the program has ended by then.
    """
    try:
        ready = reports.get(timeout=seconds_left())
    except queue.Empty:
        ready = None
    if ready != "watching":
        probe.kill()
        probe.wait()
        why = windows.errors(probe).decode(errors="replace").strip()
        raise AssertionError(f"boxprobe.exe cannot watch for a message box: {why or ready!r}")
    while True:
        ended = program.poll() is not None
        try:
            report = reports.get(timeout=0.02)
            break
        except queue.Empty:
            if ended:
                return None
    if report is None:
        raise AssertionError("the program neither ended nor showed a message box in the suite's time: it hung")
    box = json.loads(report)
    outcome = reports.get(timeout=seconds_left())
    if outcome is None:
        raise AssertionError("boxprobe.exe ended without closing the box")
    box.update(json.loads(outcome))
    box["buttons"] = [control["text"] for control in box.pop("controls") if control["class"].lower() == "button"]
    return box
