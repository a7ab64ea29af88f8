#!/usr/bin/env bash
# Makes the seed archives of the seven_zip fuzz target with the 7-Zip tool
# (7zz, Debian package 7zip) from a small tree: two files of machine-code-like
# and text bytes, an empty file and a directory, packed with each method the
# reader supports and with some it does not, solid and not, with compressed
# (the tool's default), plain and encrypted headers. The seeds are kept small
# so that mutations reach every part of them.
#
#   fuzz/make_seven_zip_seeds.sh [output folder]   (default fuzz/corpus/seven_zip)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-fuzz/corpus/seven_zip}
command -v 7zz >/dev/null || { echo "7zz missing (apt-get install 7zip)" >&2; exit 1; }
mkdir -p "$out"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src/dir"
# Call-like bytes for the branch converters, and text for the others.
printf '\xe8\x10\x00\x00\x00\x90\x90\xe8\x20\x00\x00\x00\xc3\x00\x00\x94\x00\x00\x00\xeb\x01\x00\x00\x94\x00\x00\x00\x97' \
  > "$tree/src/code.bin"
for i in 1 2 3 4; do printf 'seed line %d of a small text file\n' "$i"; done \
  > "$tree/src/dir/notes.txt"
: > "$tree/src/empty"

make() {
  local name=$1
  shift
  rm -f "$tree/a.7z"
  (cd "$tree/src" && 7zz a -bd -bso0 -bsp0 "$@" ../a.7z . >/dev/null)
  cp "$tree/a.7z" "$out/$name"
}

make copy_solid -m0=Copy -ms=on
make copy_plain_header_not_solid -m0=Copy -ms=off -mhc=off
make lzma_not_solid -m0=LZMA:d=64k -ms=off
make lzma2_plain_header -m0=LZMA2:d=64k -mhc=off
make bcj_lzma2 -m0=BCJ -m1=LZMA2:d=64k
make bcj2_plain_header -m0=BCJ2 -m1=LZMA:d=64k -m2=LZMA:d=64k -m3=LZMA:d=64k \
  -mb0:1 -mb0s1:2 -mb0s2:3 -mhc=off
make arm_lzma2 -m0=ARM -m1=LZMA2:d=64k
make arm64_lzma2 -m0=ARM64 -m1=LZMA2:d=64k
make arm64_plain_header -m0=ARM64 -m1=LZMA:d=64k -mhc=off
make delta_lzma2_not_solid -m0=Delta:2 -m1=LZMA2:d=64k -ms=off
# Methods the reader does not decode: the database reads, decoding fails.
make ppmd -m0=PPMd:mem=1m:o=4
make ppmd_plain_header -m0=PPMd:mem=1m:o=4 -mhc=off
make deflate -m0=Deflate
make deflate_not_solid_plain_header -m0=Deflate -ms=off -mhc=off
make bzip2 -m0=BZip2
make bzip2_plain_header -m0=BZip2 -mhc=off
make encrypted_header_lzma2 -m0=LZMA2:d=64k -mhe=on -pSeed
make encrypted_data_plain_header -m0=Copy -mhc=off -pSeed
