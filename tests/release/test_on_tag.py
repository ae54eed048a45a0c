"""The suites that read the checkout's Git history pass on the checkout that the release workflow's
CI has: the commit alone (a shallow clone), detached at the release's own tag, with no branch. A
test that made a tag, branch or remote of its own and took for granted that the checkout had none
fails there, and so would the first real release."""

import os
import subprocess
import sys
import unittest

from processes import SOURCE, run, scratch_folder
from releases import VERSION

SUITES = ["test_tag.py", "test_committed.py"]


class OnTheReleasesTag(unittest.TestCase):
    def test_the_history_suites_pass_on_a_shallow_checkout_of_the_tag(self):
        scratch = scratch_folder("on-tag-test-", self.addCleanup)
        tagged, checkout = os.path.join(scratch, "tagged"), os.path.join(scratch, "checkout")
        # Without the source's tags: the source may hold the release's own tag already (the
        # workflow's CI on the tag does), and the tag made here must be this commit's.
        run(["git", "clone", "-q", "--no-tags", SOURCE, tagged], check=True, capture_output=True)
        run(["git", "-C", tagged, "tag", f"v{VERSION}"], check=True, capture_output=True)
        run(["git", "clone", "-q", "--depth", "1", "--branch", f"v{VERSION}", f"file://{tagged}", checkout],
            check=True, capture_output=True)
        for suite in SUITES:
            with self.subTest(suite=suite):
                result = run([sys.executable, os.path.join(os.path.dirname(__file__), suite)], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL, env=dict(os.environ, GLYPHNUM_SOURCE_DIR=checkout))
                self.assertEqual(result.returncode, 0, result.stderr[-3000:])


if __name__ == "__main__":
    unittest.main()
