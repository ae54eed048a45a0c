# Sourced by the scripts that build, after lib/common.sh: the toolchain that GLYPHNUM_TOOLCHAIN names,
# gcc (the default: GCC's MinGW-w64) or clang (LLVM's clang, lld and llvm-windres). Each is the
# CMake preset of that name, with its own build directory; clang needs packages of its own.
case ${GLYPHNUM_TOOLCHAIN:=gcc} in
gcc)
  toolchain_packages=
  build=$root/build
  ;;
clang)
  toolchain_packages="clang lld llvm"
  build=$root/build-clang
  ;;
*)
  echo "GLYPHNUM_TOOLCHAIN is gcc or clang, not '$GLYPHNUM_TOOLCHAIN'" >&2
  exit 2
  ;;
esac

# PATH made absolute, without needing it to exist.
absolute_path() {
  case $1 in
  /*) printf '%s\n' "$1" ;;
  *) printf '%s\n' "$PWD/$1" ;;
  esac
}

# Fails, naming the character, when PATH cannot hold a build: CMake reads ';' as a list's separator
# and '"', '\', '[' and ']' as its own syntax, ninja reads '|' as its own, and a line break ends a
# rule. Called before anything is done with the path; blanks, quotes, '$', '&' and backticks build.
#   buildable_path WHAT PATH
buildable_path() {
  local char
  for char in ';' '"' '\' '[' ']' '|'; do
    case $2 in *"$char"*)
      echo "$1 $2 holds '$char', which CMake or ninja cannot take in a path: use a folder without it" >&2
      exit 1
      ;;
    esac
  done
  case $2 in *[[:cntrl:]]*)
    echo "$1 holds a control character, which CMake or ninja cannot take in a path: use a folder without it" >&2
    exit 1
    ;;
  esac
}
