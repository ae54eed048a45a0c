# Sourced first by every script in scripts/ and scripts/lib/: root, the source tree that holds the
# script; fail, which says what went wrong under the script's own name and exits 1; usage, which
# shows how the script is called and exits 2; and quietly, for a step whose output matters only
# when it fails.
#   . "$(dirname "$0")/lib/common.sh"     (a command; in scripts/lib/: "$(dirname "$0")/common.sh")
root=$(cd "${BASH_SOURCE[0]%/*}/../.." && pwd)

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

#   usage "scripts/NAME ARGUMENTS"
usage() {
  echo "usage: $*" >&2
  exit 2
}

# Runs COMMAND with its output held back: when it fails, shows the output and fails, saying what.
#   quietly WHAT COMMAND...
quietly() {
  local what=$1 log status=0
  shift
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  [ "$status" -eq 0 ] || fail "$what failed"
}
