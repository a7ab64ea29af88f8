#!/usr/bin/env bash
# Configures a Release build with the benchmarks into out-bench/, builds the
# task benchmarks and runs them.
set -euo pipefail
cd "$(dirname "$0")/../../.."
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
targets=()
for source in tools/bench/tasks/*_bench.cc; do
  targets+=("$(basename "$source" .cc)")
done
cmake --build out-bench --target "${targets[@]}"
status=0
for program in out-bench/tools/bench/tasks/*_bench; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
exit $status
