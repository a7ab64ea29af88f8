#!/usr/bin/env bash
# Times a fresh per-user install by setup.exe of a browser of about 150 MB
# against the 7-Zip tool unpacking the same packed archive (both layers),
# in a Release build. Each repetition installs on a machine of its own.
# Prints the medians, their ratio and the peak memory of each side.
#
#   tools/bench/install.sh [--reps=N] [--megabytes=M] [--keep]
#
# The browser is made by the unpack benchmark's maker (tools/bench/unpack.sh)
# and packed by installer/setup/sample/make_sample_archive.sh --filler. The
# scratch folder under ${TMPDIR:-/tmp} is removed at the end unless --keep is
# given.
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
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
cmake --build out-bench --target setup.exe lumora_sample sample_stamp_version
setup="$(realpath out-bench/installer/setup/setup.exe)"
sample=out-bench/installer/setup/sample

scratch=$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$scratch"' EXIT; fi

# The unpack benchmark's maker of a browser-sized tree, taken from its
# script so that both benchmarks unpack the same kind of browser.
maker=$(sed -n '/^python3 - "$tree" "$megabytes" <<.PYTHON.$/,/^PYTHON$/{//!p}' \
  tools/bench/unpack.sh)
if [ -z "$maker" ]; then
  echo "the browser maker was not found in tools/bench/unpack.sh" >&2
  exit 1
fi
python3 - "$scratch/filler" "$megabytes" <<<"$maker"
installer/setup/sample/make_sample_archive.sh --version=1.0.100.1 \
  --lumora="$sample/lumora.exe" --stamp="$sample/sample_stamp_version" \
  --out="$scratch" --filler="$scratch/filler"
rm -rf "$scratch/filler"
packed="$scratch/lumora.packed.7z"
echo "packed archive: $(($(stat -c %s "$packed") / 1024 / 1024)) MB"

# Runs each side |reps| times: wall time and the peak resident size of the
# process itself (the browser the install starts at its end is not waited
# for and not counted).
python3 - "$scratch" "$packed" "$setup" "$reps" <<'PYTHON'
import os, shutil, statistics, subprocess, sys, time
scratch, packed, setup, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def timed(argv, env=None):
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with {code}")
    return elapsed, usage.ru_maxrss

def windows(path):
    return "Z:" + path.replace("/", "\\")

setup_runs, tool_runs = [], []
for rep in range(reps):
    machine = os.path.join(scratch, f"machine{rep}")
    env = dict(os.environ, WIN32_MACHINE_ROOT=machine)
    setup_runs.append(timed([setup, "--install-archive=" + windows(packed)],
                            env))
    shutil.rmtree(machine, ignore_errors=True)

    work = os.path.join(scratch, f"work{rep}")
    def both_layers():
        start = time.monotonic()
        _, outer_peak = timed(["7zz", "x", "-y", "-bd", "-o" + work, packed])
        _, inner_peak = timed(["7zz", "x", "-y", "-bd", "-o" + work + "/tree",
                               work + "/lumora.7z"])
        return time.monotonic() - start, max(outer_peak, inner_peak)
    tool_runs.append(both_layers())
    shutil.rmtree(work, ignore_errors=True)

def report(name, runs):
    median = statistics.median(t for t, _ in runs)
    peak = max(p for _, p in runs) / 1024
    print(f"{name:<22} median {median * 1000:8.0f} ms   peak {peak:7.1f} MB")
    return median
a = report("setup.exe install", setup_runs)
b = report("7zz x (both layers)", tool_runs)
print(f"ratio setup/7zz: {a / b:.2f}")
PYTHON
