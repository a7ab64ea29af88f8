#!/usr/bin/env bash
# Configures a Release build with the benchmarks into out-bench/, builds it,
# and runs every benchmark program of tools/bench/platform.
set -euo pipefail
cd "$(dirname "$0")/../../.."
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The optimizer's bounds warnings have false alarms that the Debug build
# never sees; they stay warnings here.
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
targets=()
for source in tools/bench/platform/*_bench.cc; do
  targets+=("$(basename "$source" .cc)")
done
cmake --build out-bench --target "${targets[@]}"
status=0
for program in out-bench/tools/bench/platform/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
exit $status
