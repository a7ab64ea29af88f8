#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the tests, each test
# case in a process of its own. The build is tools/build.sh's, selected by
# BUILD_TYPE, COMPILER and SANITIZE (see tools/build_config.sh); any
# arguments go to ctest (for instance -R <regex> to run some tests only).
#
# SANITIZE=address runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer. SANITIZE=thread runs, unless the arguments
# select tests themselves, the areas where threads and processes meet:
# synchronisation, threads, thread pools, processes and jobs, the
# kernel-object arena, run loops and pumps, the allocator's locks, the
# channel's routing and histograms sampled from several threads.
#
# CI (.ci/run) runs the default, the Debug build with clang and lld. A
# cold build without ccache costs far less CPU time with clang than with g++
# (the test files, see tools/build_config.sh), and Debug less than Release
# (-O3), while the test run takes as long in both (it is process starts and
# waits, not computation): that leaves the widest margin in the 30-minute
# budget on 2 cores as the tree grows, and it is the build developers run.
# The other builds must stay clean all the same: run COMPILER=gcc
# tools/test.sh and BUILD_TYPE=Release tools/test.sh after changes to the
# build or to code where the other compiler or -O3 finds more (their
# warnings, and tests that lean on undefined behaviour or on inlining, have
# differed from the default).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/build_config.sh
source tools/build_config.sh
tools/build.sh

ctest_args=(--output-on-failure -j "$(nproc)" --timeout 600)
case "$sanitize" in
  address)
    # Undefined behaviour is built to end the process; the stacks say where.
    # Locals of a function that has returned are caught too. An impossible
    # size fails the call, as the plain allocator's does, instead of ending
    # the process: the run time's heap tests ask for one on purpose.
    export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export ASAN_OPTIONS="detect_stack_use_after_return=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    ;;
  thread)
    export TSAN_OPTIONS="second_deadlock_stack=1:allocator_may_return_null=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    selected=false
    for arg in "$@"; do
      case "$arg" in -R* | --tests-regex* | -I* | -L* | --label-regex*) selected=true ;; esac
    done
    if ! $selected; then
      # Test suites by name: the kernel-object arena and the handle table;
      # waits, locks and events; threads, their storage, pools and task
      # runners; processes, launches and jobs.
      suites='Arena|ObjectName|ProcessStartTime|HandleTable'
      suites+='|Wait|SrwLock|ConditionVariable|Lock'
      suites+='|Threads|Tls|PlatformThread|ThreadLocalStorage|ThreadPool'
      suites+='|ThreadBlockingFlags|TaskRunner|SequencedTaskRunner'
      # The thread pool's own suites (tracker, sequences, groups, workers,
      # runners, delayed tasks, jobs) all begin with ThreadPool, above.
      suites+='|ScopedBlockingCall|Process|Launch|Kill|Job'
      # Run loops, message pumps and queues, completion ports, watchers;
      # the allocator's spin lock and concurrent stress; the channel's
      # portals, traps, block allocators, buffer pool and node links (whose
      # refusals are kept per thread); histograms
      # sampled from several threads.
      suites+='|Thread|SimpleThread|RunLoop|MessagePump|WindowMessages'
      suites+='|IoCompletion|ObjectWatcher|Watcher|FilePathWatcher'
      suites+='|MessageWindow|ObserverList|ThreadSafeObserverList|PowerMonitor'
      suites+='|Stress|SpinLock|Portal|Trap|BlockAllocator|BufferPool|NodeLink'
      suites+='|RouterLinkState|SampleVector|Histogram'
      # The persistent segment's lock-free allocation and iteration, and
      # histograms recorded into it from several threads.
      suites+='|PersistentMemoryAllocatorConcurrency|PersistentHistogramConcurrency'
      # The sequence manager: its queues, wake-ups, flags, work tracker and
      # thread controller, posted to from several threads.
      suites+='|SequenceManager|TaskQueue|WorkQueue|WakeUpQueue|AtomicFlagSet'
      suites+='|WorkTracker|WorkRequestDeduplicator|ExecutionFence|AssociatedThreadId'
      ctest_args+=(-R "^($suites)[A-Za-z]*\\.")
    fi
    ;;
esac
cd "$out_dir"
ctest "${ctest_args[@]}" "$@"
