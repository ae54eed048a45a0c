"""The commands' own refusals: scripts/lib/check-display, the tests' display fixture, fails at once,
saying which, when there is no display, and when no X server serves the one that DISPLAY names,
rather than let every console and message-box test fail later with nothing to say why."""

import os
import subprocess
import unittest

from processes import SOURCE, run


class CheckDisplay(unittest.TestCase):
    def check(self, display):
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        if display is not None:
            env["DISPLAY"] = display
        return run([os.path.join(SOURCE, "scripts", "lib", "check-display")], env=env, stdin=subprocess.DEVNULL,
                   capture_output=True, text=True)

    def test_refuses_what_is_no_display_saying_which(self):
        # A display number that no server here listens on: the tests start theirs at low numbers.
        free = next(number for number in range(7000, 8000) if not os.path.exists(f"/tmp/.X11-unix/X{number}"))
        cases = {
            "none": (None, "check-display: DISPLAY is not set."),
            "empty": ("", "check-display: DISPLAY is not set."),
            "no server": (f":{free}", f"check-display: no X server listens on display :{free}."),
            "no server, a screen named": (f":{free}.0", f"check-display: no X server listens on display :{free}.0."),
        }
        for name, (display, message) in cases.items():
            with self.subTest(display=name):
                result = self.check(display)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith(message), result.stderr)
                self.assertIn("scripts/test", result.stderr)


if __name__ == "__main__":
    unittest.main()
