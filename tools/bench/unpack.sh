#!/usr/bin/env bash
# Times the installer's two-step archive unpack against the 7-Zip tool on
# the same browser-sized archive: about 150 MB of files (part of them x86
# machine code) in one solid LZMA2 block with BCJ2, inside an LZMA-packed
# outer archive, as the set-up ships it. Prints the medians of several
# repetitions, their ratio and the peak memory of each side.
#
#   tools/bench/unpack.sh [--reps=N] [--megabytes=M] [--keep]
#
# The archive and the unpacked trees live in a scratch folder under
# ${TMPDIR:-/tmp}, removed at the end unless --keep is given.
set -euo pipefail
cd "$(dirname "$0")/../.."
reps=5
megabytes=150
keep=0
for argument in "$@"; do
  case "$argument" in
    --reps=*) reps=${argument#--reps=} ;;
    --megabytes=*) megabytes=${argument#--megabytes=} ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $argument" >&2; exit 2 ;;
  esac
done
command -v 7zz >/dev/null || tools/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=maybe-uninitialized" \
  "${launcher[@]}" >/dev/null
cmake --build out-bench --target unpack_bench

scratch=$(mktemp -d "${TMPDIR:-/tmp}/unpack-bench.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$scratch"' EXIT; fi
tree="$scratch/browser"
mkdir -p "$tree/bin" "$tree/lib" "$tree/resources"

# Machine code: the host's shared libraries and programs, largest part
# first, about two thirds of the total.
budget=$((megabytes * 1024 * 1024))
code_budget=$((budget * 2 / 3))
copy_until() {  # <budget> <destination> <files...>
  local limit=$1 destination=$2 used=0 size
  shift 2
  for file in "$@"; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    size=$(stat -c %s "$file")
    [ $((used + size)) -le "$limit" ] || continue
    cp "$file" "$destination/$(basename "$file")" 2>/dev/null || continue
    used=$((used + size))
  done
  echo "$used"
}
code_used=$(copy_until "$code_budget" "$tree/lib" \
  $(ls -S /usr/lib/x86_64-linux-gnu/*.so* 2>/dev/null))
for file in "$tree"/lib/*; do mv "$file" "${file%%.so*}.dll" 2>/dev/null || true; done
bin_used=$(copy_until $(((code_budget - code_used))) "$tree/bin" \
  $(ls -S /usr/bin/* 2>/dev/null))
for file in "$tree"/bin/*; do mv "$file" "$file.exe"; done
# Resources: many small text files in folders.
rest=$((budget - code_used - bin_used))
(cd /usr/include && find . -type f -name '*.h' | sort | while read -r header; do
   size=$(stat -c %s "$header")
   [ "$rest" -gt 0 ] || break
   mkdir -p "$tree/resources/$(dirname "$header")"
   cp "$header" "$tree/resources/$header"
   rest=$((rest - size))
 done)
files=$(find "$tree" -type f | wc -l)
total=$(du -sb "$tree" | cut -f1)
echo "tree: $files files, $((total / 1024 / 1024)) MB"

# The shipped form: one solid block, executables through BCJ2, LZMA2; the
# outer archive packs that one file with LZMA.
(cd "$scratch" && 7zz a -t7z -bd -bso0 -mx=9 -ms=on -mf=BCJ2 -m0=LZMA2 \
   browser.7z ./browser/* >/dev/null)
(cd "$scratch" && 7zz a -t7z -bd -bso0 -m0=LZMA -mx=9 packed.7z browser.7z \
   >/dev/null)
echo "inner archive: $(($(stat -c %s "$scratch/browser.7z") / 1024 / 1024)) MB," \
     "outer: $(($(stat -c %s "$scratch/packed.7z") / 1024 / 1024)) MB"
rm -rf "$tree" "$scratch/browser.7z"

out-bench/tools/bench/unpack/unpack_bench --archive="$scratch/packed.7z" \
  --inner=browser.7z --work="$scratch/work" --reps="$reps"
