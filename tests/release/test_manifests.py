"""scripts/manifests on packages that scripts/package made: winget's and Scoop's manifests parse,
hold what each format requires in the forms it documents, and name the ZIP's hash, its program's
path, and the build's version, publisher and texts; another publisher's build gives manifests to
match, and an address that is not https is refused."""

import hashlib
import json
import os
import re
import shutil
import time
import unittest
import zipfile

import yaml

from processes import SOURCE, read, run, scratch_folder, script
from releases import RELEASE_BUILD, commit_defaults
from signing import NAME, SIGNED_EXE, SIGNED_PACKAGE

VERSION = os.environ["GLYPHNUM_VERSION"]
PUBLISHER = os.environ["GLYPHNUM_PUBLISHER"]
WEBSITE = os.environ["GLYPHNUM_WEBSITE"]
DESCRIPTION = "Shows the character a numeric code stands for"
URL = f"https://github.com/glyphnum/glyphnum/releases/download/v{VERSION}/{NAME}.zip"

# The patterns and required fields of winget's 1.10.0 schemas and of Scoop's manifest schema;
# Scoop's buckets also require a description, a homepage and a licence.
WINGET_IDENTIFIER = re.compile(r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}')
WINGET_VERSION = re.compile(r'[^\\/:*?"<>|\x01-\x1f]+')
WINGET_SHA256 = re.compile(r"[A-Fa-f0-9]{64}")
WINGET_REQUIRED = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType", "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType", "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher", "PackageName",
                      "License", "ShortDescription", "ManifestType", "ManifestVersion"],
}
SCOOP_VERSION = re.compile(r"[\w\-.+_]+")
SCOOP_REQUIRED = ["version", "description", "homepage", "license", "url", "hash", "extract_dir", "bin"]


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def commit_date():
    seconds = int(run(["git", "-C", SOURCE, "log", "-1", "--format=%ct"], check=True,
                      capture_output=True, text=True).stdout)
    return time.strftime("%Y-%m-%d", time.gmtime(seconds))


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("manifests-test-", cls.addClassCleanup)

    def manifests(self, package, url, name, env=None):
        out = os.path.join(self.scratch, name)
        return out, script("manifests", package, url, out, check=False, env=env)

    # The identifier is spelled here on purpose: winget knows the package by it, and a publisher
    # renamed gives another one, which winget upgrade does not follow (see docs/changes.md).
    IDENTIFIER = "GlyphnumDevelopers.Glyphnum"

    def winget(self, out, identifier):
        """{manifest type: manifest} from the folder the community repository would hold them in."""
        publisher, package = identifier.split(".")
        folder = os.path.join(out, "manifests", identifier[0].lower(), publisher, package, VERSION)
        manifests = {}
        for file in sorted(os.listdir(folder)):
            with open(os.path.join(folder, file), encoding="utf-8") as text:
                manifest = yaml.safe_load(text)
            manifests[manifest["ManifestType"]] = manifest
            self.assertTrue(file.startswith(identifier + "."), file)
        self.assertEqual(sorted(os.listdir(folder)), [f"{identifier}.{kind}yaml" for kind in ("installer.", "locale.en-US.", "")])
        return manifests

    def scoop(self, out):
        with open(os.path.join(out, "glyphnum.json"), encoding="utf-8") as text:
            return json.load(text)

    def test_winget_manifests_name_the_zip_and_the_build(self):
        out, result = self.manifests(SIGNED_PACKAGE, URL, "winget")
        self.assertEqual(result.returncode, 0, result.stderr)
        manifests = self.winget(out, self.IDENTIFIER)
        for kind, required in WINGET_REQUIRED.items():
            with self.subTest(manifest=kind):
                manifest = manifests[kind]
                self.assertEqual([field for field in required if field not in manifest], [])
                self.assertRegex(manifest["PackageIdentifier"], WINGET_IDENTIFIER)
                self.assertRegex(manifest["PackageVersion"], WINGET_VERSION)
                self.assertEqual((manifest["PackageIdentifier"], manifest["PackageVersion"]),
                                 (self.IDENTIFIER, VERSION))
                self.assertGreaterEqual(tuple(map(int, manifest["ManifestVersion"].split("."))), (1, 10, 0))
        installer = manifests["installer"]
        [download] = installer["Installers"]
        self.assertRegex(download["InstallerSha256"], WINGET_SHA256)
        self.assertEqual(download, {"Architecture": "x86", "InstallerUrl": URL, "InstallerSha256": sha256(SIGNED_PACKAGE).upper()})
        self.assertEqual((installer["InstallerType"], installer["NestedInstallerType"]), ("zip", "portable"))
        [nested] = installer["NestedInstallerFiles"]
        self.assertEqual(nested["PortableCommandAlias"], "glyphnum")
        self.assertEqual(nested["RelativeFilePath"], f"{NAME}\\Glyphnum.exe")
        self.assertNamesTheProgram(nested["RelativeFilePath"].replace("\\", "/"))
        self.assertEqual(str(installer["ReleaseDate"]), commit_date())
        locale = manifests["defaultLocale"]
        self.assertEqual(
            {field: locale[field] for field in ("Publisher", "PublisherUrl", "PackageName", "PackageUrl", "License", "ShortDescription")},
            {"Publisher": PUBLISHER, "PublisherUrl": WEBSITE, "PackageName": "Glyphnum", "PackageUrl": WEBSITE,
             "License": "MIT", "ShortDescription": DESCRIPTION})
        self.assertEqual(manifests["version"]["DefaultLocale"], locale["PackageLocale"])

    def test_scoop_manifest_names_the_zip_and_follows_new_releases(self):
        out, result = self.manifests(SIGNED_PACKAGE, URL, "scoop")
        self.assertEqual(result.returncode, 0, result.stderr)
        manifest = self.scoop(out)
        self.assertEqual([field for field in SCOOP_REQUIRED if field not in manifest], [])
        self.assertRegex(manifest["version"], SCOOP_VERSION)
        self.assertEqual(
            {field: manifest[field] for field in SCOOP_REQUIRED},
            {"version": VERSION, "description": DESCRIPTION, "homepage": WEBSITE, "license": "MIT", "url": URL,
             "hash": sha256(SIGNED_PACKAGE), "extract_dir": NAME, "bin": "Glyphnum.exe"})
        self.assertNamesTheProgram(f"{manifest['extract_dir']}/{manifest['bin']}")
        self.assertEqual(manifest["checkver"], {"github": "https://github.com/glyphnum/glyphnum"})
        # What a bucket's autoupdate makes of the next version: the same release's address and folder.
        autoupdate = manifest["autoupdate"]
        self.assertEqual(autoupdate["url"].replace("$version", VERSION), URL)
        self.assertEqual(autoupdate["extract_dir"].replace("$version", VERSION), NAME)
        self.assertEqual(autoupdate["hash"], {"url": "$url.sha256"})

    def test_another_publishers_build_gives_its_own_manifests(self):
        package = os.path.join(self.scratch, "another-publisher")
        website = "https://tools.someone.example"
        settings = {"GLYPHNUM_PUBLISHER": "Someone else's tools", "GLYPHNUM_WEBSITE": website}
        # A fork's commit, whose own defaults they are: a release shows its commit's.
        fork = os.path.join(self.scratch, "another-publisher-fork")
        run(["git", "clone", "-q", SOURCE, fork], check=True, capture_output=True)
        commit_defaults(fork, **settings)
        script("package", package, root=fork, env=settings)
        zip_path = os.path.join(package, f"{NAME}.zip")
        url = f"https://downloads.someone.example/glyphnum/{VERSION}/{NAME}.zip"
        # The settings are the publisher's, as a release workflow gives them: without them, the
        # record names others than the expected ones, and nothing is written.
        out, result = self.manifests(zip_path, url, "another-unsaid")
        self.assertEqual(result.returncode, 1)
        self.assertIn("manifests: the build record names the publisher Someone else's tools, where this release is"
                      f" expected to show {PUBLISHER}", result.stderr)
        self.assertFalse(os.path.exists(out))
        out, result = self.manifests(zip_path, url, "another", env=settings)
        self.assertEqual(result.returncode, 0, result.stderr)
        manifests = self.winget(out, "SomeoneElseSTools.Glyphnum")
        self.assertEqual(manifests["defaultLocale"]["Publisher"], "Someone else's tools")
        self.assertEqual(manifests["defaultLocale"]["PublisherUrl"], website)
        self.assertEqual(manifests["installer"]["Installers"][0]["InstallerSha256"], sha256(zip_path).upper())
        scoop = self.scoop(out)
        self.assertEqual((scoop["homepage"], scoop["url"], scoop["hash"]), (website, url, sha256(zip_path)))
        # Off GitHub, the web site is where a bucket looks for the newest ZIP.
        self.assertEqual(scoop["checkver"]["url"], website)
        self.assertRegex(f"{NAME}.zip", scoop["checkver"]["regex"])

    def test_a_release_builds_settings_choose_nothing(self):
        # A build runner that wrote other settings into the release build's CMake cache, beside a
        # genuine ZIP and record: the manifests still point where the committed settings say.
        tampered = os.path.join(self.scratch, "tampered-cache")
        shutil.copytree(os.path.dirname(SIGNED_PACKAGE), tampered, symlinks=True)
        cache = os.path.join(tampered, RELEASE_BUILD, "build", "CMakeCache.txt")
        with open(cache, encoding="utf-8") as file:
            text = file.read()
        with open(cache, "w", encoding="utf-8") as file:
            file.write(text.replace(f"GLYPHNUM_WEBSITE:STRING={WEBSITE}", "GLYPHNUM_WEBSITE:STRING=https://attacker.example")
                       .replace(f"CMAKE_PROJECT_VERSION:STATIC={VERSION}", "CMAKE_PROJECT_VERSION:STATIC=9.9.9.9"))
        out, result = self.manifests(os.path.join(tampered, f"{NAME}.zip"), URL, "from-tampered-cache")
        self.assertEqual(result.returncode, 0, result.stderr)
        manifests = self.winget(out, self.IDENTIFIER)
        self.assertEqual((manifests["defaultLocale"]["PublisherUrl"], manifests["defaultLocale"]["PackageUrl"]), (WEBSITE, WEBSITE))
        self.assertEqual((self.scoop(out)["homepage"], self.scoop(out)["version"]), (WEBSITE, VERSION))

    def test_refuses_what_is_no_https_address_of_the_zip(self):
        alone = os.path.join(self.scratch, "alone")
        os.mkdir(alone)
        shutil.copy(SIGNED_PACKAGE, alone)
        # Another tool, run where scripts/package made the release, writes a ZIP of the same name
        # over it, and a .sha256 of its own.
        over = os.path.join(self.scratch, "written-over")
        shutil.copytree(os.path.dirname(SIGNED_PACKAGE), over)
        with zipfile.ZipFile(os.path.join(over, f"{NAME}.zip"), "w") as package:
            package.writestr(f"{NAME}/Glyphnum.exe", read(SIGNED_EXE))
        digest = hashlib.sha256(read(os.path.join(over, f"{NAME}.zip"))).hexdigest()
        with open(os.path.join(over, f"{NAME}.zip.sha256"), "w", encoding="utf-8") as sums:
            sums.write(f"{digest}  {NAME}.zip\n")
        no_digest = os.path.join(self.scratch, "no-digest")
        shutil.copytree(os.path.dirname(SIGNED_PACKAGE), no_digest)
        os.remove(os.path.join(no_digest, f"{NAME}.zip.sha256"))
        cases = {
            "http": (SIGNED_PACKAGE, URL.replace("https:", "http:"), "must be an https address"),
            "ftp": (SIGNED_PACKAGE, URL.replace("https:", "ftp:"), "must be an https address"),
            "no scheme": (SIGNED_PACKAGE, URL.removeprefix("https://"), "must be an https address"),
            "no host": (SIGNED_PACKAGE, f"https:///{NAME}.zip", "must be an https address"),
            "a blank": (SIGNED_PACKAGE, URL.replace("download", "down load"), "may not hold blanks"),
            "an escape": (SIGNED_PACKAGE, URL.replace("download", "down\x1b[2Jload"), "may not hold control characters"),
            "a C1 control": (SIGNED_PACKAGE, URL.replace("download", "down\x9bload"), "may not hold control characters"),
            "another file": (SIGNED_PACKAGE, URL.replace(".zip", ".exe"), "must end in the ZIP's name"),
            "no release build beside it": (os.path.join(alone, f"{NAME}.zip"), URL, "there is no release build beside"),
            # The build record still names the release's.
            "a ZIP written over it": (os.path.join(over, f"{NAME}.zip"), URL,
                                               f"is not the ZIP that scripts/package made: {NAME}.buildinfo names another"),
            "no SHA-256 beside it": (os.path.join(no_digest, f"{NAME}.zip"), URL, f"there is no {NAME}.zip.sha256 beside"),
        }
        for name, (package, url, message) in cases.items():
            with self.subTest(case=name):
                out, result = self.manifests(package, url, f"refused-{name}")
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith("manifests: "), result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out))

    def assertNamesTheProgram(self, path):
        with zipfile.ZipFile(SIGNED_PACKAGE) as package, open(SIGNED_EXE, "rb") as exe:
            self.assertIn(path, package.namelist())
            self.assertEqual(package.read(path), exe.read())


if __name__ == "__main__":
    unittest.main()
