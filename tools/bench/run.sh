#!/usr/bin/env bash
# Builds and runs the benchmarks of one area of tools/bench (platform, json,
# alloc, tasks, channel): installs the libraries they measure against, configures a
# Release build with the benchmarks into out-bench/, builds every
# tools/bench/<area>/<name>_bench.cc and runs each. Further arguments go to
# the programs.
#
#   tools/bench/run.sh platform
#   tools/bench/run.sh alloc --scale=0.05
set -euo pipefail
cd "$(dirname "$0")/../.."
areas=$(cd tools/bench && for d in */; do
  [ -n "$(ls "$d"*_bench.cc 2>/dev/null)" ] && printf '%s ' "${d%/}"
done)
area=${1:-}
if [ -z "$area" ] || [ ! -d "tools/bench/$area" ]; then
  echo "usage: tools/bench/run.sh <area> [arguments...]; areas: $areas" >&2
  exit 2
fi
shift
tools/install-deps.sh --bench
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The optimizer's bounds warnings have false alarms that the Debug build
# never sees; they stay warnings here.
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
targets=()
for source in tools/bench/"$area"/*_bench.cc; do
  targets+=("$(basename "$source" .cc)")
done
cmake --build out-bench --target "${targets[@]}"
status=0
for target in "${targets[@]}"; do
  echo "== $target"
  "out-bench/tools/bench/$area/$target" "$@" || status=1
done
exit $status
