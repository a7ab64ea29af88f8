#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need. Quiet and
# quick when everything is already there; runs apt-get update only when
# something is missing. With --fuzz, also what the fuzz build needs.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  googletest libgtest-dev libgmock-dev
  libdouble-conversion-dev
  libabsl-dev
  android-libboringssl-dev
  zlib1g-dev
  libsqlite3-dev
)
# The fuzz build (tools/fuzz.sh) needs clang and its sanitizer and libFuzzer
# runtimes; they are large, so only that build asks for them.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang libclang-rt-14-dev)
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
