# shellcheck shell=bash
# Sourced by tools/build.sh and tools/test.sh: the build folder and the CMake
# settings that follow from these environment settings:
#   BUILD_TYPE  Debug (default) or Release.
#   COMPILER    clang (default) or gcc; CXX=g++ selects gcc, CXX=clang++ clang.
#   SANITIZE    address (AddressSanitizer with UndefinedBehaviorSanitizer) or
#               thread (ThreadSanitizer); always built with clang.
#   LINKER      lld (default), mold, gold or bfd (GNU ld).
#   DEBUG_INFO  line (default, -g1), full (-g) or none (-g0), for Debug builds.
# Each combination builds in a folder of its own, so that switching never
# rebuilds another's objects: out, out-gcc, out-asan, out-tsan, with
# "-release" appended for Release builds and "-fulldebug" or "-nodebug" for
# the other debug information levels. The linker only relinks: it shares the
# folder.
#
# Clang is the default because it compiles the test files, with their
# precompiled test-framework header, in about a fifth of g++'s CPU time: g++
# reads its 110 MB precompiled header into memory for every one of them,
# mostly as system time. Library files cost the same with either.

build_type="${BUILD_TYPE:-Debug}"
compiler="${COMPILER:-}"
if [ -z "$compiler" ]; then
  case "${CXX:-}" in *g++* | *gcc*) compiler=gcc ;; *) compiler=clang ;; esac
fi
sanitize="${SANITIZE:-}"
linker="${LINKER:-lld}"
debug_info="${DEBUG_INFO:-line}"

case "$build_type" in
  Debug | Release) ;;
  *) echo "BUILD_TYPE is Debug or Release, not '$build_type'" >&2; exit 2 ;;
esac
case "$sanitize" in
  "") ;;
  address | thread) compiler=clang ;;
  *) echo "SANITIZE is address or thread, not '$sanitize'" >&2; exit 2 ;;
esac
case "$linker" in
  lld | mold | gold | bfd) ;;
  *) echo "LINKER is lld, mold, gold or bfd, not '$linker'" >&2; exit 2 ;;
esac

case "$compiler" in
  clang) out_dir=out ;;
  gcc) out_dir=out-gcc ;;
  *) echo "COMPILER is clang or gcc, not '$compiler'" >&2; exit 2 ;;
esac
case "$sanitize" in
  address) out_dir=out-asan ;;
  thread) out_dir=out-tsan ;;
esac
case "$debug_info" in
  line) ;;
  full) out_dir="$out_dir-fulldebug" ;;
  none) out_dir="$out_dir-nodebug" ;;
  *) echo "DEBUG_INFO is line, full or none, not '$debug_info'" >&2; exit 2 ;;
esac
if [ "$build_type" = Release ]; then out_dir="$out_dir-release"; fi
