"""scripts/manifests: writes the install manifests of a release ZIP that will be downloadable at URL.

ZIP is a package that scripts/package made, byte for byte: its SHA-256 must be the one its .sha256
and its build record beside it name, so that a ZIP that something else wrote under its name is
refused. Its release build's program must still be beside it (see layout.py), and be the ZIP's.
The version and the description are this tree's commit's; the publisher and the web site are
GLYPHNUM_PUBLISHER and GLYPHNUM_WEBSITE, or else the commit's defaults, and the build record must
name the same, so that nothing a build wrote (its settings) chooses where the manifests point.
The ZIP itself gives its SHA-256, its folder, the path of Glyphnum.exe in it, its licence (the
first line of LICENSE) and its date (the commit's, as its entries carry it). URL must be https and
end in the ZIP's file name.

DIR receives what files() names: winget's version, installer and default locale manifests in
manifests/<letter>/<Publisher>/Glyphnum/<version>/, laid out as the community repository lays them
out, under the identifier that winget_identifier() makes of the publisher; and SCOOP_MANIFEST,
Scoop's manifest, with checkver and autoupdate for a bucket to follow releases. page() is what
the release's page holds, the manifests with the release's own files.
"""

# Not wingetcreate or Scoop's own tools, Windows programs that Debian has not: yaml.safe_dump and
# json write the manifests.

import hashlib
import json
import os
import re
import time
import urllib.parse
import zipfile

from release import archive, buildinfo, layout, messages, tree
from release.messages import fail, shown

WINGET_SCHEMA = "1.10.0"
ALIAS = "glyphnum"
WINGET_PACKAGE, WINGET_LOCALE = "Glyphnum", "en-US"
SCOOP_MANIFEST = "glyphnum.json"
# The winget community repository's pattern for each part of an identifier.
WINGET_IDENTIFIER_PART = re.compile(r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}')


def winget_identifier(publisher):
    """<Publisher>.Glyphnum, <Publisher> being the publisher's words run together, each begun with a
    capital ("Glyphnum developers" gives GlyphnumDevelopers.Glyphnum). winget knows a package by it:
    a release under another publisher is another package to winget upgrade."""
    words = re.findall(r"\w+", publisher)
    name = "".join(word[0].upper() + word[1:] for word in words)
    if not WINGET_IDENTIFIER_PART.fullmatch(name):
        messages.fail(f"GLYPHNUM_PUBLISHER {publisher!r} makes no winget identifier (1 to 32 letters and digits)")
    return f"{name}.{WINGET_PACKAGE}"


def files(publisher, version):
    """The install manifests, as paths from the folder they are written in: winget's version,
    installer and default locale manifests, laid out as its community repository lays them out,
    and Scoop's SCOOP_MANIFEST."""
    package = winget_identifier(publisher)
    folder = "/".join(["manifests", package[0].lower(), *package.split("."), version])
    return [f"{folder}/{package}.yaml", f"{folder}/{package}.installer.yaml",
            f"{folder}/{package}.locale.{WINGET_LOCALE}.yaml", SCOOP_MANIFEST]


def page(publisher, version):
    """What the release's page holds, and nothing else: the ZIP, its .sha256, its record and the
    install manifests, as paths from the folder that holds them all."""
    return [*layout.outputs(version), *files(publisher, version)]


def check_record(directory, version, expected):
    """Fails unless the build record beside the ZIP names the version and the settings expected."""
    record = buildinfo.load(os.path.join(directory, layout.outputs(version)[2]))
    for field, value in [("Version", version), *expected.items()]:
        if record.get(field) != value:
            fail(f"the build record names the {field.lower()} {shown(str(record.get(field)))}, where this"
                 f" release is expected to show {shown(value)}: name the settings it was made with in"
                 " GLYPHNUM_PUBLISHER and GLYPHNUM_WEBSITE")


def check_made_by_package(zip_path, version):
    """Fails unless the ZIP is the one whose SHA-256 its .sha256 and its build record give."""
    with open(zip_path, "rb") as package:
        digest = hashlib.sha256(package.read()).hexdigest()
    name = os.path.basename(zip_path)
    record = os.path.join(os.path.dirname(zip_path), layout.outputs(version)[2])
    named = {}
    try:
        with open(zip_path + ".sha256", encoding="utf-8") as file:
            sums = re.search(rf"^([0-9a-f]{{64}})  {re.escape(name)}$", file.read(), re.MULTILINE)
        named[zip_path + ".sha256"] = sums and sums.group(1)
    except (OSError, UnicodeDecodeError):
        fail(f"there is no {name}.sha256 beside {zip_path}: make the ZIP with scripts/package")
    if not os.path.isfile(record):
        fail(f"there is no {os.path.basename(record)} beside {zip_path}: make the ZIP with scripts/package")
    named[record] = buildinfo.load(record)["checksums"].get(name)
    for path, given in named.items():
        if given != digest:
            fail(f"{zip_path} is not the ZIP that scripts/package made: {os.path.basename(path)} names another"
                 " SHA-256. Was it written over? Make the release again with scripts/package")


