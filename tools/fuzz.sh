#!/usr/bin/env bash
# Builds one fuzz target with clang into out-fuzz/ and runs it on its seed
# corpus (fuzz/corpus/<target>/, read only) plus a working corpus of the
# inputs it finds (out-fuzz/corpus/<target>/). A finding is written to
# out-fuzz/findings/<target>/.
#
#   tools/fuzz.sh <target> [seconds] [libFuzzer flags...]   fuzz (default 60 s)
#   tools/fuzz.sh <target> regressions                       replay the inputs
#                                                            in fuzz/regressions/<target>/
#   tools/fuzz.sh --list                                     the targets
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  sed -n 's/^quisk_fuzzer(\([a-z_0-9]*\).*/\1/p' fuzz/CMakeLists.txt
}

if [ $# -lt 1 ] || [ "$1" = "--list" ]; then
  [ $# -lt 1 ] && echo "usage: tools/fuzz.sh <target> [seconds|regressions] [flags...]" >&2
  targets
  [ $# -lt 1 ] && exit 2
  exit 0
fi
target=$1
shift
if ! targets | grep -qx "$target"; then
  echo "unknown target: $target (tools/fuzz.sh --list)" >&2
  exit 2
fi

tools/install-deps.sh --fuzz
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f out-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B out-fuzz -G Ninja -DQUISK_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug "${launcher[@]}" >/dev/null
fi
cmake --build out-fuzz --target "${target}_fuzzer"
binary=out-fuzz/fuzz/${target}_fuzzer

if [ "${1:-}" = "regressions" ]; then
  shift
  inputs=(fuzz/regressions/"$target"/*)
  if [ ! -e "${inputs[0]}" ]; then
    echo "no regressions recorded for $target"
    exit 0
  fi
  # Targets that step around open faults during a run (FUZZ_CHECK_OPEN_FAULT
  # in fuzz/fuzz_check.h) check them here.
  FUZZ_REPLAY=1 exec "$binary" "$@" "${inputs[@]}"
fi

seconds=${1:-60}
[ $# -gt 0 ] && shift
dict=()
if [ -f "fuzz/$target.dict" ]; then dict=(-dict="fuzz/$target.dict"); fi
mkdir -p "out-fuzz/corpus/$target" "out-fuzz/findings/$target"
exec "$binary" -max_total_time="$seconds" \
  -artifact_prefix="out-fuzz/findings/$target/" "${dict[@]}" "$@" \
  "out-fuzz/corpus/$target" "fuzz/corpus/$target"
