"""The message box: shown exactly when the code, taken as unsigned, is greater than 256, with a
single OK button and no icon; it holds the program until the user closes it. The tests touch no
other program's box: one stays open beside them throughout, unread and unclicked."""

import os
import queue
import subprocess
import unittest

import windows
from glyphnum import HIDDEN_STATION, conversion, line_queue, run, run_unwatched, shown_box
from processes import seconds_left
from texts import result_line

OTHERBOX = os.environ["GLYPHNUM_OTHERBOX"]


class MessageBox(unittest.TestCase):
    def setUp(self):
        self.other = windows.start(OTHERBOX, stdout=subprocess.PIPE)
        self.addCleanup(windows.stop, self.other)
        self.other_reports = line_queue(self.other.stdout)
        self.assertEqual(self.other_reports.get(timeout=seconds_left()), "shown", "the other program's box did not show")

    def test_shown_exactly_above_256_unsigned(self):
        cases = [
            ("0", None),
            ("255", None),
            ("256", None),
            ("0x100", None),
            ("257", (257, "\u0101")),
            ("0x101", (257, "\u0101")),
            ("-5", (-5, "\ufffb")),  # negative codes are large unsigned numbers
            ("0x10041", (65601, "A")),  # the character of the low 16 bits
            ("0xFFFFFFFF", (-1, "\uffff")),
            ("0x100000000", (2147483647, "\uffff")),
            ("0xD800", (55296, "\ud800")),  # a lone surrogate reaches the box as it is
        ]
        for code, shown in cases:
            with self.subTest(code=code):
                result = run([code, "1252"])
                if shown is None:
                    self.assertIsNone(result.box)
                else:
                    self.assertEqual(result.box, shown_box(result_line(shown[0], 1252, shown[1])))
                self.assertEqual(result.status, 0)
        with self.assertRaises(queue.Empty, msg="the other program's box was closed"):
            self.other_reports.get_nowait()
        self.assertIsNone(self.other.poll(), "the other program ended")


class NobodyToSeeIt(unittest.TestCase):
    def test_no_box_in_a_window_station_that_is_not_visible(self):
        # As over SSH or in a service: the line is written as usual, and the program ends at once
        # instead of waiting for a click that can never come.
        result = run_unwatched(HIDDEN_STATION, ["0x263A", "850"])
        self.assertEqual(result.screen, conversion(9786, 850, "\u263a").expandtabs())
        self.assertEqual(result.code_pages, (437, 437))
        self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
