"""What a user at a console sees. Wine's console turns tabs into spaces on a terminal, so the
expected texts are compared with their tabs expanded the same way."""

import unittest

from glyphnum import BANNER, CAPTION, USAGE, conversion, result_line, run


class Console(unittest.TestCase):
    def test_help_ends_with_the_usage_text(self):
        result = run(["-?"], terminal=True)
        self.assertEqual(result.screen, (BANNER + USAGE).expandtabs())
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
                result = run(args, terminal=True)
                self.assertEqual(result.screen, conversion(code, code_page, char).expandtabs())
                if code > 256:
                    self.assertEqual(result.box["text"], result_line(code, code_page, char))
                    self.assertEqual(result.box["caption"], CAPTION)
                else:
                    self.assertIsNone(result.box)
                self.assertEqual(result.status, 0)


if __name__ == "__main__":
    unittest.main()
