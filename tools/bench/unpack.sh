#!/usr/bin/env bash
# Times the installer's two-step archive unpack against the 7-Zip tool on
# the same browser-sized archive: about 150 MB of files (part of them x86
# machine code) in one solid LZMA2 block with BCJ2, inside an LZMA-packed
# outer archive, as the set-up ships it. Prints the medians of several
# repetitions, their ratio and the peak memory of each side, and checks our
# peak against the tool's plus the mapped temporary file.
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
# The benchmark build configures every benchmark, whose yardsticks come
# with --bench; the script is quiet when all is there.
tools/install-deps.sh --bench
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
cmake --build out-bench --target unpack_bench

scratch=$(mktemp -d "${TMPDIR:-/tmp}/unpack-bench.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$scratch"' EXIT; fi
tree="$scratch/browser"
# Machine code (about two thirds): the host's shared libraries as ".dll"
# and programs as ".exe", largest first; the rest many small text files in
# folders, as resources are.
python3 - "$tree" "$megabytes" <<'PYTHON'
import glob, os, shutil, sys
tree, budget = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
def regular(paths):
    files = [p for p in paths if os.path.isfile(p) and not os.path.islink(p)]
    return sorted(files, key=os.path.getsize, reverse=True)
# Names are unique ignoring case, as on the machine the set-up runs on.
taken = set()
def claim(target):
    if target.lower() in taken:
        return False
    taken.add(target.lower())
    return True
def copy(sources, folder, limit, rename):
    os.makedirs(os.path.join(tree, folder), exist_ok=True)
    used = 0
    for source in sources:
        size = os.path.getsize(source)
        target = os.path.join(tree, folder, rename(source))
        if used + size > limit or not claim(target):
            continue
        shutil.copyfile(source, target)
        used += size
    return used
code = budget * 2 // 3
used = copy(regular(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")), "lib",
            code * 2 // 3,
            lambda p: os.path.basename(p).split(".so")[0] + ".dll")
used += copy(regular(glob.glob("/usr/bin/*")), "bin", code - used,
             lambda p: os.path.basename(p) + ".exe")
rest = budget - used
for root, _, names in sorted(os.walk("/usr/include")):
    for name in sorted(names):
        source = os.path.join(root, name)
        if rest <= 0 or not os.path.isfile(source):
            continue
        target = os.path.join(tree, "resources",
                              os.path.relpath(source, "/usr/include"))
        if not claim(target):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        rest -= os.path.getsize(source)
PYTHON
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
# The unpacked size of the largest block of several files: what our unpack
# maps as its temporary file, which the memory goal allows on top of the
# tool's peak.
mapped=$(7zz l -slt "$scratch/browser.7z" | awk -F' = ' '
  /^Size = / { size = $2 }
  /^Block = / { sum[$2] += size; count[$2]++ }
  END {
    best = 0
    for (b in sum) if (count[b] > 1 && sum[b] > best) best = sum[b]
    print best
  }')
rm -rf "$tree" "$scratch/browser.7z"

out-bench/tools/bench/unpack/unpack_bench --archive="$scratch/packed.7z" \
  --inner=browser.7z --work="$scratch/work" --reps="$reps" \
  --mapped-bytes="$mapped"
