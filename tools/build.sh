#!/usr/bin/env bash
# Configures and builds the whole tree into out/ (Ninja, ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B out -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" "${launcher[@]}" >/dev/null
cmake --build out
