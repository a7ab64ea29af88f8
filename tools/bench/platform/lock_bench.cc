// Measures the stand-in's slim reader/writer lock, taken exclusively the way
// the program's locks take it (an inline try, then the waiting call),
// against std::mutex under the same load, in the same run: each case
// alternates repetitions of the two and prints the medians.
//
//   lock_bench [--threads=1,2,4,8] [--hold=N] [--outside=N] [--ms=N]
//              [--reps=N] [--only=ours|mutex]
//
// Every thread loops: take the lock, update |hold| cache lines that all
// threads share (a queue's head, tail and nodes), release, then do |outside|
// units of private work. Printed per case: acquisitions per second; how
// many of them went to the thread that released the lock last (a lock that
// lets the releasing thread barge in is fastest but must not starve the
// others); the fewest and the most acquisitions of one thread against the
// mean (starvation shows as a small minimum); the median time from a
// release to the next acquisition by another thread; and voluntary context
// switches (sleeps in the kernel) per 1,000 acquisitions.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <x86intrin.h>

#include "tools/bench/bench_util.h"
#include "win32/kernel32/synch.h"
#include "win32/thread_annotations.h"

namespace {

using bench::Median;

struct alignas(64) Line {
  uint64_t value = 0;
};

struct Shared {
  // Written only under the lock.
  Line lines[16];
  alignas(64) int last_owner = -1;
  uint64_t release_tsc = 0;
  alignas(64) std::atomic<bool> stop{false};
  alignas(64) std::atomic<int> ready{0};
};

struct alignas(64) PerThread {
  uint64_t acquisitions = 0;
  uint64_t retakes = 0;
  std::vector<uint32_t> handoffs;  // TSC ticks, a sample
};

// Taken and released in different functions, which clang's thread-safety
// analysis does not follow.
class OurLock {
 public:
  void lock() TSA_NO_THREAD_SAFETY_ANALYSIS {
    if (!win32::TryAcquireSRWLockExclusive(&lock_)) {
      win32::AcquireSRWLockExclusive(&lock_);
    }
  }
  void unlock() TSA_NO_THREAD_SAFETY_ANALYSIS {
    win32::ReleaseSRWLockExclusive(&lock_);
  }

 private:
  win32::SRWLOCK lock_ = win32::SRWLOCK_INIT;
};

struct Result {
  double ops_per_second = 0;
  double retake_share = 0;
  double min_share = 0;  // fewest acquisitions of one thread / mean
  double max_share = 0;
  double handoff_ns = 0;
  double switches_per_1000 = 0;
};

double g_ns_per_tick = 0;

void Calibrate() {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t ticks = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double ns = std::chrono::duration<double, std::nano>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  g_ns_per_tick = ns / static_cast<double>(__rdtsc() - ticks);
}

long VoluntarySwitches() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

template <typename LockType>
Result RunOnce(int threads, int hold, int outside, int ms) {
  LockType lock;
  Shared shared;
  std::vector<PerThread> per_thread(threads);
  std::vector<std::thread> workers;
  const long switches_before = VoluntarySwitches();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      PerThread& mine = per_thread[t];
      mine.handoffs.reserve(1 << 16);
      uint64_t local = t;
      shared.ready.fetch_add(1);
      while (shared.ready.load(std::memory_order_relaxed) < threads) {
      }
      while (!shared.stop.load(std::memory_order_relaxed)) {
        lock.lock();
        const uint64_t now = __rdtsc();
        if (shared.last_owner == t) {
          ++mine.retakes;
        } else if (shared.last_owner >= 0 &&
                   mine.handoffs.size() < mine.handoffs.capacity()) {
          mine.handoffs.push_back(
              static_cast<uint32_t>(std::min<uint64_t>(now - shared.release_tsc,
                                                       UINT32_MAX)));
        }
        for (int i = 0; i < hold; ++i) shared.lines[i].value += local;
        shared.last_owner = t;
        shared.release_tsc = __rdtsc();
        lock.unlock();
        ++mine.acquisitions;
        for (int i = 0; i < outside; ++i) {
          local = local * 6364136223846793005u + 1442695040888963407u;
          asm volatile("" : "+r"(local));
        }
      }
    });
  }
  while (shared.ready.load() < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  shared.stop.store(true);
  for (auto& worker : workers) worker.join();
  const double seconds = bench::Seconds(start);
  const long switches = VoluntarySwitches() - switches_before;

  Result result;
  uint64_t total = 0, retakes = 0, fewest = UINT64_MAX, most = 0;
  std::vector<double> handoffs;
  for (const PerThread& t : per_thread) {
    total += t.acquisitions;
    retakes += t.retakes;
    fewest = std::min(fewest, t.acquisitions);
    most = std::max(most, t.acquisitions);
    for (uint32_t h : t.handoffs) handoffs.push_back(h * g_ns_per_tick);
  }
  const double mean = static_cast<double>(total) / threads;
  result.ops_per_second = total / seconds;
  result.retake_share = total ? static_cast<double>(retakes) / total : 0;
  result.min_share = mean ? fewest / mean : 0;
  result.max_share = mean ? most / mean : 0;
  result.handoff_ns = Median(handoffs);
  // The joins and the main thread's sleep are a few switches of their own.
  result.switches_per_1000 = total ? 1000.0 * switches / total : 0;
  return result;
}

