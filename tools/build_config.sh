# shellcheck shell=bash
# Sourced by tools/build.sh and tools/test.sh: the build folder and the CMake
# settings that follow from these environment settings:
#   BUILD_TYPE  Debug (default) or Release.
#   COMPILER    gcc (default) or clang; CXX=clang++ selects clang too.
#   SANITIZE    address (AddressSanitizer with UndefinedBehaviorSanitizer) or
#               thread (ThreadSanitizer); always built with clang.
# Each combination builds in a folder of its own, so that switching never
# rebuilds another's objects: out, out-clang, out-asan, out-tsan, with
# "-release" appended for Release builds.

build_type="${BUILD_TYPE:-Debug}"
compiler="${COMPILER:-}"
if [ -z "$compiler" ]; then
  case "${CXX:-}" in *clang*) compiler=clang ;; *) compiler=gcc ;; esac
fi
sanitize="${SANITIZE:-}"

case "$build_type" in
  Debug | Release) ;;
  *) echo "BUILD_TYPE is Debug or Release, not '$build_type'" >&2; exit 2 ;;
esac
case "$sanitize" in
  "") ;;
  address | thread) compiler=clang ;;
  *) echo "SANITIZE is address or thread, not '$sanitize'" >&2; exit 2 ;;
esac

case "$compiler" in
  gcc) out_dir=out ;;
  clang) out_dir=out-clang ;;
  *) echo "COMPILER is gcc or clang, not '$compiler'" >&2; exit 2 ;;
esac
case "$sanitize" in
  address) out_dir=out-asan ;;
  thread) out_dir=out-tsan ;;
esac
if [ "$build_type" = Release ]; then out_dir="$out_dir-release"; fi
