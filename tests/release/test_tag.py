"""scripts/check-tag, the release workflow's first step: a tag is released only when it is "v" and
the version the build has, and any other tag is refused with both named."""

import os
import re
import unittest

from signing import BUILD, script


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


if __name__ == "__main__":
    unittest.main()
