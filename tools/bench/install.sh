#!/usr/bin/env bash
# Times a fresh per-user install by setup.exe against the 7-Zip tool
# unpacking the same packed archive (both layers), in a Release build, for
# three browsers: about 150 MB of many files (the unpack benchmark's tree),
# one of 60-odd large files, and one whose main library is three quarters
# of it (60-odd files). Each repetition installs on a machine of its
# own; the two sides run interleaved, so that the load of the machine falls
# on both alike. For each browser it prints the medians of the wall time
# and of the CPU time (user + system) of each side, their ratios, the peak
# resident memory of each side against the bound (the tool's peak plus the
# unpacked size of the largest block of several files; for the browser of
# one large library also against the tool's peak plus the largest file and
# 32 MiB), and, from the install's log, how long the two unpack steps and
# the install steps after them took.
#
#   tools/bench/install.sh [--reps=N] [--megabytes=M] [--browser=B] [--keep]
#                          [--scratch=DIR] [--baseline=SETUP_EXE]
#
# --browser is "many", "large", "one-large", "both" (the first two) or "all"
# (the default: the three). The browsers are
# packed by installer/setup/sample/make_sample_archive.sh --filler. The
# scratch folder under ${TMPDIR:-/tmp} is removed at the end unless --keep is
# given; --scratch names a kept one, whose browsers are used again (to
# compare two builds on the same archives). --baseline names another
# build's setup.exe, which then runs interleaved with the two sides and is
# reported beside them (the before and after of a change in one run).
set -euo pipefail
cd "$(dirname "$0")/../.."
reps=5
megabytes=150
browser=all
keep=0
scratch=""
baseline=""
for argument in "$@"; do
  case "$argument" in
    --reps=*) reps=${argument#--reps=} ;;
    --megabytes=*) megabytes=${argument#--megabytes=} ;;
    --browser=*) browser=${argument#--browser=} ;;
    --keep) keep=1 ;;
    --baseline=*) baseline=$(realpath "${argument#--baseline=}") ;;
    --scratch=*) scratch=$(realpath "${argument#--scratch=}"); keep=1 ;;
    *) echo "unknown argument: $argument" >&2; exit 2 ;;
  esac
done
case "$browser" in
  many) browsers=(many) ;;
  large) browsers=(large) ;;
  one-large) browsers=(one-large) ;;
  both) browsers=(many large) ;;
  all) browsers=(many large one-large) ;;
  *) echo "--browser is many, large, one-large, both or all: $browser" >&2
     exit 2 ;;
esac
# The benchmark build configures every benchmark, whose yardsticks come
# with --bench; the script is quiet when all is there.
tools/install-deps.sh --bench
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B out-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUISK_BENCH=ON \
  -DCMAKE_CXX_FLAGS="-Wno-error=array-bounds -Wno-error=stringop-overflow" \
  "${launcher[@]}" >/dev/null
cmake --build out-bench --target setup.exe lumora_sample sample_stamp_version
setup="$(realpath out-bench/installer/setup/setup.exe)"
sample=out-bench/installer/setup/sample

if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")
fi
mkdir -p "$scratch"
if [ "$keep" = 0 ]; then trap 'rm -rf "$scratch"' EXIT; fi

# The unpack benchmark's maker of a browser-sized tree, taken from its
# script so that both benchmarks unpack the same kind of browser.
maker=$(sed -n '/^python3 - "$tree" "$megabytes" <<.PYTHON.$/,/^PYTHON$/{//!p}' \
  tools/bench/unpack.sh)
if [ -z "$maker" ]; then
  echo "the browser maker was not found in tools/bench/unpack.sh" >&2
  exit 1
fi

# A browser of few large files: the |count| (42) consecutive ones, in the
# order of size, of the host's shared libraries and programs whose sum comes
# closest to the budget (in bytes) without passing it (with the sample's own
# files, 60-odd in all), as ".dll" and ".exe".
make_large() {
  python3 - "$1" "${2:-$((megabytes * 1024 * 1024))}" "${3:-42}" <<'PYTHON'
import glob, os, shutil, sys
tree, budget, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
candidates = {}
for pattern, extension in (("/usr/lib/x86_64-linux-gnu/*.so*", ".dll"),
                           ("/usr/bin/*", ".exe")):
    for path in glob.glob(pattern):
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        # Two files of one size are most likely one file twice.
        if size in candidates:
            continue
        name = os.path.basename(path).split(".so")[0] + extension
        candidates[size] = (path, name)
sizes = sorted(candidates, reverse=True)
start = 0
while start + count <= len(sizes) and sum(sizes[start:start + count]) > budget:
    start += 1
os.makedirs(tree, exist_ok=True)
taken = set()
for size in sizes[start:start + count]:
    path, name = candidates[size]
    while name.lower() in taken:
        name = "x" + name
    taken.add(name.lower())
    shutil.copyfile(path, os.path.join(tree, name))
PYTHON
}

