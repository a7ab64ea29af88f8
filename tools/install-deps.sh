#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need. Quiet and
# quick when everything is already there; runs apt-get update only when
# something is missing. Clang comes in only when a build asks for it:
# COMPILER=clang, a sanitizer build (SANITIZE=...), or an argument "clang" or
# "--fuzz" (fuzzing builds), as its packages are a large download that the
# default build never uses. "--bench" adds what the benchmarks alone need:
# the libraries they measure against.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev
  libdouble-conversion-dev
  libabsl-dev
  android-libboringssl-dev
  zlib1g-dev
  libsqlite3-dev
  libleveldb-dev libsnappy-dev
  liblzma-dev 7zip
  libprotobuf-dev protobuf-compiler
)
want_clang=false
if [ "${COMPILER:-}" = clang ] || [ -n "${SANITIZE:-}" ] || [ "${1:-}" = clang ] ||
  [ "${1:-}" = --fuzz ]
then
  want_clang=true
fi
case "${CXX:-}" in *clang*) want_clang=true ;; esac
if $want_clang; then
  # The sanitizers' run-time libraries, and llvm-symbolizer for readable
  # stacks in their reports.
  packages+=(clang libclang-rt-14-dev llvm-14)
fi
# The benchmarks' yardsticks, which nothing else uses: RapidJSON for the JSON
# reader and writer, two allocators for the allocator's core.
if [ "${1:-}" = --bench ]; then
  packages+=(rapidjson-dev libjemalloc-dev libmimalloc-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
