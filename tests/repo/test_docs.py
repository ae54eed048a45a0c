"""The README, which ships in every release, and the docs: every relative link leads to a file
that exists, and every #section of a Markdown file to one of its headings; the README's lead only
to what the release's ZIP holds beside it; every release ZIP they name is the project's version or
the placeholder <version>; and the README's samples of a run show, line for line, what the program
prints (the tests' table of its texts), and its caption the box's; and LICENSE's copyright line
names the years and the publisher that the program's banner names; and the table of signing
settings in docs/releasing.md names the settings that the signing takes, no more, no fewer, and
the revocation deadline it names is the check's."""

import os
import re
import unittest

from release import key, password
from releases import COMMITTED
from texts import BANNER, CAPTION, USAGE, result_line

SOURCE = os.environ["GLYPHNUM_SOURCE_DIR"]
VERSION = os.environ["GLYPHNUM_VERSION"]
PAGES = ["README.md", "CHANGELOG.md", "SECURITY.md", *(os.path.join("docs", name) for name in sorted(os.listdir(
    os.path.join(SOURCE, "docs"))) if name.endswith(".md"))]
# What the release's ZIP holds beside its README.
SHIPPED = set(COMMITTED)
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SCHEME = re.compile(r"[a-z][a-z0-9+.-]*:", re.IGNORECASE)


def anchors(path):
    """The #sections of a Markdown file's headings, as GitHub makes them."""
    with open(path, encoding="utf-8") as text:
        headings = re.findall(r"^#+ (.+)$", text.read(), re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}


class Links(unittest.TestCase):
    def test_every_relative_link_leads_somewhere(self):
        pages = [os.path.join(SOURCE, page) for page in PAGES]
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

    def test_the_readme_links_only_to_what_ships_with_it(self):
        # A reader of the ZIP has the README and the licence, and none of the source's other files.
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as text:
            prose = re.sub(r"```.*?```|`[^`\n]*`", "", text.read(), flags=re.DOTALL)
        for target in LINK.findall(prose):
            if not SCHEME.match(target):
                with self.subTest(link=target):
                    self.assertIn(target.partition("#")[0] or "README.md", SHIPPED)


class Versions(unittest.TestCase):
    def test_every_release_named_is_this_version_or_the_placeholder(self):
        named = 0
        for page in PAGES:
            with open(os.path.join(SOURCE, page), encoding="utf-8") as text:
                for version in re.findall(r"Glyphnum-([^\s/\\`\"]*?)-win32", text.read()):
                    named += 1
                    with self.subTest(page=page, version=version):
                        self.assertIn(version, (VERSION, "<version>"))
        self.assertGreater(named, 0, "no release ZIP named")

    def test_the_readmes_samples_show_what_the_program_prints(self):
        # The README ships in the release's ZIP: a sample left at the last version, or at a text the
        # program no longer prints, would mislead the user. A console shows tabs to the next eighth
        # column.
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as text:
            readme = text.read()
        for command, output in ("Glyphnum.exe /?", BANNER + USAGE), ("Glyphnum.exe 0x41 850", BANNER + "\n" + result_line(65, 850, "A")):
            with self.subTest(sample=command):
                shown = f"C:\\> {command}\n{output}".expandtabs()
                self.assertIn(shown, readme, f"README.md's sample of {command} is not what the program prints")
        self.assertIn(f"`{CAPTION}`", readme, "README.md names another caption than the box's")


class Licence(unittest.TestCase):
    def test_the_licence_names_the_years_and_the_publisher_of_the_banner(self):
        with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as file:
            licence = file.read()
        self.assertIn(f"\nCopyright (c) {os.environ['GLYPHNUM_COPYRIGHT_YEARS']} {os.environ['GLYPHNUM_PUBLISHER']}\n", licence)


class SigningSettings(unittest.TestCase):
    def test_the_table_names_the_settings_that_the_signing_takes(self):
        # A setting left out of the table is one no maintainer finds; one the table names that the
        # signing does not take is refused as misspelled (key.taken()).
        with open(os.path.join(SOURCE, "docs", "releasing.md"), encoding="utf-8") as text:
            section = text.read().split("\n## Signing a release\n", 1)[1].split("\n## ", 1)[0]
        tabled = set(re.findall(r"^\| `(GLYPHNUM_SIGN_\w+)` \|", section, re.MULTILINE))
        self.assertEqual(tabled, {*key.SETTINGS, password.PASSWORD})

    def test_the_revocation_deadline_the_docs_name_is_the_checks(self):
        with open(os.path.join(SOURCE, "docs", "releasing.md"), encoding="utf-8") as text:
            named = re.findall(r"`GLYPHNUM_REVOCATION_SECONDS` \((\d+)\)", text.read())
        # Read from the module's text: it imports asn1crypto, which this suite's Python may lack.
        with open(os.path.join(SOURCE, "scripts", "release", "trust.py"), encoding="utf-8") as text:
            default = re.search(r"^REVOCATION_SECONDS = (\d+)$", text.read(), re.MULTILINE)
        self.assertIsNotNone(default, "trust.py names no REVOCATION_SECONDS")
        self.assertEqual(named, [default.group(1)])


if __name__ == "__main__":
    unittest.main()
