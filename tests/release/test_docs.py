"""The README, which ships in every release, and the docs: every relative link leads to a file
that exists, and every #section of a Markdown file to one of its headings."""

import glob
import os
import re
import unittest

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SCHEME = re.compile(r"[a-z][a-z0-9+.-]*:", re.IGNORECASE)


def anchors(path):
    """The #sections of a Markdown file's headings, as GitHub makes them."""
    with open(path, encoding="utf-8") as text:
        headings = re.findall(r"^#+ (.+)$", text.read(), re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}


class Links(unittest.TestCase):
    def test_every_relative_link_leads_somewhere(self):
        pages = [os.path.join(SOURCE, "README.md"), *glob.glob(os.path.join(SOURCE, "docs", "*.md"))]
        self.assertGreater(len(pages), 1, "no docs found")
        checked = 0
        for page in pages:
            with open(page, encoding="utf-8") as text:
                # Links in code blocks and code spans are text, not links.
                prose = re.sub(r"```.*?```|`[^`\n]*`", "", text.read(), flags=re.DOTALL)
            for target in LINK.findall(prose):
                if SCHEME.match(target):
                    continue
                with self.subTest(page=os.path.relpath(page, SOURCE), link=target):
                    file, _, section = target.partition("#")
                    path = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
                    self.assertTrue(os.path.isfile(path), f"there is no {os.path.relpath(path, SOURCE)}")
                    if section:
                        self.assertIn(section, anchors(path), f"{os.path.relpath(path, SOURCE)} has no section #{section}")
                    checked += 1
        self.assertGreater(checked, 0, "no relative links found")


if __name__ == "__main__":
    unittest.main()
