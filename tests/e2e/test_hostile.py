"""Arguments no one should type: very long ones, empty ones, stray quotes, non-ASCII text and
unpaired surrogates. None may crash the program or change how a run ends."""

import re
import unittest

from glyphnum import REDIRECTED, conversion, run
from texts import BANNER, USAGE

RESULT = re.compile(rb"Code = (-?\d+)\tHex = 0x([0-9a-f]+)\tCode Page = (-?\d+)\tChar = (.)\n\Z", re.DOTALL)


class HostileInput(unittest.TestCase):
    def test_exact_command_lines(self):
        # Exactly as typed after the program's name (\uXXXX is one UTF-16 unit); the console starts
        # in code page 437, and its default character '?' stands for what it lacks.
        cases = [
            ('"65', conversion(65, 437, "A")),
            ('""', conversion(0, 437, "\0")),
            ('"" 850', conversion(0, 850, "\0")),
            ('65 ""', conversion(65, 0, "A")),
            ('"0x41" "850"', conversion(65, 850, "A")),
            ('0x4"1" 8"5"0', conversion(65, 850, "A")),
            ('"65 850"', conversion(65, 437, "A")),
            ('"/?"', BANNER + USAGE),
            ('"/ ?"', conversion(0, 437, "\0")),
            ("0x41\\u00e9 1252", conversion(65, 1252, "A")),
            ("\\u0666\\u0665", conversion(0, 437, "\0")),
            ("65 \\uff18\\uff15\\uff10", conversion(65, 0, "A")),
            ("0x41\\ud800", conversion(65, 437, "A")),
            ("\\udc00 850", conversion(0, 850, "\0")),
            ("65 \\ud800", conversion(65, 0, "A")),
            ("0x" + "0" * 29996 + "41", conversion(65, 437, "A")),
            ("0x41" + "g" * 29996, conversion(65, 437, "A")),
            ("/h" + "x" * 29998, BANNER + USAGE),
        ]
        for command_tail, expected in cases:
            with self.subTest(arguments=command_tail[:40]):
                result = run(tail=command_tail, console=REDIRECTED)
                self.assertEqual(result.stdout, expected.encode("cp437"))
                self.assertIsNone(result.box)
                self.assertEqual(result.code_pages, (437, 437))
                self.assertEqual(result.status, 0)

    def test_numbers_too_long_for_32_bits(self):
        # The decimal rule's value is the platform's; whatever it is, the line must agree with
        # itself, and the box must follow the code.
        for args in ["9" * 30000], ["-" + "9" * 29999], ["65", "9" * 30000]:
            with self.subTest(args=[arg[:8] for arg in args]):
                result = run(args, console=REDIRECTED)
                self.assertEqual(result.status, 0)
                self.assertTrue(result.stdout.startswith(BANNER.encode("ascii") + b"\n"), result.stdout[:200])
                line = RESULT.search(result.stdout)
                self.assertIsNotNone(line, result.stdout[-200:])
                code = int(line.group(1))
                self.assertEqual(int(line.group(2), 16), code & 0xFFFFFFFF)
                self.assertEqual(code & 0xFFFFFFFF > 256, result.box is not None)


if __name__ == "__main__":
    unittest.main()
