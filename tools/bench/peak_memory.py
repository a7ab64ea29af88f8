#!/usr/bin/env python3
"""Runs a program and shows where its memory is at its peak.

    tools/bench/peak_memory.py [--interval=MS] [--top=N] -- PROGRAM ARGS...

Samples /proc/<pid>/smaps_rollup every few milliseconds while the program
runs; each time the resident size passes its highest so far (by a MiB or
more) it reads the whole /proc/<pid>/smaps, so that the last such reading
is the map at the peak. Prints the peak's resident size split into
anonymous and file-backed memory and its largest mappings, and the peak
the kernel counted (ru_maxrss), which a sample may miss by a little. The
program's own exit code is the script's.
"""
import os
import re
import subprocess
import sys
import time


def rollup(pid):
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                values[parts[0][:-1]] = int(parts[1])
    return values


header = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def mappings(pid):
    """The process's mappings: (range, perms, name, rss kib, anonymous kib)."""
    result = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = header.match(line)
            if m:
                current = [f"{m.group(1)}-{m.group(2)}", m.group(3),
                           m.group(4) or "[anon]", 0, 0]
                result.append(current)
            elif current is not None:
                if line.startswith("Rss:"):
                    current[3] = int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    current[4] = int(line.split()[1])
    return result


def main(argv):
    interval = 0.002
    top = 12
    while argv and argv[0] != "--":
        argument = argv.pop(0)
        if argument.startswith("--interval="):
            interval = float(argument.split("=", 1)[1]) / 1000
        elif argument.startswith("--top="):
            top = int(argument.split("=", 1)[1])
        else:
            sys.exit(f"unknown argument: {argument}")
    if not argv:
        sys.exit(__doc__)
    command = argv[1:]
    process = subprocess.Popen(command)
    best = 0
    best_rollup = None
    best_map = None
    best_time = 0.0
    start = time.monotonic()
    while True:
        try:
            values = rollup(process.pid)
            rss = values.get("Rss", 0)
            if rss > best + 1024 or best_rollup is None:
                best_map = mappings(process.pid)
                best_rollup = rollup(process.pid)
                best = max(rss, best_rollup.get("Rss", 0))
                best_time = time.monotonic() - start
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
        pid, status, usage = os.wait4(process.pid, os.WNOHANG)
        if pid:
            break
        time.sleep(interval)
    code = os.waitstatus_to_exitcode(status)
    mib = lambda kib: kib / 1024
    print(f"peak counted by the kernel {mib(usage.ru_maxrss):.1f} MiB; "
          f"sampled peak {mib(best):.1f} MiB at {best_time:.2f} s of "
          f"{time.monotonic() - start:.2f} s")
    if best_rollup:
        anonymous = best_rollup.get("Anonymous", 0)
        resident = best_rollup.get("Rss", 0)
        print(f"  anonymous {mib(anonymous):.1f} MiB, file-backed "
              f"{mib(resident - anonymous):.1f} MiB")
    if best_map:
        best_map.sort(key=lambda entry: entry[3], reverse=True)
        for address, perms, name, rss, anonymous in best_map[:top]:
            if rss < 1024:
                break
            print(f"  {mib(rss):7.1f} MiB ({mib(anonymous):6.1f} anon) "
                  f"{perms} {address} {name}")
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
