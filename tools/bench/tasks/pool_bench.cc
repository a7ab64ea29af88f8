// Measures the thread pool against a bare fixed-size pool of threads on one
// mutex-protected queue, in the same run: many empty tasks posted from
// several threads to parallel runners and to sequenced runners, and a
// parallel job over a large range against the same range split among the
// bare pool's threads. Prints tasks (or items) per second for both and the
// ratio (bare / ours; 1.0 is parity), then the process's processor time per
// task (or per million items) for both: on a machine that other work keeps
// busy, the wall-clock ratio follows the scheduler, the processor time less.
//
//   pool_bench [tasks [case]]
//
// With |case|, only the workloads whose name contains it run (for a
// profile of one workload).
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "tools/bench/bench_util.h"

namespace {

constexpr int kRepetitions = 5;
constexpr int kWorkers = 4;
constexpr int kSenders = 4;
constexpr int kSequences = 16;
constexpr int64_t kRange = 50'000'000;
constexpr int64_t kChunk = 10'000;

double NowSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Processor time of every thread of the process, in seconds.
double ProcessCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Wall and processor time of one repetition.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <typename Run>
Timing Measure(Run run) {
  const double cpu = ProcessCpuSeconds();
  Timing timing;
  timing.wall = run();
  timing.cpu = ProcessCpuSeconds() - cpu;
  return timing;
}

// The baseline: a fixed set of threads draining one locked deque.
class BarePool {
 public:
  BarePool() {
    for (int i = 0; i < kWorkers; ++i)
      threads_.emplace_back([this] { Loop(); });
  }
  ~BarePool() {
    for (size_t i = 0; i < threads_.size(); ++i) Post(nullptr);
    for (std::thread& thread : threads_) thread.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
};

// Counts finished tasks; the last one wakes the waiter.
struct Countdown {
  explicit Countdown(int n) : left(n) {}
  void Done() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      cv.notify_one();
    }
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return finished; });
  }
  std::atomic<int> left;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
};

void CountOne(Countdown* countdown) { countdown->Done(); }

template <typename PostFn>
double PostFromSenders(int count, Countdown& countdown, PostFn post) {
  const double start = NowSeconds();
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&post, count, s] {
      for (int i = 0; i < count / kSenders; ++i) post(s, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  countdown.Wait();
  return NowSeconds() - start;
}

double ParallelOurs(base::TestThreadPool& pool, int count) {
  auto runner = pool.CreateTaskRunner(base::PoolTaskTraits());
  Countdown countdown(count / kSenders * kSenders);
  return PostFromSenders(count, countdown, [&](int, int) {
    runner->PostTask(FROM_HERE, base::BindOnce(&CountOne, &countdown));
  });
}

double SequencedOurs(base::TestThreadPool& pool, int count) {
  std::vector<scoped_refptr<base::SequencedTaskRunner>> runners;
  for (int i = 0; i < kSequences; ++i)
    runners.push_back(pool.CreateSequencedTaskRunner(base::PoolTaskTraits()));
  Countdown countdown(count / kSenders * kSenders);
  return PostFromSenders(count, countdown, [&](int s, int i) {
    runners[(s + i) % kSequences]->PostTask(
        FROM_HERE, base::BindOnce(&CountOne, &countdown));
  });
}

double ParallelBare(BarePool& pool, int count) {
  Countdown countdown(count / kSenders * kSenders);
  return PostFromSenders(count, countdown, [&](int, int) {
    pool.Post([&countdown] { countdown.Done(); });
  });
}

// A range worked through in chunks by whoever runs the job.
struct RangeWork {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> sum{0};
  int64_t remaining() const {
    return std::max<int64_t>(0, kRange - next.load(std::memory_order_relaxed));
  }
  void RunChunks() {
    for (;;) {
      const int64_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= kRange) return;
      const int64_t end = std::min(kRange, begin + kChunk);
      int64_t local = 0;
      for (int64_t i = begin; i < end; ++i) local += i & 7;
      sum.fetch_add(local, std::memory_order_relaxed);
    }
  }
};

