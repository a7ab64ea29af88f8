#!/usr/bin/env bash
# Configures and builds the whole tree (Ninja, ccache when present) into the
# folder that BUILD_TYPE, COMPILER and SANITIZE select (tools/build_config.sh):
# out/ by default.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/build_config.sh
source tools/build_config.sh
args=(-G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUISK_SANITIZE="$sanitize")
if [ "$compiler" = clang ]; then
  tools/install-deps.sh clang
  args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
else
  tools/install-deps.sh
fi
if command -v ccache >/dev/null; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out_dir" "${args[@]}" >/dev/null
cmake --build "$out_dir"
