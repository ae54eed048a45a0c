"""scripts/release-notes: writes the notes of the release that scripts/package made in a folder to
standard output (see docs/releasing.md): the version's section of the commit's CHANGELOG.md, then
the ZIP's SHA-256, whether its program is signed, how to install it, and how to check the download.
SERVER and REPOSITORY are as GitHub names them (https://github.com, owner/name), COMMIT the tag's.

section() reads a version's section of CHANGELOG.md, for check-tag too: it starts at the heading
"## [VERSION] - YYYY-MM-DD", dated, and runs to the next "## " heading, and it must say what the
release changes, so a section with nothing but blank lines under its heading is none.
"""

# Not Debian's dpkg-parsechangelog: it reads debian/changelog's form, not CHANGELOG.md's Markdown.

import os
import re

from release import archive, buildinfo, layout, manifests, messages, tree
from release.messages import fail
from release.pe import PortableExecutable


def section(text, version):
    """(the section's text without its heading and the blank lines around it, None), or (None,
    what is wrong with the changelog and how to mend it)."""
    heading = f"## [{version}] - "
    lines, inside, found = [], False, False
    for line in text.splitlines():
        if inside and line.startswith("## "):
            break
        if inside:
            lines.append(line if line.strip() else "")
        elif line.startswith(heading) and re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", line[len(heading):]):
            inside = found = True
    if not found:
        return None, (f"has no dated section for {version}: add '## [{version}] - YYYY-MM-DD' with what the release"
                      " changes, below its [Unreleased] section")
    changes = "\n".join(lines).strip("\n")
    if not changes:
        return None, f"has a section for {version} with nothing in it: say under its heading what the release changes"
    return changes, None


SIGNED = (f"{layout.PROGRAM} is signed with Authenticode: the Digital Signatures page of its Properties, or"
          f" `Get-AuthenticodeSignature .\\{layout.PROGRAM}` in PowerShell, shows the signer.")
UNSIGNED = f"{layout.PROGRAM} is not signed: this release was made without a code-signing key."


def signed(directory, record, zip_name, name):
    """Whether the release is signed, as its record says and the program in its ZIP shows: never
    by a file's being there, which anything that wrote to the folder could have put there."""
    said = record["Signed"] == "yes"
    try:
        program = PortableExecutable(archive.entry(os.path.join(directory, zip_name), f"{name}/{layout.PROGRAM}"))
    except ValueError as error:
        fail(f"{zip_name} in {directory} holds no {layout.PROGRAM} that can be read: {messages.shown(str(error))}")
    if program.signed() != said:
        fail(f"the build record in {directory} says the release is {'signed' if said else 'unsigned'}, but the"
             f" {layout.PROGRAM} in {zip_name} is {'not signed' if said else 'signed'}")
    return said


def arguments(parser):
    for name in "dir", "tag", "server", "repository", "commit":
        parser.add_argument(name)


def main(args, header):
    """scripts/release-notes DIR TAG SERVER REPOSITORY COMMIT."""
    given = messages.arguments(header, args, arguments)
    directory, tag, server, repository, commit = given.dir, given.tag, given.server, given.repository, given.commit
    version = tree.project()["version"]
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
    changes, problem = section(tree.committed("CHANGELOG.md").decode("utf-8"), version)
    if problem:
        fail(f"CHANGELOG.md {problem}")
    record = os.path.join(directory, record_name)
    if not os.path.isfile(record):
        fail(f"{directory} holds no build record {record_name}: make the release of {tag} there with scripts/package")
    record = buildinfo.load(record)
    # The exact check of this release: its settings said, as verify-release wants them said.
    verify = (f"scripts/verify-release --publisher {messages.quoted(record['Publisher'])}"
              f" --website {messages.quoted(record['Website'])} --time {record['Source-Date-Epoch']} {zip_name}")
    signature = SIGNED if signed(directory, record, zip_name, name) else UNSIGNED
    downloads = f"{server}/{repository}/releases/download/{tag}"
    attestation = (f"--repo {repository} --signer-workflow {repository}/.github/workflows/release.yml --source-ref"
                   f" refs/tags/{tag} --deny-self-hosted-runners")
    print(f"""{changes}

---

Glyphnum {tag} for Windows 2000 and later, built from commit {commit}.

SHA-256 of {zip_name}: `{sha256}`

{signature}

Install with Scoop: `scoop install {downloads}/{manifests.SCOOP_MANIFEST}`, or unzip it and put the folder on PATH.

Check the download:
- `Get-FileHash {zip_name}` in PowerShell, or `sha256sum {zip_name}`, gives the SHA-256 above.
- `gh attestation verify {zip_name} {attestation}` shows that this repository's release workflow built it from the tag \
{tag} on GitHub's own runners; so does the same for the {layout.PROGRAM} inside, and for {name}.buildinfo.
- `{verify}`, in a clone of the repository that holds commit {commit} (one with the tag {tag}), on any Debian or \
Ubuntu, with {name}.buildinfo beside the ZIP, builds it again with the record's own tools and compares every byte, the signature as Windows judges it, and the publisher, \
web site and time this release shows.""")
