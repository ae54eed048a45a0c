# Sourced by the release commands, after lib/common.sh: where the release in a folder keeps its
# files, as scripts/release/layout.py says, the one place that names them; and the times a ZIP can
# hold.
#   release_layout TOOLS DIR [VERSION]
# TOOLS is the scripts/ folder whose layout is asked: the commit's own, once a release build has it.
# Sets release_build, release_source, release_cmake, release_program and release_signed; and, when
# DIR holds a release build or VERSION is given (else they are empty), release_version,
# release_name, release_sha256, release_record, and release_outputs, the names of the ZIP, its
# .sha256 and its record.
release_layout() {
  local paths=()
  mapfile -t -d '' paths < <(python3 "$1/release" layout "${@:2}")
  [ "${#paths[@]}" -eq 10 ] || fail "the release's layout in $2 cannot be read"
  release_build=${paths[0]} release_source=${paths[1]} release_cmake=${paths[2]}
  release_program=${paths[3]} release_signed=${paths[4]}
  release_version=${paths[5]} release_name=${paths[6]} release_sha256=${paths[8]} release_record=${paths[9]}
  release_outputs=("${paths[7]##*/}" "${release_sha256##*/}" "${release_record##*/}")
}

# Whether TIME, digits already, is one that a ZIP entry's DOS time can hold: 1980 to 2107 (as
# scripts/release/archive.py's DOS_EPOCH and DOS_END say).
#   zip_time TIME
zip_time() {
  [ "${#1}" -le 10 ] && [ "$1" -ge 315532800 ] && [ "$1" -le 4354819199 ]
}
