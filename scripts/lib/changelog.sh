# Sourced by check-tag and release-notes, after lib/common.sh: what a version's section of CHANGELOG.md is. It begins
# with the heading "## [VERSION] - YYYY-MM-DD", dated, and runs to the next "## " heading; it must
# say what the release changes, so a section with nothing but blank lines under its heading is none.
#   changelog_section VERSION <CHANGELOG.md
# prints the section's text without its heading and without the blank lines around it, and returns
# 1 when there is no dated heading for VERSION, 2 when the section holds no text;
#   changelog_problem STATUS VERSION
# says what is wrong with the changelog for that status, and how to mend it.
changelog_section() {
  awk -v version="$1" '
    BEGIN { heading = "## [" version "] - " }
    !inside && index($0, heading) == 1 && substr($0, length(heading) + 1) ~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/ {
      inside = 1; found = 1; next
    }
    inside && /^## / { exit }
    inside && /[^[:space:]]/ { for (; blanks > 0; blanks--) print ""; print; text = 1; next }
    inside && text { blanks++ }
    END { exit found ? (text ? 0 : 2) : 1 }'
}

changelog_problem() {
  case $1 in
  2) echo "has a section for $2 with nothing in it: say under its heading what the release changes" ;;
  *) echo "has no dated section for $2: add '## [$2] - YYYY-MM-DD' with what the release changes, below its [Unreleased] section" ;;
  esac
}