Result MedianOf(const std::vector<Result>& results) {
  auto pick = [&](double Result::*field) {
    std::vector<double> values;
    for (const Result& r : results) values.push_back(r.*field);
    return Median(values);
  };
  Result m;
  m.ops_per_second = pick(&Result::ops_per_second);
  m.retake_share = pick(&Result::retake_share);
  m.handoff_ns = pick(&Result::handoff_ns);
  m.switches_per_1000 = pick(&Result::switches_per_1000);
  // The worst repetition for fairness.
  m.min_share = 1e9;
  for (const Result& r : results) {
    m.min_share = std::min(m.min_share, r.min_share);
    m.max_share = std::max(m.max_share, r.max_share);
  }
  return m;
}

void Print(const char* name, int threads, const Result& r) {
  printf(
      "  %-6s %d thr %8.2fM acq/s  retake %4.0f%%  per-thread min %.2f max "
      "%.2f  hand-off %6.0f ns  sleeps/1k %7.2f\n",
      name, threads, r.ops_per_second / 1e6, 100 * r.retake_share, r.min_share,
      r.max_share, r.handoff_ns, r.switches_per_1000);
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> values;
  std::string s(text);
  size_t pos = 0;
  while (pos <= s.size()) {
    const size_t comma = s.find(',', pos);
    values.push_back(atoi(s.substr(pos, comma - pos).c_str()));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> thread_counts = {1, 2, 4, 8};
  int hold = 4, outside = 50, ms = 300, reps = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!strncmp(arg, "--threads=", 10)) {
      thread_counts = ParseList(arg + 10);
    } else if (!strncmp(arg, "--hold=", 7)) {
      hold = atoi(arg + 7);
    } else if (!strncmp(arg, "--outside=", 10)) {
      outside = atoi(arg + 10);
    } else if (!strncmp(arg, "--ms=", 5)) {
      ms = atoi(arg + 5);
    } else if (!strncmp(arg, "--reps=", 7)) {
      reps = atoi(arg + 7);
    } else if (!strncmp(arg, "--only=", 7)) {
      only = arg + 7;
    } else {
      fprintf(stderr,
              "usage: lock_bench [--threads=1,2,4,8] [--hold=N] "
              "[--outside=N] [--ms=N] [--reps=N] [--only=ours|mutex]\n");
      return 2;
    }
  }
  if (hold < 0 || hold > 16 || outside < 0 || ms <= 0 || reps <= 0) {
    fprintf(stderr, "lock_bench: --hold is 0-16, the others positive\n");
    return 2;
  }
  Calibrate();
  printf("lock: %d shared lines updated under the lock, %d units outside\n",
         hold, outside);
  for (int threads : thread_counts) {
    if (threads <= 0) continue;
    std::vector<Result> ours, mutex;
    for (int rep = 0; rep < reps; ++rep) {
      if (only != "mutex") {
        ours.push_back(RunOnce<OurLock>(threads, hold, outside, ms));
      }
      if (only != "ours") {
        mutex.push_back(RunOnce<std::mutex>(threads, hold, outside, ms));
      }
    }
    Result o, m;
    if (!ours.empty()) Print("ours", threads, o = MedianOf(ours));
    if (!mutex.empty()) Print("mutex", threads, m = MedianOf(mutex));
    if (!ours.empty() && !mutex.empty()) {
      printf("  %d threads: ours/mutex %.2f\n", threads,
             o.ops_per_second / m.ops_per_second);
    }
  }
  return 0;
}
