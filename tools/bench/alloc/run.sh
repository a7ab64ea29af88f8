#!/usr/bin/env bash
# Installs the allocators measured against (jemalloc, mimalloc), configures a
# Release build with the benchmarks into out-bench/, builds the allocator
# benchmark and runs it. Arguments go to the program (--scale=<factor>).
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
cmake --build out-bench --target alloc_bench
out-bench/tools/bench/alloc/alloc_bench "$@"