# A browser whose main library is three quarters of the budget, as a real
# browser's is far larger than any other file: machine code (the host's
# shared libraries, one after the other) with a quarter of incompressible
# data spread through it (a megabyte in every four), as a library's packed
# resources are. The other quarter is 40 files of make_large.
make_one_large() {
  local library=$((megabytes * 1024 * 1024 * 3 / 4))
  make_large "$1" $((megabytes * 1024 * 1024 - library)) 40
  python3 - "$1/lumora_core.dll" "$library" <<'PYTHON'
import glob, os, random, sys
target, size = sys.argv[1], int(sys.argv[2])
chunk = 1 << 20
# The same bytes on every run, so that two builds unpack alike.
noise = random.Random(57)
code = []
for path in sorted(glob.glob("/usr/lib/x86_64-linux-gnu/*.so*")):
    if os.path.isfile(path) and not os.path.islink(path):
        code.append(path)
written = 0
with open(target, "wb") as out:
    sources = iter(code * 64)
    pending = b""
    while written < size:
        if (written // chunk) % 4 == 3:
            piece = noise.randbytes(min(chunk, size - written))
        else:
            while len(pending) < chunk:
                with open(next(sources), "rb") as f:
                    pending += f.read()
            piece, pending = pending[:min(chunk, size - written)], pending[chunk:]
        out.write(piece)
        written += len(piece)
PYTHON
}

for kind in "${browsers[@]}"; do
  if [ -f "$scratch/$kind/facts" ]; then continue; fi
  filler="$scratch/$kind/filler"
  case "$kind" in
    many) python3 - "$filler" "$megabytes" <<<"$maker" ;;
    large) make_large "$filler" ;;
    one-large) make_one_large "$filler" ;;
  esac
  installer/setup/sample/make_sample_archive.sh --version=1.0.100.1 \
    --lumora="$sample/lumora.exe" --stamp="$sample/sample_stamp_version" \
    --out="$scratch/$kind" --filler="$filler" --keep-inner
  rm -rf "$filler"
  # The unpacked size of the largest block of several files: the memory the
  # bound allows on top of the tool's peak; and the largest file.
  7zz l -slt "$scratch/$kind/lumora.7z" | awk -F' = ' '
    /^Size = / { size = $2; if (size > largest) largest = size }
    /^Block = / { sum[$2] += size; count[$2]++; files++; total += size }
    END {
      best = 0
      for (b in sum) if (count[b] > 1 && sum[b] > best) best = sum[b]
      print files, total, best, largest + 0
    }' >"$scratch/$kind/facts"
  rm -f "$scratch/$kind/lumora.7z"
done

# Runs each side |reps| times, interleaved and in alternating order: wall
# time, CPU time and the peak resident size of the process itself with the
# children it waits for (the browser the install starts at its end is not
# waited for and not counted).
python3 - "$scratch" "$setup" "$reps" "$baseline" "${browsers[@]}" <<'PYTHON'
import datetime, os, re, shutil, statistics, subprocess, sys, time
scratch, setup, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
baseline = sys.argv[4]
kinds = sys.argv[5:]

def timed(argv, env=None):
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    ended = datetime.datetime.now()
    elapsed = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with {code}")
    return elapsed, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, ended

def windows(path):
    return "Z:" + path.replace("/", "\\")

# The log's lines start "[MMDD/HHMMSS.mmm:", in local time.
stamp = re.compile(r"^\[(\d\d)(\d\d)/(\d\d)(\d\d)(\d\d)\.(\d{3}):")
def when(line, year):
    m = stamp.match(line)
    if not m:
        return None
    month, day, hour, minute, second, milli = map(int, m.groups())
    return datetime.datetime(year, month, day, hour, minute, second,
                             milli * 1000)