def release_files(zip_path, directory):
    """The ZIP's one folder, the path of its program, its licence's first line and its date, after
    checking that its program is the one the release build beside it made."""
    try:
        with zipfile.ZipFile(zip_path) as package:
            folders = {name.split("/", 1)[0] for name in package.namelist()}
            folder = folders.pop() if len(folders) == 1 else None
            exe = f"{folder}/{layout.PROGRAM}"
            if folder is None or exe not in package.namelist():
                fail(f"{zip_path} does not hold one folder with {layout.PROGRAM} in it")
            program = package.read(exe)
            licence = package.read(f"{folder}/LICENSE").decode("utf-8").split("\n", 1)[0].strip()
            date = package.getinfo(exe).date_time
    except (*archive.UNREADABLE, UnicodeDecodeError) as error:
        fail(f"{zip_path} is not a release ZIP that can be read: {error}")
    built = []
    for path in layout.program(directory), layout.signed_program(directory):
        if os.path.exists(path):
            with open(path, "rb") as file:
                built.append(file.read())
    if program not in built:
        fail(f"the {layout.PROGRAM} in {zip_path} is not the one its release build made: make the ZIP again")
    spdx = re.fullmatch(r"(\S+) License", licence)
    if not spdx:
        fail(f"LICENSE's first line, {licence!r}, does not name a licence as '<SPDX identifier> License'")
    return folder, exe.replace("/", "\\"), spdx.group(1), time.strftime("%Y-%m-%d", date + (0, 0, 0))


def download_url(url, zip_path):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname:
        fail(f"the download address must be an https address, not {url!r}")
    if re.search(r'[\s"\\<>]', url):
        fail(f"the download address may not hold blanks, quotes, backslashes or angle brackets: {url!r}")
    if re.search(r"[\x00-\x1f\x7f-\x9f]", url):
        fail(f"the download address may not hold control characters: {url!r}")
    if not parts.path.endswith("/" + os.path.basename(zip_path)):
        fail(f"the download address must end in the ZIP's name, {os.path.basename(zip_path)}: {url}")
    return parts


def manifest(kind, fields):
    """A winget manifest of the kind, as python3-yaml writes YAML (a string that would read as
    another type, a date or a number, quoted), under the header that names its schema."""
    # Imported here, as the manifests' writing alone needs it (Debian's python3-yaml): the notes and
    # the workflow take the manifests' names from this module too.
    import yaml

    header = f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{WINGET_SCHEMA}.schema.json"
    body = dict(fields, ManifestType=kind, ManifestVersion=WINGET_SCHEMA)
    return f"{header}\n\n" + yaml.safe_dump(body, sort_keys=False, allow_unicode=True, default_style=None, width=1 << 16)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write(text)


def arguments(parser):
    for name in "zip", "url", "dir":
        parser.add_argument(name)


def main(args, header):
    given = messages.arguments(header, args, arguments)
    zip_path, url, out = given.zip, given.url, given.dir
    parts = download_url(url, zip_path)
    directory = os.path.dirname(os.path.abspath(zip_path))
    if not os.path.exists(layout.program(directory)):
        fail(f"there is no release build beside {zip_path} ({layout.program(directory)}): make the ZIP with scripts/package")
    committed = tree.project()
    version, description = committed["version"], committed["description"]
    publisher, website = tree.setting("GLYPHNUM_PUBLISHER"), tree.setting("GLYPHNUM_WEBSITE")
    check_made_by_package(zip_path, version)
    check_record(directory, version, {"Publisher": publisher, "Website": website})
    folder, exe, licence, date = release_files(zip_path, directory)
    if folder != layout.name(version):
        fail(f"{zip_path} holds {folder}, not the release of version {version}")
    with open(zip_path, "rb") as package:
        sha256 = hashlib.sha256(package.read()).hexdigest()

    package_id = winget_identifier(publisher)
    common = {"PackageIdentifier": package_id, "PackageVersion": version}
    version_file, installer_file, locale_file, scoop_file = (os.path.join(out, *path.split("/"))
                                                            for path in files(publisher, version))
    write(version_file, manifest("version", dict(common, DefaultLocale=WINGET_LOCALE)))
    write(installer_file, manifest("installer", dict(common,
        InstallerType="zip",
        NestedInstallerType="portable",
        NestedInstallerFiles=[{"RelativeFilePath": exe, "PortableCommandAlias": ALIAS}],
        ReleaseDate=date,
        Installers=[{"Architecture": "x86", "InstallerUrl": url, "InstallerSha256": sha256.upper()}])))
    write(locale_file, manifest("defaultLocale", dict(common,
        PackageLocale=WINGET_LOCALE,
        Publisher=publisher,
        PublisherUrl=website,
        PackageName=WINGET_PACKAGE,
        PackageUrl=website,
        License=licence,
        ShortDescription=description,
        Moniker=ALIAS)))

    # A release page on GitHub tells Scoop of new versions itself; elsewhere the web site must name
    # the newest ZIP.
    github = re.fullmatch(r"/([^/]+)/([^/]+)/releases/download/[^/]+/[^/]+", parts.path)
    if parts.hostname == "github.com" and github:
        checkver = {"github": f"https://github.com/{github.group(1)}/{github.group(2)}"}
    else:
        checkver = {"url": website, "regex": layout.name(r"([\d.]+)") + r"\.zip"}
    scoop = {
        "version": version,
        "description": description,
        "homepage": website,
        "license": licence,
        "url": url,
        "hash": sha256,
        "extract_dir": folder,
        "bin": layout.PROGRAM,
        "checkver": checkver,
        "autoupdate": {
            "url": url.replace(version, "$version"),
            "extract_dir": folder.replace(version, "$version"),
            "hash": {"url": "$url.sha256"},
        },
    }
    write(scoop_file, json.dumps(scoop, indent=4, ensure_ascii=False) + "\n")

