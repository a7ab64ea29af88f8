// The allocator's core against the C library's malloc and, where installed,
// jemalloc and mimalloc, on three workloads: a single-thread churn of small
// objects, mixed sizes with reallocations, and producers whose blocks are
// freed by consumer threads. Each (allocator, workload) pair runs in a child
// process of its own, so that its peak resident memory is its own; the
// other allocators come in through LD_PRELOAD and are reached as malloc.
//
// "core" is the heap as the program runs it: the entry points that the
// program's malloc, free and realloc call, through the dispatch chain to
// the main root, whose options (like those of the program's other two
// roots) leave the thread cache off, so that every allocation and free
// takes the root's lock. The verdicts are about this one. "core-cached" is
// a root built with a thread cache in front, which no root of the program
// uses; it is shown for comparison.
//
// With --repeat=<n> every pair runs n times, the contenders interleaved
// round by round so that a machine whose load changes weighs on all of them
// alike, and the medians are compared. --workload=<n> runs only the n-th
// workload (0 churn, 1 mixed, 2 producer/consumer).
//
//   alloc_bench [--scale=<factor>] [--repeat=<n>] [--workload=<n>]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include "corvane/dispatch.h"
#include "corvane/root.h"

namespace {

struct Allocator {
  void* (*alloc)(size_t);
  void (*free)(void*);
  void* (*realloc)(void*, size_t);
};

corvane::CorvaneRoot* g_root = nullptr;

Allocator SystemAllocator() { return {&malloc, &free, &realloc}; }

// The program's heap: its malloc's path to the main root, whose buckets
// are reached under its lock.
Allocator CoreAllocator() {
  return {&corvane::shim::Malloc, &corvane::shim::Free,
          &corvane::shim::Realloc};
}

// A root with each thread's cache of small slots in front of its buckets.
Allocator CachedCoreAllocator() {
  corvane::CorvaneOptions options;
  options.thread_cache = 1;
  options.thread_cache_index = 0;
  g_root = new corvane::CorvaneRoot(options);
  return {
      [](size_t size) { return g_root->Alloc(size); },
      [](void* block) { corvane::FreeWithRootLookup(block); },
      [](void* block, size_t size) { return g_root->Realloc(block, size); }};
}

// A small fast generator, the same stream for every allocator.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state);
  }
};

void Touch(void* block, size_t size) {
  if (size) static_cast<volatile char*>(block)[0] = 1;
  if (size > 1) static_cast<volatile char*>(block)[size - 1] = 1;
}

// Returns the operations done (an allocation, a free or a reallocation
// each).
uint64_t SmallChurn(const Allocator& a, double scale) {
  constexpr size_t kLive = 4096;
  std::vector<void*> live(kLive, nullptr);
  Random random{42};
  const uint64_t rounds = static_cast<uint64_t>(20000000 * scale);
  uint64_t ops = 0;
  for (uint64_t i = 0; i < rounds; ++i) {
    const size_t slot = random.Next() % kLive;
    if (live[slot]) {
      a.free(live[slot]);
      ++ops;
    }
    const size_t size = 8 + random.Next() % 248;
    live[slot] = a.alloc(size);
    Touch(live[slot], size);
    ++ops;
  }
  for (void* block : live) {
    if (block) a.free(block), ++ops;
  }
  return ops;
}

uint64_t MixedWithRealloc(const Allocator& a, double scale) {
  constexpr size_t kLive = 2048;
  std::vector<void*> live(kLive, nullptr);
  std::vector<size_t> sizes(kLive, 0);
  Random random{7};
  const uint64_t rounds = static_cast<uint64_t>(4000000 * scale);
  uint64_t ops = 0;
  auto pick_size = [&random] {
    const uint32_t r = random.Next() % 1000;
    if (r < 700) return size_t{16} + random.Next() % 512;
    if (r < 950) return size_t{512} + random.Next() % 16384;
    if (r < 998) return size_t{16384} + random.Next() % 262144;
    return size_t{1} << 20 | random.Next() % (size_t{2} << 20);
  };
  for (uint64_t i = 0; i < rounds; ++i) {
    const size_t slot = random.Next() % kLive;
    const uint32_t action = random.Next() % 4;
    if (live[slot] && action == 0) {
      const size_t size = pick_size();
      live[slot] = a.realloc(live[slot], size);
      sizes[slot] = size;
      Touch(live[slot], size);
    } else {
      if (live[slot]) {
        a.free(live[slot]);
        ++ops;
      }
      sizes[slot] = pick_size();
      live[slot] = a.alloc(sizes[slot]);
      Touch(live[slot], sizes[slot]);
    }
    ++ops;
  }
  for (void* block : live) {
    if (block) a.free(block), ++ops;
  }
  return ops;
}

