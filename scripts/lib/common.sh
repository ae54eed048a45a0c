# Sourced first by every script in scripts/ and scripts/lib/: root, the source tree that holds the
# script; fail, which says what went wrong under the script's own name and exits 1; usage, which
# shows how the script is called and exits 2; answer_help and not_an_option, which answer -h and
# --help and refuse an option where a value belongs, from the script's own header; and quietly,
# for a step whose output matters only when it fails.
#   . "$(dirname "$0")/lib/common.sh"     (a command; in scripts/lib/: "$(dirname "$0")/common.sh")
root=$(cd "${BASH_SOURCE[0]%/*}/../.." && pwd)

fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

#   usage ["scripts/NAME ARGUMENTS"]      (the header's usage line by default)
usage() {
  if [ $# -eq 0 ]; then
    read_header
    set -- "$header_usage"
  fi
  echo "usage: $*" >&2
  exit 2
}

# The script's header, the comments under its first line, as header_usage (its usage line, the one
# that begins "#   scripts/") and header_sentence (the rest).
read_header() {
  local line
  header_usage='' header_sentence=''
  while IFS= read -r line; do
    case $line in
    '#!'*) ;;
    '#   scripts/'*) header_usage=${line#'#   '} ;;
    '#'*) header_sentence+=${header_sentence:+$'\n'}${line#'# '} ;;
    *) break ;;
    esac
  done <"$0"
}

# With -h or --help among the arguments, shows the usage line and the sentence on standard output
# and exits 0, having done nothing.
#   answer_help "$@"
answer_help() {
  local arg
  for arg in "$@"; do
    case $arg in -h | --help)
      read_header
      printf 'usage: %s\n\n%s\n' "$header_usage" "$header_sentence"
      exit 0
      ;;
    esac
  done
}

# Refuses, with the usage, a value (a folder, a package name, a number) that begins with '-': an
# option that the script does not take.
#   not_an_option WHAT VALUE
not_an_option() {
  case $2 in -*)
    read_header
    printf "usage: %s\n%s: %s is not a %s: an argument that begins with '-' is an option\n" \
      "$header_usage" "${0##*/}" "$2" "$1" >&2
    exit 2
    ;;
  esac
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
