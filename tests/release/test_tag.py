"""scripts/check-tag, the release workflow's first step, and the release's notes: a tag is released
only when it exists and names the checkout's commit, is "v" and the version of that commit, whose
CHANGELOG.md has a dated section for it with text, and the commit is on the default branch; anything
else is refused, saying what is missing and naming the commits meant. The notes begin with the
version's section, by the same rule."""

import os
import re
import shutil
import struct
import tempfile
import unittest
import zipfile

from processes import SOURCE, read, run, scratch_folder, script
from releases import RELEASE_BUILD, VERSION, marked_encrypted, name_a_real_website


CHANGES = "### Fixed\n\n- Something that a user will be glad of.\n"


class CheckTag(unittest.TestCase):
    def setUp(self):
        self.scratch = scratch_folder("tag-test-", self.addCleanup)
        self.version = VERSION
        self.tag = f"v{self.version}"

    def git(self, *args, cwd):
        return run(["git", "-C", cwd, "-c", "user.name=Someone", "-c", "user.email=someone@example.com",
                    *args], check=True, capture_output=True, text=True).stdout.strip()

    def clone(self, changelog, tag=None, website=True):
        """A clone whose origin has main, as the release workflow's checkout with its history has,
        with this CHANGELOG.md committed on main, and the project's web site (unless website is
        False), and that commit tagged tag (the version's own by default, "" for no tag). The origin holds the source's commit as main and nothing else of
        it: the source may be any checkout, the release's own tag in it, on any branch or none."""
        folder = tempfile.mkdtemp(dir=self.scratch)
        origin, clone = (os.path.join(folder, name) for name in ("origin.git", "clone"))
        run(["git", "init", "-q", "--bare", origin], check=True)
        self.git("fetch", "-q", "--no-tags", "--update-shallow", SOURCE, "HEAD:refs/heads/main", cwd=origin)
        self.git("symbolic-ref", "HEAD", "refs/heads/main", cwd=origin)
        run(["git", "clone", "-q", "-b", "main", origin, clone], check=True)
        with open(os.path.join(clone, "CHANGELOG.md"), "w", encoding="utf-8") as file:
            file.write(changelog)
        self.git("commit", "-q", "--allow-empty", "-am", "The release's changes", cwd=clone)
        if website:
            name_a_real_website(clone)
        self.git("push", "-q", "origin", "main", cwd=clone)
        if tag != "":
            self.git("tag", tag or self.tag, cwd=clone)
        return clone

    def changelog(self, heading, changes=CHANGES):
        return f"# Changelog\n\n## [Unreleased]\n\n{heading}\n\n{changes}\n## [0.9.0.0] - 2026-01-01\n\n- Older.\n"

    def dated(self):
        return self.changelog(f"## [{self.version}] - 2026-12-24")

    def check(self, clone, *args, tag=None):
        return script("check-tag", tag or self.tag, *args, root=clone, check=False)

    def test_takes_the_tag_of_the_builds_version_with_its_changes_on_main(self):
        clone = self.clone(self.dated())
        commit = self.git("rev-parse", "HEAD", cwd=clone)
        result = self.check(clone, "main")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, f"check-tag: {self.tag} names commit {commit}, the checkout's, on origin/main; "
                         f"its version is {self.version}, with a dated section in CHANGELOG.md\n")

    def test_refuses_a_release_that_would_show_a_reserved_web_site(self):
        clone = self.clone(self.dated(), website=False)
        cmake = os.path.join(clone, "CMakeLists.txt")
        with open(cmake, encoding="utf-8") as file:
            text = file.read()
        for site in "https://glyphnum.example", "https://www.example.com/glyphnum", "http://localhost:8080", "https://a.test":
            with self.subTest(site=site):
                with open(cmake, "w", encoding="utf-8") as file:
                    file.write(re.sub(r'^(set\(GLYPHNUM_WEBSITE )"[^"]*"', rf'\1"{site}"', text, count=1, flags=re.MULTILINE))
                self.git("commit", "-q", "--allow-empty", "-am", f"The web site {site}", cwd=clone)
                self.git("tag", "-f", self.tag, cwd=clone)
                result = self.check(clone)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("is a reserved name that no one can reach, and every user would see it: write the project's"
                              " address as GLYPHNUM_WEBSITE's default in CMakeLists.txt", result.stderr)
                self.assertIn(site, result.stderr)
        # The same clone once the owner names the project's address.
        name_a_real_website(clone)
        self.git("tag", "-f", self.tag, cwd=clone)
        self.assertEqual(self.check(clone).returncode, 0)

    def test_refuses_any_other_tag_naming_both(self):
        major, minor, patch, tweak = map(int, self.version.split("."))
        for tag in [self.version, f"v{major}.{minor}.{patch}", f"v{major}.{minor}.{patch}.{tweak + 1}",
                    f"v{self.version}-rc1", f"V{self.version}", f"release-{self.version}"]:
            with self.subTest(tag=tag):
                clone = self.clone(self.dated(), tag=tag)
                commit = self.git("rev-parse", "HEAD", cwd=clone)
                result = self.check(clone, tag=tag)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"check-tag: the tag '{tag}' does not name the version of its commit "
                                 f"{commit}, {self.version}: its release is tagged v{self.version}\n")

    def test_judges_the_tag_and_its_commit_not_the_checkout(self):
        # No tag at all; the tag on a side branch while the checkout is on main; the version bumped
        # in the work tree only, which the tag's commit does not have.
        clone = self.clone(self.dated(), tag="")
        result = self.check(clone, "main")
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"check-tag: there is no tag '{self.tag}' in this checkout", result.stderr)

        clone = self.clone(self.dated(), tag="")
        self.git("checkout", "-q", "-b", "side", cwd=clone)
        self.git("commit", "-q", "--allow-empty", "-m", "A commit of a branch that was never merged", cwd=clone)
        self.git("tag", self.tag, cwd=clone)
        side = self.git("rev-parse", "HEAD", cwd=clone)
        self.git("checkout", "-q", "main", cwd=clone)
        main = self.git("rev-parse", "HEAD", cwd=clone)
        result = self.check(clone, "main")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"check-tag: the tag '{self.tag}' names commit {side}, but the checkout is at "
                         f"commit {main}: check out the tag\n")

        bumped = f"{int(self.version.split('.')[0]) + 1}.0.0.0"
        clone = self.clone(self.dated() + f"\n## [{bumped}] - 2026-12-25\n\n- Newer.\n", tag=f"v{bumped}")
        commit = self.git("rev-parse", "HEAD", cwd=clone)
        lists = os.path.join(clone, "CMakeLists.txt")
        with open(lists, encoding="utf-8") as file:
            text = file.read()
        with open(lists, "w", encoding="utf-8") as file:
            file.write(text.replace(f"VERSION {self.version} ", f"VERSION {bumped} ", 1))
        result = self.check(clone, tag=f"v{bumped}")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"check-tag: the tag 'v{bumped}' does not name the version of its commit "
                         f"{commit}, {self.version}: its release is tagged v{self.version}\n")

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
                result = self.check(clone)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"CHANGELOG.md of commit {self.git('rev-parse', 'HEAD', cwd=clone)} has no dated section "
                              f"for {self.version}: add '## [{self.version}] - YYYY-MM-DD'", result.stderr)

    def test_refuses_a_dated_section_with_nothing_in_it_and_so_do_the_notes(self):
        clone = self.clone(self.changelog(f"## [{self.version}] - 2026-12-24", changes="\n  \n"))
        result = self.check(clone)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"has a section for {self.version} with nothing in it", result.stderr)
        release = self.release_folder()
        notes = script("release-notes", release, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                       root=clone, check=False)
        self.assertEqual((notes.returncode, notes.stdout), (1, ""))
        self.assertEqual(notes.stderr, f"release-notes: CHANGELOG.md has a section for {self.version} with nothing in "
                         "it: say under its heading what the release changes\n")

    def test_releases_only_a_commit_on_the_default_branch(self):
        clone = self.clone(self.dated(), tag="")
        self.git("commit", "-q", "--allow-empty", "-m", "A commit of a branch that was never merged", cwd=clone)
        self.git("tag", self.tag, cwd=clone)
        commit = self.git("rev-parse", "HEAD", cwd=clone)
        result = self.check(clone, "main")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"check-tag: the tag '{self.tag}' names commit {commit}, which is not on "
                         "origin/main: only a commit on origin/main is released\n")

        result = self.check(clone, "trunk")
        self.assertEqual(result.returncode, 1)
        self.assertIn("the checkout has no origin/trunk", result.stderr)

    def release_folder(self, signed="no", program=None):
        """A folder with what the notes read of a release: its .sha256, its record, and its ZIP
        with program, or else the build's own program, which is unsigned."""
        release = os.path.join(self.scratch, f"dist-{signed}-{program is None}")
        os.makedirs(release, exist_ok=True)
        name = f"Glyphnum-{self.version}-win32"
        with open(os.path.join(release, f"{name}.zip.sha256"), "w") as file:
            file.write(f"{'ab' * 32}  {name}.zip\n")
        with open(os.path.join(release, f"{name}.buildinfo"), "w") as file:
            file.write(f"Version: {self.version}\nCommit: {'0' * 40}\nToolchain: gcc\nPublisher: Someone's Own\n"
                       f"Website: https://github.com/someone/glyphnum\nSource-Date-Epoch: 1766400000\nSigned: {signed}\n")
        with zipfile.ZipFile(os.path.join(release, f"{name}.zip"), "w") as package:
            package.writestr(f"{name}/Glyphnum.exe", read(os.environ["GLYPHNUM_EXE"]) if program is None else program)
        return release

    def test_the_notes_begin_with_the_versions_changes(self):
        clone = self.clone(self.dated())
        name = f"Glyphnum-{self.version}-win32"
        release = self.release_folder()
        result = script("release-notes", release, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                        root=clone)
        self.assertTrue(result.stdout.startswith(CHANGES + "\n---\n"), result.stdout)
        self.assertNotIn("Older.", result.stdout)
        self.assertIn(f"SHA-256 of {name}.zip: `{'ab' * 32}`", result.stdout)
        self.assertIn("is not signed", result.stdout)
        # The exact commands that check this release: the attestation of this workflow for this tag,
        # and the rebuild with the settings the release shows.
        self.assertIn(f"`gh attestation verify {name}.zip --repo someone/glyphnum --signer-workflow someone/glyphnum/"
                      f".github/workflows/release.yml --source-ref refs/tags/{self.tag} --deny-self-hosted-runners`",
                      result.stdout)
        self.assertIn(f"`scripts/verify-release --publisher 'Someone'\\''s Own' --website 'https://github.com/someone/"
                      f"glyphnum' --time 1766400000 {name}.zip`", result.stdout)

        # Signed is what the record says and the ZIP's program shows, never what else the folder holds.
        os.makedirs(os.path.join(release, RELEASE_BUILD, "signed"))
        shutil.copy(os.environ["GLYPHNUM_EXE"], os.path.join(release, RELEASE_BUILD, "signed", "Glyphnum.exe"))
        result = script("release-notes", release, self.tag, "https://github.com", "someone/glyphnum", "0" * 40, root=clone)
        self.assertIn("Glyphnum.exe is not signed", result.stdout)
        result = script("release-notes", self.release_folder(signed="yes"), self.tag, "https://github.com",
                        "someone/glyphnum", "0" * 40, root=clone, check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"says the release is signed, but the Glyphnum.exe in {name}.zip is not signed", result.stderr)

        # A program that ends inside its PE headers is none, said in a sentence.
        exe = read(os.environ["GLYPHNUM_EXE"])
        cut = exe[: struct.unpack_from("<I", exe, 0x3C)[0] + 40]
        truncated = self.release_folder(program=cut)
        result = script("release-notes", truncated, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                        root=clone, check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"{name}.zip in {truncated} holds no Glyphnum.exe that can be read: it ends"
                      " inside its headers", result.stderr)

        # A program marked encrypted, which no release's is: refused in a sentence too.
        encrypted = self.release_folder(program=read(os.environ["GLYPHNUM_EXE"]) + b"\0")
        zip_path = os.path.join(encrypted, f"{name}.zip")
        with open(zip_path, "wb") as file:
            file.write(marked_encrypted(read(zip_path)))
        result = script("release-notes", encrypted, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                        root=clone, check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertIn(f"{name}.zip in {encrypted} holds no Glyphnum.exe that can be read", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

        for folder in os.path.join(self.scratch, "nowhere"), self.scratch:
            with self.subTest(folder=folder):
                result = script("release-notes", folder, self.tag, "https://github.com", "someone/glyphnum", "0" * 40,
                                root=clone, check=False)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertTrue(result.stderr.startswith("release-notes: "), result.stderr)
                self.assertIn(folder, result.stderr)


if __name__ == "__main__":
    unittest.main()
