#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need. Quiet and
# quick when everything is already there; runs apt-get update only when
# something is missing. The default build compiles with clang and links with
# lld (g++ stays for COMPILER=gcc, and its libstdc++ is clang's too). The
# sanitizers' run-time libraries come in only when a build asks for them: a
# sanitizer build (SANITIZE=...), or an argument "clang" or "--fuzz" (fuzzing
# builds), as they are a large download that the default build never uses.
# LINKER=mold adds mold. "--bench" adds what the benchmarks alone need:
# the libraries they measure against.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  clang lld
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
if [ -n "${SANITIZE:-}" ] || [ "${1:-}" = clang ] || [ "${1:-}" = --fuzz ]; then
  want_clang=true
fi
if $want_clang; then
  # The sanitizers' run-time libraries, and llvm-symbolizer for readable
  # stacks in their reports.
  packages+=(libclang-rt-14-dev llvm-14)
fi
if [ "${LINKER:-}" = mold ]; then
  packages+=(mold)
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
