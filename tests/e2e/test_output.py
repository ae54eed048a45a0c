"""What Glyphnum.exe writes when its output goes to a file or a pipe, and how every run ends."""

import os
import subprocess
import tempfile
import unittest

from glyphnum import NO_OUTPUT, REDIRECTED, conversion, run, shown_box
from texts import BANNER, USAGE, result_line


class HelpMode(unittest.TestCase):
    def test_banner_and_usage_for_no_code_or_a_help_switch(self):
        # Only the first two characters are looked at, and a code page after a switch changes nothing.
        for args in [], ["/?"], ["-?"], ["/h"], ["-h"], ["/H"], ["-H"], ["/help"], ["-Hx"], ["/?", "850"], ["-h", "65"]:
            with self.subTest(args=args):
                result = run(args, console=REDIRECTED)
                self.assertEqual(result.stdout, (BANNER + USAGE).encode("cp437"))
                self.assertEqual(result.screen, "")
                self.assertIsNone(result.box)
                self.assertEqual(result.status, 0)


class ConversionMode(unittest.TestCase):
    def test_banner_then_result_line(self):
        # The console starts in code page 437; the line shows what the console was asked for.
        cases = [
            (["65"], conversion(65, 437, "A")),
            (["0x41"], conversion(65, 437, "A")),
            (["0x41", "850"], conversion(65, 850, "A")),
            (["97", "1252", "ignored", "too"], conversion(97, 1252, "a")),
            (["0"], conversion(0, 437, "\0")),
            (["0x7e"], conversion(126, 437, "~")),
            (["abc"], conversion(0, 437, "\0")),
            (["65", "abc"], conversion(65, 0, "A")),
            (["65", "0x4E4"], conversion(65, 0, "A")),
            (["65", "-1"], conversion(65, -1, "A")),
            # Not a code page Windows has: setting it fails, and the line still shows the request.
            (["65", "12345"], conversion(65, 12345, "A")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = run(args, console=REDIRECTED)
                self.assertEqual(result.stdout, expected.encode("ascii"))
                self.assertEqual(result.screen, "")
                self.assertIsNone(result.box)
                self.assertEqual(result.status, 0)

    def test_without_a_console_the_ansi_code_page_serves(self):
        # With no console there is no output code page to read: 0 is shown, and the bytes are ANSI.
        result = run(["65"])
        self.assertEqual(result.stdout, conversion(65, 0, "A").encode("ascii"))
        self.assertEqual(result.status, 0)


class FailedOutput(unittest.TestCase):
    def test_the_run_goes_on_when_output_fails_or_has_no_console(self):
        # The box is shown after every line was tried: it proves that the run went on. Nothing may
        # reach standard error, nor the console when there is one.
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "read-only")
            open(path, "wb").close()
            with open(path, "rb") as read_only:
                targets = {
                    "no standard output, in a console": ({"console": NO_OUTPUT}, ""),
                    "a file open only for reading": ({"stdout": read_only}, None),
                    "a pipe with no console": ({"stdout": subprocess.PIPE}, None),
                }
                for name, (how, screen) in targets.items():
                    with self.subTest(stdout=name):
                        result = run(["257", "850"], **how)
                        self.assertEqual(result.box, shown_box(result_line(257, 850, "\u0101")))
                        self.assertEqual(result.stderr, b"")
                        self.assertEqual(result.screen, screen)
                        self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
