"""What a user sees on the console: its screen after the run. The console expands tabs, so the
expected texts are compared with their tabs expanded the same way."""

import unittest

from glyphnum import SCREEN, SCREEN_WRITE_ONLY, conversion, run, shown_box
from texts import BANNER, USAGE, result_line


class Console(unittest.TestCase):
    def test_help_ends_with_the_usage_text(self):
        result = run(["-?"], console=SCREEN)
        self.assertEqual(result.screen, (BANNER + USAGE).expandtabs())
        self.assertIsNone(result.box)
        self.assertEqual(result.status, 0)

    def test_conversion_shows_banner_and_result_line(self):
        # The console takes UTF-16, so every character shows as itself, whatever the code page.
        cases = [
            (["65"], 65, 437, "A"),
            (["0x41", "850"], 65, 850, "A"),
            (["0xe9", "1252"], 233, 1252, "\u00e9"),
            (["0x263A"], 9786, 437, "\u263a"),
        ]
        for args, code, code_page, char in cases:
            with self.subTest(args=args):
                result = run(args, console=SCREEN)
                self.assertEqual(result.screen, conversion(code, code_page, char).expandtabs())
                if code > 256:
                    self.assertEqual(result.box, shown_box(result_line(code, code_page, char)))
                else:
                    self.assertIsNone(result.box)
                self.assertEqual(result.code_pages, (437, 437))
                self.assertEqual(result.status, 0)

    def test_a_handle_that_only_writes_still_gets_every_character(self):
        # A parent may open CONOUT$ for writing alone; such a handle cannot read the console's mode,
        # yet it is a console, and the characters beyond the code page must show as themselves.
        cases = [
            (["0x100"], 256, "\u0100"),
            (["0x263A", "850"], 9786, "\u263a"),
        ]
        for args, code, char in cases:
            with self.subTest(args=args):
                code_page = int(args[1]) if len(args) > 1 else 437
                result = run(args, console=SCREEN_WRITE_ONLY)
                self.assertEqual(result.screen, conversion(code, code_page, char).expandtabs())
                self.assertEqual(result.code_pages, (437, 437))
                self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
