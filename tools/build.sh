#!/usr/bin/env bash
# Configures and builds the whole tree (Ninja, ccache when present) into the
# folder that BUILD_TYPE, COMPILER, SANITIZE, LINKER and DEBUG_INFO select
# (tools/build_config.sh): out/ by default, a Debug build with clang and lld.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/build_config.sh
source tools/build_config.sh
args=(-G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUISK_SANITIZE="$sanitize"
      -DQUISK_LINKER="$linker" -DQUISK_DEBUG_INFO="$debug_info")
tools/install-deps.sh
if [ "$compiler" = clang ]; then
  args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
else
  args+=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
fi
if command -v ccache >/dev/null; then
  # Files built with a precompiled header are cached only with this
  # sloppiness: ccache hashes the header's content but cannot see the
  # defines in it, which the build never changes without rebuilding it.
  launcher="env;CCACHE_SLOPPINESS=pch_defines,time_macros;ccache"
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"
         -DCMAKE_C_COMPILER_LAUNCHER="$launcher")
fi
cmake -S . -B "$out_dir" "${args[@]}" >/dev/null
cmake --build "$out_dir"
