"""The console's output code page: the requested one while the program writes, the one it had
before once the program has ended."""

import unittest

from glyphnum import INTERRUPT, REDIRECTED, SWITCH_CODE_PAGE, conversion, run, run_unwatched
from texts import BANNER, TITLE, USAGE


class CodePageWhileWriting(unittest.TestCase):
    def test_redirected_output_is_in_the_requested_code_page(self):
        # The console starts in code page 437. A character the code page lacks becomes its default
        # character: code 256 must not show as its look-alike 'A'.
        cases = [
            (["0xE9", "850"], 233, 850, "\u00e9", "cp850"),  # é is 0x82
            (["0xE9", "1252"], 233, 1252, "\u00e9", "cp1252"),  # é is 0xE9
            (["0xE9"], 233, 437, "\u00e9", "cp437"),
            (["0xE9", "65001"], 233, 65001, "\u00e9", "utf-8"),
            (["256", "1252"], 256, 1252, "\u0100", "cp1252"),
            (["0x100", "437"], 256, 437, "\u0100", "cp437"),
            (["0x20AC", "1252"], 8364, 1252, "\u20ac", "cp1252"),
            (["0x3042", "932"], 12354, 932, "\u3042", "cp932"),
        ]
        for args, code, code_page, char, codec in cases:
            with self.subTest(args=args):
                result = run(args, console=REDIRECTED)
                self.assertEqual(result.stdout, conversion(code, code_page, char).encode(codec, "replace"))
                self.assertEqual(result.status, 0)

    def test_code_pages_that_take_no_conversion_flags(self):
        # UTF-7 refuses the no-best-fit flag; the text must still come out.
        result = run(["0xE9", "65000"], console=REDIRECTED)
        self.assertIn(TITLE.encode("ascii"), result.stdout)
        self.assertTrue(result.stdout.endswith(b"+AOk-\n"), result.stdout)


class CodePageAfterExit(unittest.TestCase):
    def test_the_console_gets_its_code_page_back(self):
        cases = [
            ("65 850", conversion(65, 850, "A").encode("cp850")),
            ("0x101 1252", conversion(257, 1252, "\u0101").encode("cp1252", "replace")),
            ("65 12345", conversion(65, 12345, "A").encode("ascii")),
            ("65 abc", conversion(65, 0, "A").encode("ascii")),
            ("/? 850", (BANNER + USAGE).encode("ascii")),
        ]
        for command_tail, output in cases:
            with self.subTest(arguments=command_tail):
                result = run(tail=command_tail, console=REDIRECTED)
                self.assertEqual(result.stdout, output)
                self.assertEqual(result.code_pages, (437, 437))
                self.assertEqual(result.status, 0)

    def test_a_run_that_asked_for_no_code_page_keeps_what_another_program_set(self):
        # Another program in the same console switches it to 850 while the box is open: a run that
        # asked for a code page puts its starting one back, a run that asked for none leaves the 850.
        for args, after in (["0x263A"], 850), (["0x263A", "1252"], 437):
            with self.subTest(args=args):
                result = run_unwatched(SWITCH_CODE_PAGE, args)
                self.assertTrue(result.switched, "the box did not show, so the console was never switched")
                self.assertEqual(result.code_pages, (437, after))
                self.assertEqual(result.status, 0)


class CodePageAfterInterrupt(unittest.TestCase):
    def test_ctrl_c_while_the_box_is_open_puts_the_code_page_back(self):
        # An interrupted run ends as every other run does, with status 0.
        for args in ["0x263A", "850"], ["0x263A", "65001"], ["0x263A"]:
            with self.subTest(args=args):
                result = run_unwatched(INTERRUPT, args)
                self.assertTrue(result.interrupted, "the box did not show, so Ctrl+C was never pressed")
                self.assertEqual(result.code_pages, (437, 437))
                self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
