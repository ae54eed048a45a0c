"""scripts/check-tag: checks, before anything is built, that a release tag may be released (see
docs/releasing.md): the tag names the checkout's commit, which is what is built; it is "v" and the
commit's version; the commit's CHANGELOG.md has a dated section for that version that says what the
release changes; and, when BRANCH is given, the commit is on origin/BRANCH, as the remote has it.
Everything is read from the tag's commit, never from the work tree."""

from release import changelog, layout, messages
from release.messages import fail

def git(*args):
    found = layout.git(*args)
    return found.stdout.decode().strip() if found.returncode == 0 else None


def arguments(parser):
    parser.add_argument("tag")
    parser.add_argument("branch", nargs="?")


def main(args, header):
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
    version = layout.project()["version"]
    if tag != f"v{version}":
        fail(f"the tag '{tag}' does not name the version of its commit {commit}, {version}: its release is tagged"
             f" v{version}")
    _, problem = changelog.section(layout.committed("CHANGELOG.md").decode("utf-8"), version)
    if problem:
        fail(f"CHANGELOG.md of commit {commit} {problem}")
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
