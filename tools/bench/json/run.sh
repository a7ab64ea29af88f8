#!/usr/bin/env bash
# Configures a Release build with the benchmarks into out-bench/ (installing
# RapidJSON, which only this benchmark uses), builds the JSON benchmark and
# runs it. Arguments go to the program: [--reps N] [--min-ms M].
set -euo pipefail
cd "$(dirname "$0")/../../.."
tools/install-deps.sh --bench
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The optimizer's bounds warnings have false alarms that the Debug build
# never sees; they stay warnings here.
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
cmake --build out-bench --target json_bench
exec out-bench/tools/bench/json/json_bench "$@"
