"""A version's section of CHANGELOG.md, which begins a release's notes: it starts at the heading
"## [VERSION] - YYYY-MM-DD", dated, and runs to the next "## " heading, and it must say what the
release changes, so a section with nothing but blank lines under its heading is none."""

import re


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
