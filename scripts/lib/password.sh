# Sourced first thing, with the script's arguments, by package and sign-release, the scripts that
# may be given a signing password or PIN: it keeps the secret in a variable of the script alone.
# A process keeps the environment it was started with in /proc/PID/environ, for every program of
# the same user to read, whatever the script unsets later; so a password given in
# GLYPHNUM_SIGN_PASSWORD moves to a pipe, and the script starts again without it. A password on
# the descriptor that GLYPHNUM_SIGN_PASSWORD_FD names (as this hands it on) is read into the
# variable password, and the descriptor closed, before anything else runs, so that no program the
# script runs can read it or learn where it was. with_password hands it to one command on a fresh
# pipe.
#   . scripts/lib/password.sh "$@"
if [ -n "${GLYPHNUM_SIGN_PASSWORD+set}" ]; then
  exec 3< <(printf '%s' "$GLYPHNUM_SIGN_PASSWORD")
  unset GLYPHNUM_SIGN_PASSWORD
  GLYPHNUM_SIGN_PASSWORD_FD=3 exec bash "$0" "$@"
fi
password= password_given=
if [ -n "${GLYPHNUM_SIGN_PASSWORD_FD:-}" ]; then
  case $GLYPHNUM_SIGN_PASSWORD_FD in *[!0-9]* | ?????*)
    echo "GLYPHNUM_SIGN_PASSWORD_FD is not a file descriptor's number" >&2
    exit 1
    ;;
  esac
  IFS= read -r -d '' password <&"$GLYPHNUM_SIGN_PASSWORD_FD" || true
  eval "exec $GLYPHNUM_SIGN_PASSWORD_FD<&-"
  unset GLYPHNUM_SIGN_PASSWORD_FD
  password_given=yes
fi

# Runs COMMAND with the password, when one was given, on a pipe of its own as descriptor 3, which
# GLYPHNUM_SIGN_PASSWORD_FD names to that command alone.
#   with_password COMMAND...
with_password() {
  if [ -n "$password_given" ]; then
    GLYPHNUM_SIGN_PASSWORD_FD=3 "$@" 3< <(printf '%s' "$password")
  else
    "$@"
  fi
}
