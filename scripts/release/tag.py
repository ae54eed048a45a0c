"""scripts/check-tag: checks, before anything is built, that a release tag may be released (see
docs/releasing.md), reading the commit, never the work tree: the tag names the checkout's commit,
which is what is built; it is "v" and the commit's version; the commit's CHANGELOG.md has that
version's section (notes.section()); its web site is no reserved name; and, when BRANCH is given,
the commit is on origin/BRANCH, as the remote has it.
"""

import re
import urllib.parse

from release import messages, notes, tree
from release.messages import fail


def git(*args):
    found = tree.git(*args)
    return found.stdout.decode().strip() if found.returncode == 0 else None


def arguments(parser):
    parser.add_argument("tag")
    parser.add_argument("branch", nargs="?")


# The names that RFC 2606 and RFC 6761 keep for examples and tests, which no one can reach.
RESERVED = re.compile(r"(?:.+\.)?(?:example|invalid|test|localhost|example\.(?:com|net|org))\.?", re.IGNORECASE)


def reserved(address):
    """Whether the web site's host is a reserved name: a placeholder, not the project's address."""
    host = urllib.parse.urlsplit(address).hostname or ""
    return bool(RESERVED.fullmatch(host))


def main(args, header):
    """scripts/check-tag TAG [BRANCH]."""
    given = messages.arguments(header, args, arguments)
    tag = given.tag
    commit = git("rev-parse", "--verify", "--quiet", f"refs/tags/{tag}^{{commit}}")
    if commit is None:
        fail(f"there is no tag '{tag}' in this checkout: tag the release's commit (git tag {tag}), or fetch the tags")
    head = git("rev-parse", "--verify", "--quiet", "HEAD")
    if head is None:
        fail("this checkout has no commit")
    if commit != head:
        fail(f"the tag '{tag}' names commit {commit}, but the checkout is at commit {head}: check out the tag")
    version = tree.project()["version"]
    if tag != f"v{version}":
        fail(f"the tag '{tag}' does not name the version of its commit {commit}, {version}: its release is tagged"
             f" v{version}")
    _, problem = notes.section(tree.committed("CHANGELOG.md").decode("utf-8"), version)
    if problem:
        fail(f"CHANGELOG.md of commit {commit} {problem}")
    website = tree.project()["GLYPHNUM_WEBSITE"]
    if reserved(website):
        fail(f"the web site of commit {commit}, {messages.shown(website)}, is a reserved name that no one can reach, and"
             " every user would see it: write the project's address as GLYPHNUM_WEBSITE's default in CMakeLists.txt (for"
             " a GitHub repository, https://github.com/<owner>/<repository>), with the README's samples and"
             " docs/building.md's table, and tag that commit")
    on = ""
    if given.branch is not None:
        branch = f"refs/remotes/origin/{given.branch}"
        if git("rev-parse", "--verify", "--quiet", f"{branch}^{{commit}}") is None:
            fail(f"the checkout has no origin/{given.branch} to look for the tag's commit on: fetch it (fetch-depth: 0)")
        if git("merge-base", "--is-ancestor", commit, branch) is None:
            fail(f"the tag '{tag}' names commit {commit}, which is not on origin/{given.branch}: only a commit on"
                 f" origin/{given.branch} is released")
        on = f", on origin/{given.branch}"
    print(f"check-tag: {tag} names commit {commit}, the checkout's{on}; its version is {version}, with a dated section in"
          " CHANGELOG.md")
