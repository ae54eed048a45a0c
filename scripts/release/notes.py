"""scripts/release-notes: writes the notes of the release that scripts/package made in a folder to
standard output (see docs/releasing.md): the version's section of CHANGELOG.md, then the ZIP's
SHA-256, whether its program is signed, how to install it, and how to check the download.
SERVER and REPOSITORY are as GitHub names them (https://github.com, owner/name), COMMIT the tag's."""

import os
import zipfile

from release import buildinfo, changelog, layout, messages
from release.messages import fail
from release.pe import PortableExecutable

SIGNED = ("Glyphnum.exe is signed with Authenticode: the Digital Signatures page of its Properties, or"
          " `Get-AuthenticodeSignature .\\Glyphnum.exe` in PowerShell, shows the signer.")
UNSIGNED = "Glyphnum.exe is not signed: this release was made without a code-signing key."


def quoted(text):
    """text as a POSIX shell reads it back, in single quotes whatever it holds."""
    return "'" + text.replace("'", "'\\''") + "'"


def signed(directory, record, zip_name, name):
    """Whether the release is signed, as its record says and the program in its ZIP shows: never
    by a file's being there, which anything that wrote to the folder could have put there."""
    said = buildinfo.field(record, "Signed") == "yes"
    try:
        with zipfile.ZipFile(os.path.join(directory, zip_name)) as package:
            program = PortableExecutable(package.read(f"{name}/{layout.PROGRAM}"))
    except (OSError, KeyError, ValueError, zipfile.BadZipFile) as error:
        fail(f"{zip_name} in {directory} holds no Glyphnum.exe that can be read: {messages.shown(str(error))}")
    if (program.unsigned_size() < len(program.data)) != said:
        fail(f"the build record in {directory} says the release is {'signed' if said else 'unsigned'}, but the"
             f" Glyphnum.exe in {zip_name} is {'not signed' if said else 'signed'}")
    return said


def arguments(parser):
    for name in "dir", "tag", "server", "repository", "commit":
        parser.add_argument(name)


def main(args, header):
    given = messages.arguments(header, args, arguments)
    directory, tag, server, repository, commit = given.dir, given.tag, given.server, given.repository, given.commit
    version = layout.project()["version"]
    if tag != f"v{version}":
        fail(f"the tag '{tag}' does not name the version of this checkout, {version}: its release is tagged v{version}")
    if not os.path.isdir(directory):
        fail(f"there is no folder {directory}")
    name = layout.name(version)
    zip_name, sha256_name, record_name = layout.outputs(version)
    sums = os.path.join(directory, sha256_name)
    if not os.path.isfile(sums):
        fail(f"{directory} holds no {sha256_name}: make the release of {tag} there with scripts/package")
    with open(sums, encoding="utf-8") as file:
        sha256 = file.read().split(" ")[0]
    changes, problem = changelog.section(layout.committed("CHANGELOG.md").decode("utf-8"), version)
    if problem:
        fail(f"CHANGELOG.md {problem}")
    record = os.path.join(directory, record_name)
    if not os.path.isfile(record):
        fail(f"{directory} holds no build record {record_name}: make the release of {tag} there with scripts/package")
    # The exact check of this release: its settings said, as verify-release wants them said.
    verify = (f"scripts/verify-release --publisher {quoted(buildinfo.field(record, 'Publisher'))}"
              f" --website {quoted(buildinfo.field(record, 'Website'))}"
              f" --time {buildinfo.field(record, 'Source-Date-Epoch')} {zip_name}")
    signature = SIGNED if signed(directory, record, zip_name, name) else UNSIGNED
    downloads = f"{server}/{repository}/releases/download/{tag}"
    attestation = (f"--repo {repository} --signer-workflow {repository}/.github/workflows/release.yml --source-ref"
                   f" refs/tags/{tag} --deny-self-hosted-runners")
    print(f"""{changes}

---

Glyphnum {tag} for Windows 2000 and later, built from commit {commit}.

SHA-256 of {zip_name}: `{sha256}`

{signature}

Install with Scoop: `scoop install {downloads}/glyphnum.json`, or unzip it and put the folder on PATH.

Check the download:
- `Get-FileHash {zip_name}` in PowerShell, or `sha256sum {zip_name}`, gives the SHA-256 above.
- `gh attestation verify {zip_name} {attestation}` shows that this repository's release workflow built it from the tag \
{tag} on GitHub's own runners; so does the same for the Glyphnum.exe inside, and for {name}.buildinfo.
- `{verify}`, in a clone of the repository that holds commit {commit} (one with the tag {tag}), on any Debian or \
Ubuntu, with {name}.buildinfo beside the ZIP, builds it again with the record's own tools and compares every byte, the signature as Windows judges it, and the publisher, \
web site and time this release shows.""")
