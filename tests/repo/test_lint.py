"""scripts/lint, which CI runs on the project (so that it is clean there): each of its linters
fails on a fault planted in a clone, and the failure names every linter that found one."""

import os
import unittest

from processes import SOURCE, run, scratch_folder, script

PLANTED = {
    # An unquoted variable that a file name with a blank would split: shellcheck's SC2086.
    "scripts/planted": "#!/bin/bash\nset -eu\nrm -f $1\n",
    # A step in a bash workflow step with the same fault, and an action with no version: actionlint.
    ".github/workflows/planted.yml": "name: Planted\non: push\njobs:\n  planted:\n    runs-on: ubuntu-latest\n"
                                     "    steps:\n      - uses: actions/checkout\n      - run: rm -f $1\n",
    # Not as .clang-format lays it out.
    "src/planted.cpp": "int  Planted( ){return 0;}\n",
    # An import that nothing uses: pyflakes.
    "tests/shared/planted.py": "import os\n",
    # A release module that imports itself, the smallest circle.
    "scripts/release/planted.py": "from release import planted\n",
}


class Lint(unittest.TestCase):
    def test_each_linter_fails_on_a_planted_fault(self):
        scratch = scratch_folder("lint-test-", self.addCleanup)
        clone = os.path.join(scratch, "clone")
        run(["git", "clone", "-q", SOURCE, clone], check=True)
        for path, text in PLANTED.items():
            with open(os.path.join(clone, path), "w", encoding="utf-8") as file:
                file.write(text)
        os.chmod(os.path.join(clone, "scripts", "planted"), 0o755)
        result = script("lint", root=clone, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith("lint: what these found must be mended: shellcheck actionlint clang-format"
                                               " pyflakes imports\n"), result.stderr[-500:])
        for name in ("scripts/planted", "planted.yml.planted.2.sh", "planted.yml:7:", "src/planted.cpp", "tests/shared/planted.py",
                     "scripts/release: planted.py -> planted.py"):
            self.assertIn(name, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