# The unpack steps run from the first archive's opening to the line that
# says where they unpacked; the install steps from there to the exit.
def phases(log, ended):
    opened = unpacked = None
    with open(log, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if opened is None and "Opening archive " in line:
                opened = when(line, ended.year)
            elif "unpacked to " in line:
                unpacked = when(line, ended.year)
    if opened is None or unpacked is None:
        sys.exit(f"the install's log {log} lacks its unpack lines")
    return ((unpacked - opened).total_seconds(),
            (ended - unpacked).total_seconds())

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

for kind in kinds:
    folder = os.path.join(scratch, kind)
    packed = os.path.join(folder, "lumora.packed.7z")
    with open(os.path.join(folder, "facts")) as f:
        # A scratch folder of an older script lacks the largest file.
        files, total, block, largest = (list(map(int, f.read().split()))
                                        + [0])[:4]
    print(f"\nbrowser '{kind}': {files} files, {total / 2**20:.0f} MiB, "
          f"packed {os.path.getsize(packed) / 2**20:.0f} MiB, largest block "
          f"of several files {block / 2**20:.0f} MiB, largest file "
          f"{largest / 2**20:.0f} MiB; load {load()}")

    def install(rep, program=setup):
        machine = os.path.join(folder, f"machine{rep}")
        log = os.path.join(folder, f"setup{rep}.log")
        if os.path.exists(log):
            os.remove(log)
        env = dict(os.environ, WIN32_MACHINE_ROOT=machine)
        run = timed([program, "--install-archive=" + windows(packed),
                     "--verbose-logging", "--log-file=" + windows(log)], env)
        unpack, after = phases(log, run[3])
        shutil.rmtree(machine, ignore_errors=True)
        return run[:3] + (unpack, after)

    def tool(rep):
        work = os.path.join(folder, f"work{rep}")
        outer = timed(["7zz", "x", "-y", "-bd", "-o" + work, packed])
        inner = timed(["7zz", "x", "-y", "-bd", "-o" + work + "/tree",
                       work + "/lumora.7z"])
        shutil.rmtree(work, ignore_errors=True)
        return (outer[0] + inner[0], outer[1] + inner[1],
                max(outer[2], inner[2]))

    setup_runs, tool_runs, baseline_runs = [], [], []
    for rep in range(reps):
        if rep % 2 == 0:
            setup_runs.append(install(rep))
            tool_runs.append(tool(rep))
            if baseline:
                baseline_runs.append(install(rep, baseline))
        else:
            if baseline:
                baseline_runs.append(install(rep, baseline))
            tool_runs.append(tool(rep))
            setup_runs.append(install(rep))

    def median(runs, i):
        return statistics.median(r[i] for r in runs)
    def peak(runs):
        return max(r[2] for r in runs) / 1024
    sides = [("setup.exe install", setup_runs)]
    if baseline:
        sides.append(("baseline install", baseline_runs))
    for name, runs in sides + [("7zz x (both layers)", tool_runs)]:
        print(f"  {name:<20} wall {median(runs, 0):6.2f} s   cpu "
              f"{median(runs, 1):6.2f} s   peak {peak(runs):6.1f} MiB")
    bound = peak(tool_runs) + block / 2**20
    print(f"  memory bound {bound:.1f} MiB (the tool's peak + the largest "
          f"block)")
    # Where one file is most of its block, the install holds that file once
    # (in its writer) and little of the block beside it.
    file_bound = None
    if kind == "one-large":
        file_bound = peak(tool_runs) + largest / 2**20 + 32
        print(f"  file bound {file_bound:.1f} MiB (the tool's peak + the "
              f"largest file + 32 MiB)")
    for name, runs in sides:
        verdict = "within" if peak(runs) <= bound else "OVER"
        verdict += " the bound"
        if file_bound is not None:
            verdict += (", within" if peak(runs) <= file_bound else
                        ", OVER") + " the file bound"
        print(f"  {name}: ratio to 7zz wall "
              f"{median(runs, 0) / median(tool_runs, 0):.2f}, cpu "
              f"{median(runs, 1) / median(tool_runs, 1):.2f}; peak "
              f"{peak(runs):.1f} MiB, {verdict}; from its log: "
              f"unpack steps {median(runs, 3):.2f} s, install steps after "
              f"them {median(runs, 4):.2f} s")
print(f"\nload at the end {load()}")
PYTHON
