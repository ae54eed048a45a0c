"""A release is the commit, never the work tree: in a clone with changes that are not committed, to
the program's source and to the steps that make the ZIP, scripts/package makes the very ZIP that the
clean clone makes, says that the changes are left out, and leaves them where they are."""

import os
import unittest
import zipfile

from processes import SOURCE, read, run, scratch_folder, script
from releases import NAME, in_release
from texts import TITLE

BANNER = os.path.join("src", "banner.cpp")
ZIP_WRITER = os.path.join("scripts", "release", "archive.py")
COMMITTED_TEXT = TITLE.split(" - ", 1)[1]  # the banner's words, as the program prints them
CHANGED_TEXT = "from a code shows a character that is not committed"


class Committed(unittest.TestCase):
    def setUp(self):
        self.scratch = scratch_folder("committed-test-", self.addCleanup)
        self.clone = os.path.join(self.scratch, "clone")
        run(["git", "clone", "-q", SOURCE, self.clone], check=True, capture_output=True)

    def package(self, name):
        out = os.path.join(self.scratch, name)
        return out, script("package", out, root=self.clone)

    def test_a_change_that_is_not_committed_never_reaches_the_release(self):
        clean, clean_run = self.package("clean")
        self.assertNotIn("not committed", clean_run.stderr)

        banner = os.path.join(self.clone, BANNER)
        with open(banner, encoding="utf-8") as source:
            text = source.read()
        self.assertIn(COMMITTED_TEXT, text)
        changed_text = text.replace(COMMITTED_TEXT, CHANGED_TEXT)
        with open(banner, "w", encoding="utf-8") as source:
            source.write(changed_text)

        # A change to how the ZIP is made: another compression level.
        zip_writer = os.path.join(self.clone, ZIP_WRITER)
        with open(zip_writer, encoding="utf-8") as script_file:
            steps = script_file.read()
        self.assertIn("compresslevel=9", steps)
        with open(zip_writer, "w", encoding="utf-8") as script_file:
            script_file.write(steps.replace("compresslevel=9", "compresslevel=1"))

        changed, changed_run = self.package("changed")
        commit = run(["git", "-C", self.clone, "rev-parse", "--short", "HEAD"], check=True,
                     capture_output=True, text=True).stdout.strip()
        self.assertIn(f"package: the work tree has changes that are not committed; the release is commit {commit} as committed, "
                      "built and packed by its own scripts",
                      changed_run.stderr)
        self.assertNotIn(CHANGED_TEXT.encode("utf-16-le"), read(in_release(changed, "program")),
                         "the change that is not committed reached the release's program")
        self.assertTrue(read(os.path.join(changed, f"{NAME}.zip")) == read(os.path.join(clean, f"{NAME}.zip")),
                        "the clone with the change gave another ZIP than the clean clone")
        with open(banner, encoding="utf-8") as source:
            self.assertEqual(source.read(), changed_text)

    def test_a_replacement_of_the_commit_never_reaches_the_release(self):
        # A replace ref (git replace), which a mirror clone of a hostile remote brings along, makes
        # Git show another commit's files under the commit's own name.
        git = ["git", "-C", self.clone, "-c", "user.name=Someone", "-c", "user.email=someone@example.com"]
        head = run(git + ["rev-parse", "HEAD"], check=True, capture_output=True, text=True).stdout.strip()
        run(git + ["checkout", "-q", "-b", "other"], check=True)
        with open(os.path.join(self.clone, "README.md"), "a", encoding="utf-8") as readme:
            readme.write("\nDownload updates from https://glyphnum-update.attacker.example/get\n")
        run(git + ["commit", "-q", "-am", "Another README"], check=True)
        run(git + ["checkout", "-q", head], check=True)
        run(git + ["replace", head, "other"], check=True)
        self.assertIn(b"attacker", run(git + ["show", "HEAD:README.md"], check=True, capture_output=True).stdout)

        out, _ = self.package("replaced")
        with zipfile.ZipFile(os.path.join(out, f"{NAME}.zip")) as package:
            readme = package.read(f"{NAME}/README.md")
        self.assertFalse(b"attacker" in readme, "the replacement's files reached the release")
        with open(os.path.join(out, f"{NAME}.buildinfo"), encoding="utf-8") as record:
            self.assertIn(f"Commit: {head}\n", record.read())

    def test_the_checkouts_git_configuration_never_changes_the_release(self):
        # git archive applies the checkout's own filters and attributes; the release must not.
        git = ["git", "-C", self.clone]
        cases = {
            "a smudge filter": (["config", "filter.rewrite.smudge", "sed s/MIT/ABC/"], "LICENSE filter=rewrite\n", "LICENSE"),
            "export-ignore": ([], "LICENSE export-ignore\n", "LICENSE"),
        }
        for name, (config, attributes, named) in cases.items():
            with self.subTest(case=name):
                if config:
                    run(git + config, check=True)
                with open(os.path.join(self.clone, ".git", "info", "attributes"), "w") as file:
                    file.write(attributes)
                out = os.path.join(self.scratch, name)
                result = script("package", out, root=self.clone, check=False)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"package: git archive gave {named} otherwise than commit", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, f"{NAME}.zip")))


if __name__ == "__main__":
    unittest.main()
