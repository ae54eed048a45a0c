"""scripts/check-tag, the release workflow's first step, and the release's notes: a tag is released
only when it is "v" and the version the build has, CHANGELOG.md has a dated section for it, and its
commit is on the default branch; anything else is refused, saying what is missing. The notes begin
with the version's section."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from signing import BUILD, SOURCE, script


def build_version():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache.read(), re.MULTILINE).group(1)


CHANGES = "### Fixed\n\n- Something that a user will be glad of.\n"


class CheckTag(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tag-test-", dir=BUILD)
        self.addCleanup(shutil.rmtree, self.scratch)
        self.version = build_version()
        self.tag = f"v{self.version}"

    def git(self, *args, cwd):
        return subprocess.run(["git", "-C", cwd, "-c", "user.name=Someone", "-c", "user.email=someone@example.com",
                               *args], check=True, capture_output=True, text=True).stdout.strip()

    def clone(self, changelog):
        """A clone whose origin has main, as the release workflow's checkout with its history has,
        with this CHANGELOG.md committed on main."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        origin, clone = (os.path.join(folder, name) for name in ("origin.git", "clone"))
        subprocess.run(["git", "clone", "-q", "--bare", SOURCE, origin], check=True)
        self.git("branch", "-f", "main", "HEAD", cwd=origin)
        subprocess.run(["git", "clone", "-q", "-b", "main", origin, clone], check=True)
        with open(os.path.join(clone, "CHANGELOG.md"), "w", encoding="utf-8") as file:
            file.write(changelog)
        self.git("commit", "-q", "--allow-empty", "-am", "The release's changes", cwd=clone)
        self.git("push", "-q", "origin", "main", cwd=clone)
        return clone

    def changelog(self, heading):
        return f"# Changelog\n\n## [Unreleased]\n\n{heading}\n\n{CHANGES}\n## [0.9.0.0] - 2026-01-01\n\n- Older.\n"

    def test_takes_the_tag_of_the_builds_version_with_its_changes_on_main(self):
        clone = self.clone(self.changelog(f"## [{self.version}] - 2026-12-24"))
        result = script("check-tag", self.tag, "main", root=clone, check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_refuses_any_other_tag_naming_both(self):
        major, minor, patch, tweak = map(int, self.version.split("."))
        for tag in [self.version, f"v{major}.{minor}.{patch}", f"v{major}.{minor}.{patch}.{tweak + 1}",
                    f"v{self.version}-rc1", f"V{self.version}", f"release-{self.version}", ""]:
            with self.subTest(tag=tag):
                result = script("check-tag", tag, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"check-tag: the tag '{tag}' does not name the project's version, "
                                 f"{self.version}: its release is tagged v{self.version}\n")

    def test_refuses_a_version_whose_changes_have_no_dated_section(self):
        headings = {
            "no section": "",
            "an undated section": f"## [{self.version}]",
            "a section of another version": f"## [{self.version}1] - 2026-12-24",
            "a date that is no date": f"## [{self.version}] - soon",
        }
        for name, heading in headings.items():
            with self.subTest(changelog=name):
                clone = self.clone(self.changelog(heading))
                result = script("check-tag", self.tag, root=clone, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"check-tag: CHANGELOG.md has no dated section for {self.version}: add "
                              f"'## [{self.version}] - YYYY-MM-DD'", result.stderr)

    def test_releases_only_a_commit_on_the_default_branch(self):
        clone = self.clone(self.changelog(f"## [{self.version}] - 2026-12-24"))
        self.git("commit", "-q", "--allow-empty", "-m", "A commit of a branch that was never merged", cwd=clone)
        commit = self.git("rev-parse", "HEAD", cwd=clone)
        result = script("check-tag", self.tag, "main", root=clone, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"check-tag: the tag '{self.tag}' names commit {commit}, which is not on main: "
                         "only a commit on main is released\n")

        result = script("check-tag", self.tag, "trunk", root=clone, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the checkout has no trunk from origin", result.stderr)

    def test_the_notes_begin_with_the_versions_changes(self):
        clone = self.clone(self.changelog(f"## [{self.version}] - 2026-12-24"))
        name = f"Glyphnum-{self.version}-win32"
        release = os.path.join(self.scratch, "dist")
        os.mkdir(release)
        with open(os.path.join(release, f"{name}.zip.sha256"), "w") as file:
            file.write(f"{'ab' * 32}  {name}.zip\n")
        result = script("release-notes", release, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                        root=clone)
        self.assertTrue(result.stdout.startswith(CHANGES + "\n---\n"), result.stdout)
        self.assertNotIn("Older.", result.stdout)
        self.assertIn(f"SHA-256 of {name}.zip: `{'ab' * 32}`", result.stdout)
        self.assertIn("is not signed", result.stdout)


if __name__ == "__main__":
    unittest.main()
