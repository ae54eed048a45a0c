"""scripts/check-tag, the release workflow's first step: a tag is released only when it is "v" and
the version the build has, and its commit is on the default branch; any other tag is refused with
both named, and a commit off the branch with the branch named."""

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


class CheckTag(unittest.TestCase):
    def test_takes_the_tag_of_the_builds_version(self):
        result = script("check-tag", f"v{build_version()}", check=False)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_refuses_any_other_tag_naming_both(self):
        version = build_version()
        major, minor, patch, tweak = map(int, version.split("."))
        for tag in [version, f"v{major}.{minor}.{patch}", f"v{major}.{minor}.{patch}.{tweak + 1}",
                    f"v{version}-rc1", f"V{version}", f"release-{version}", ""]:
            with self.subTest(tag=tag):
                result = script("check-tag", tag, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"check-tag: the tag '{tag}' does not name the project's version, "
                                 f"{version}: its release is tagged v{version}\n")

    def test_releases_only_a_commit_on_the_default_branch(self):
        # A clone whose origin has main, as the release workflow's checkout with its history has.
        scratch = tempfile.mkdtemp(prefix="tag-test-", dir=BUILD)
        self.addCleanup(shutil.rmtree, scratch)
        origin, clone = os.path.join(scratch, "origin.git"), os.path.join(scratch, "clone")

        def git(*args, cwd=clone):
            return subprocess.run(["git", "-C", cwd, *args], check=True, capture_output=True, text=True).stdout.strip()

        subprocess.run(["git", "clone", "-q", "--bare", SOURCE, origin], check=True)
        git("branch", "-f", "main", "HEAD", cwd=origin)
        subprocess.run(["git", "clone", "-q", "-b", "main", origin, clone], check=True)
        tag = f"v{build_version()}"

        result = script("check-tag", tag, "main", root=clone, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))

        git("-c", "user.name=Someone", "-c", "user.email=someone@example.com", "commit", "-q", "--allow-empty",
            "-m", "A commit of a branch that was never merged")
        commit = git("rev-parse", "HEAD")
        result = script("check-tag", tag, "main", root=clone, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"check-tag: the tag '{tag}' names commit {commit}, which is not on main: "
                         "only a commit on main is released\n")

        result = script("check-tag", tag, "trunk", root=clone, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the checkout has no trunk from origin", result.stderr)


if __name__ == "__main__":
    unittest.main()