// Producers allocate, consumers free: every block is freed on another
// thread than the one that allocated it.
uint64_t ProducerConsumer(const Allocator& a, double scale) {
  constexpr int kPairs = 4;
  constexpr size_t kRing = 1024;
  struct alignas(64) Ring {
    std::atomic<void*> slots[kRing] = {};
    alignas(64) size_t head = 0;
    alignas(64) size_t tail = 0;
  };
  std::vector<Ring> rings(kPairs);
  const uint64_t per_producer = static_cast<uint64_t>(2500000 * scale);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&a, &rings, p, per_producer] {
      Ring& ring = rings[p];
      Random random{static_cast<uint64_t>(p + 1)};
      for (uint64_t i = 0; i < per_producer; ++i) {
        const size_t size = 16 + random.Next() % 496;
        void* block = a.alloc(size);
        Touch(block, size);
        std::atomic<void*>& slot = ring.slots[ring.head++ % kRing];
        while (slot.load(std::memory_order_acquire)) std::this_thread::yield();
        slot.store(block, std::memory_order_release);
      }
    });
    threads.emplace_back([&a, &rings, p, per_producer] {
      Ring& ring = rings[p];
      for (uint64_t i = 0; i < per_producer; ++i) {
        std::atomic<void*>& slot = ring.slots[ring.tail++ % kRing];
        void* block;
        while (!(block = slot.load(std::memory_order_acquire))) {
          std::this_thread::yield();
        }
        slot.store(nullptr, std::memory_order_relaxed);
        a.free(block);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return 2 * per_producer * kPairs;
}

struct Workload {
  const char* name;
  uint64_t (*run)(const Allocator&, double);
};
constexpr Workload kWorkloads[] = {
    {"small churn", &SmallChurn},
    {"mixed + realloc", &MixedWithRealloc},
    {"producer/consumer", &ProducerConsumer},
};

struct Contender {
  const char* name;
  const char* preload;  // Null: none.
};
constexpr Contender kContenders[] = {
    {"core", nullptr},
    {"core-cached", nullptr},
    {"glibc", nullptr},
    {"jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"},
    {"mimalloc", "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"},
};

// In the child: runs one workload and prints "<ops/s> <peak RSS KiB>".
int RunChild(const char* contender, int workload, double scale) {
  const Allocator a = strcmp(contender, "core") == 0 ? CoreAllocator()
                      : strcmp(contender, "core-cached") == 0
                          ? CachedCoreAllocator()
                          : SystemAllocator();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t ops = kWorkloads[workload].run(a, scale);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  printf("%.0f %ld\n", ops / seconds, usage.ru_maxrss);
  return 0;
}

struct Result {
  bool ok = false;
  double ops_per_second = 0;
  long peak_kib = 0;
};

Result RunInChild(const char* self, const Contender& c, int workload,
                  const std::string& scale) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    if (c.preload) setenv("LD_PRELOAD", c.preload, 1);
    const std::string w = std::to_string(workload);
    execl(self, self, "--child", c.name, w.c_str(), scale.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_fds[1]);
  char text[128] = {};
  size_t got = 0;
  ssize_t n;
  while (got < sizeof(text) - 1 &&
         (n = read(pipe_fds[0], text + got, sizeof(text) - 1 - got)) > 0) {
    got += static_cast<size_t>(n);
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Result result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      sscanf(text, "%lf %ld", &result.ops_per_second, &result.peak_kib) == 2) {
    result.ok = true;
  }
  return result;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle]
                           : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--child") == 0) {
    return RunChild(argv[2], atoi(argv[3]), atof(argv[4]));
  }
  std::string scale = "1";
  int repeat = 1;
  int only_workload = -1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--scale=", 8) == 0) scale = argv[i] + 8;
    if (strncmp(argv[i], "--repeat=", 9) == 0) {
      repeat = std::max(1, atoi(argv[i] + 9));
    }
    if (strncmp(argv[i], "--workload=", 11) == 0) {
      only_workload = atoi(argv[i] + 11);
    }
  }
  constexpr int kContenderCount = sizeof(kContenders) / sizeof(kContenders[0]);
  bool ahead_everywhere = true;
  bool close_everywhere = true;
  for (int w = 0; w < static_cast<int>(std::size(kWorkloads)); ++w) {
    if (only_workload >= 0 && w != only_workload) continue;
    printf("== %s\n", kWorkloads[w].name);
    Result results[kContenderCount];
    std::vector<double> rates[kContenderCount];
    std::vector<double> peaks[kContenderCount];
    for (int round = 0; round < repeat; ++round) {
      for (int c = 0; c < kContenderCount; ++c) {
        if (kContenders[c].preload &&
            access(kContenders[c].preload, R_OK) != 0) {
          continue;
        }
        const Result one = RunInChild(argv[0], kContenders[c], w, scale);
        if (!one.ok) continue;
        rates[c].push_back(one.ops_per_second);
        peaks[c].push_back(static_cast<double>(one.peak_kib));
      }
    }
    double best_other = 0;
    for (int c = 0; c < kContenderCount; ++c) {
      if (rates[c].empty()) continue;
      results[c].ok = true;
      results[c].ops_per_second = Median(rates[c]);
      results[c].peak_kib = static_cast<long>(Median(peaks[c]));
      if (c > 1) best_other = std::max(best_other, results[c].ops_per_second);
    }
    const double core = results[0].ops_per_second;
    for (int c = 0; c < kContenderCount; ++c) {
      if (!results[c].ok) {
        printf("  %-11s  (not available)\n", kContenders[c].name);
        continue;
      }
      printf("  %-11s %12.0f ops/s  core/this %5.2fx  peak RSS %7.1f MiB\n",
             kContenders[c].name, results[c].ops_per_second,
             core / results[c].ops_per_second, results[c].peak_kib / 1024.0);
    }
    if (results[2].ok && core < results[2].ops_per_second) {
      ahead_everywhere = false;
    }
    if (best_other > 0 && core * 1.3 < best_other) close_everywhere = false;
  }
  printf("core ahead of glibc on every workload: %s\n",
         ahead_everywhere ? "yes" : "no");
  printf("core within 1.3x of the fastest on every workload: %s\n",
         close_everywhere ? "yes" : "no");
  return 0;
}