double JobOurs(base::TestThreadPool& pool) {
  RangeWork work;
  const double start = NowSeconds();
  auto job = pool.PostJob(
      base::PoolTaskTraits(),
      base::BindRepeating([](RangeWork* w) { w->RunChunks(); }, &work),
      base::BindRepeating(
          [](RangeWork* w, size_t) -> size_t {
            return w->remaining() == 0 ? 0 : kWorkers;
          },
          &work));
  pool.FlushForTesting();
  job->WaitForNoWorkers();
  return NowSeconds() - start;
}

double JobBare(BarePool& pool) {
  RangeWork work;
  Countdown countdown(kWorkers);
  const double start = NowSeconds();
  for (int i = 0; i < kWorkers; ++i) {
    pool.Post([&] {
      work.RunChunks();
      countdown.Done();
    });
  }
  countdown.Wait();
  return NowSeconds() - start;
}

// |per| is how many of |unit| one processor-time figure covers.
void Report(const char* name, double amount, const char* unit, double per,
            const std::vector<Timing>& ours, const std::vector<Timing>& bare) {
  std::vector<double> ours_wall, ours_cpu, bare_wall, bare_cpu;
  for (const Timing& t : ours) {
    ours_wall.push_back(t.wall);
    ours_cpu.push_back(t.cpu);
  }
  for (const Timing& t : bare) {
    bare_wall.push_back(t.wall);
    bare_cpu.push_back(t.cpu);
  }
  const double ours_rate = amount / bench::Median(ours_wall);
  const double bare_rate = amount / bench::Median(bare_wall);
  printf("%-30s ours %13.0f %s/s   bare %13.0f %s/s   bare/ours %.2f\n", name,
         ours_rate, unit, bare_rate, unit, bare_rate / ours_rate);
  const double ours_cpu_us = bench::Median(ours_cpu) * 1e6 / amount * per;
  const double bare_cpu_us = bench::Median(bare_cpu) * 1e6 / amount * per;
  printf("%-30s cpu us per %g %s: ours %.2f bare %.2f   cpu ours/bare %.2f\n",
         "", per, unit, ours_cpu_us, bare_cpu_us, ours_cpu_us / bare_cpu_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 200000;
  const char* const only = argc > 2 ? argv[2] : "";
  auto selected = [only](const char* name) {
    return strstr(name, only) != nullptr;
  };
  base::TestThreadPool::Options options;
  options.max_tasks = kWorkers;
  options.permanent_workers = kWorkers;
  base::TestThreadPool pool(options);
  pool.Start(false);
  BarePool bare;

  struct Case {
    const char* name;
    double (*ours)(base::TestThreadPool&, int);
  } const kCases[] = {
      {"parallel runner, 4 senders", &ParallelOurs},
      {"16 sequenced runners, 4 senders", &SequencedOurs},
  };
  for (const Case& c : kCases) {
    if (!selected(c.name)) continue;
    std::vector<Timing> ours;
    std::vector<Timing> bare_times;
    auto run_ours = [&] { return c.ours(pool, count); };
    auto run_bare = [&] { return ParallelBare(bare, count); };
    for (int r = 0; r < kRepetitions; ++r) {
      // Alternate which goes first.
      if (r % 2 == 0) {
        ours.push_back(Measure(run_ours));
        bare_times.push_back(Measure(run_bare));
      } else {
        bare_times.push_back(Measure(run_bare));
        ours.push_back(Measure(run_ours));
      }
    }
    Report(c.name, count, "tasks", 1, ours, bare_times);
  }
  const char* const job_name = "parallel job over a range";
  std::vector<Timing> ours;
  std::vector<Timing> bare_times;
  for (int r = 0; r < kRepetitions && selected(job_name); ++r) {
    ours.push_back(Measure([&] { return JobOurs(pool); }));
    bare_times.push_back(Measure([&] { return JobBare(bare); }));
  }
  if (selected(job_name)) {
    Report(job_name, static_cast<double>(kRange), "items", 1e6, ours,
           bare_times);
  }
  pool.JoinForTesting();
  return 0;
}
