// Measures posting and running empty tasks on a Thread against a bare
// mutex-and-condition-variable queue in the same run: throughput from one
// and from four posting threads, and a cross-thread ping-pong. Prints tasks
// per second for both and the ratio (bare / ours; 1.0 is parity).
//
//   tasks_bench [tasks] [ours|bare|cpu] [1|4|ping]
//
// "cpu" measures the two halves apart in thread CPU time, which a busy
// machine disturbs far less than wall-clock time: the target is held while
// one thread posts all tasks (posting cost per task), then released and
// left to run them (running cost per task).
//
// With a second argument only that side runs (its ratio column is then
// meaningless): for counting the CPU time and instructions of one side with
// an outside profiler on a machine too busy for wall-clock figures. A third
// argument runs one workload only: one sender, four senders or the
// ping-pong.
//
// "phases" runs our side only and also prints how long the senders took to
// post (the rest is the target catching up), to tell which side holds the
// throughput.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "tools/bench/bench_util.h"

namespace {

constexpr int kRepetitions = 5;

double NowSeconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using bench::Median;

// The baseline: one consumer thread draining a locked deque.
class BareQueue {
 public:
  BareQueue() : thread_([this] { Loop(); }) {}
  ~BareQueue() {
    Post(nullptr);
    thread_.join();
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
  std::thread thread_;
};

void Nothing() {}

// Seconds for |senders| threads to post |count| tasks in all, and for the
// target to run them; |posted| gets the seconds until the senders were done.
double ThroughputOurs(base::Thread& target, int count, int senders,
                      double* posted = nullptr) {
  base::WaitableEvent done;
  const double start = NowSeconds();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&target, count, senders] {
      for (int i = 0; i < count / senders; ++i) {
        target.task_runner()->PostTask(FROM_HERE, base::BindOnce(&Nothing));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (posted) *posted = NowSeconds() - start;
  target.task_runner()->PostTask(
      FROM_HERE,
      base::BindOnce([](base::WaitableEvent* done) { done->Signal(); }, &done));
  done.Wait();
  return NowSeconds() - start;
}

double ThroughputBare(BareQueue& target, int count, int senders) {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  const double start = NowSeconds();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&target, count, senders] {
      for (int i = 0; i < count / senders; ++i) target.Post(&Nothing);
    });
  }
  for (std::thread& thread : threads) thread.join();
  target.Post([&] {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return finished; });
  return NowSeconds() - start;
}

struct PingPong {
  base::Thread* a;
  base::Thread* b;
  int remaining;
  base::WaitableEvent* done;
};

void Bounce(PingPong* game, bool on_a) {
  if (--game->remaining == 0) {
    game->done->Signal();
    return;
  }
  base::Thread* next = on_a ? game->b : game->a;
  next->task_runner()->PostTask(FROM_HERE,
                                base::BindOnce(&Bounce, game, !on_a));
}

double PingPongOurs(base::Thread& a, base::Thread& b, int count) {
  base::WaitableEvent done;
  PingPong game{&a, &b, count, &done};
  const double start = NowSeconds();
  a.task_runner()->PostTask(FROM_HERE, base::BindOnce(&Bounce, &game, true));
  done.Wait();
  return NowSeconds() - start;
}

double PingPongBare(BareQueue& a, BareQueue& b, int count) {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  int remaining = count;
  std::function<void(bool)> bounce = [&](bool on_a) {
    if (--remaining == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      cv.notify_one();
      return;
    }
    (on_a ? b : a).Post([&bounce, on_a] { bounce(!on_a); });
  };
  const double start = NowSeconds();
  a.Post([&bounce] { bounce(true); });
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return finished; });
  return NowSeconds() - start;
}

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// CPU nanoseconds per task of posting |count| tasks while the target is
// held, and of running them once it is let go.
template <typename Post>
void CpuSplit(int count, Post post, double* post_ns, double* run_ns) {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  bool finished = false;
  double run_start = 0;
  double run_end = 0;
  post([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return released; });
    run_start = ThreadCpuSeconds();
  });
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < count; ++i) post(nullptr);
  *post_ns = (ThreadCpuSeconds() - start) * 1e9 / count;
  post([&] {
    run_end = ThreadCpuSeconds();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  released = true;
  cv.notify_all();
  cv.wait(lock, [&] { return finished; });
  *run_ns = (run_end - run_start) * 1e9 / count;
}

void RunCpuSplit(base::Thread& target, BareQueue& bare_target, int count) {
  std::vector<double> ours_post, ours_run, bare_post, bare_run;
  // Short bursts repeat more often, for a steady median.
  const int repetitions = std::max(kRepetitions, 400000 / count);
  for (int r = 0; r < repetitions; ++r) {
    double post_ns, run_ns;
    CpuSplit(
        count,
        [&](std::function<void()> task) {
          if (!task) {
            target.task_runner()->PostTask(FROM_HERE, base::BindOnce(&Nothing));
            return;
          }
          target.task_runner()->PostTask(
              FROM_HERE, base::BindOnce([](std::function<void()> t) { t(); },
                                        std::move(task)));
        },
        &post_ns, &run_ns);
    ours_post.push_back(post_ns);
    ours_run.push_back(run_ns);
    CpuSplit(
        count,
        [&](std::function<void()> task) {
          bare_target.Post(task ? std::move(task) : &Nothing);
        },
        &post_ns, &run_ns);
    bare_post.push_back(post_ns);
    bare_run.push_back(run_ns);
  }
  printf(
      "cpu per task, post   ours %8.1f ns   bare %8.1f ns   ours/bare %.2f\n",
      Median(ours_post), Median(bare_post),
      Median(ours_post) / Median(bare_post));
  printf(
      "cpu per task, run    ours %8.1f ns   bare %8.1f ns   ours/bare %.2f\n",
      Median(ours_run), Median(bare_run), Median(ours_run) / Median(bare_run));
}

void Report(const char* name, int count, std::vector<double> ours,
            std::vector<double> bare) {
  const double ours_rate = count / Median(ours);
  const double bare_rate = count / Median(bare);
  printf("%-28s ours %12.0f tasks/s   bare %12.0f tasks/s   bare/ours %.2f\n",
         name, ours_rate, bare_rate, bare_rate / ours_rate);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? atoi(argv[1]) : 200000;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool run_ours = only != "bare";
  const bool phases = only == "phases";
  const bool run_bare = only != "ours" && !phases;
  const std::string workload = argc > 3 ? argv[3] : "";
  base::Thread target("bench-target");
  base::Thread other("bench-other");
  if (!target.Start() || !other.Start()) {
    fprintf(stderr, "tasks_bench: threads could not start\n");
    return 1;
  }
  BareQueue bare_target;
  BareQueue bare_other;
  if (only == "cpu") {
    RunCpuSplit(target, bare_target, count);
    target.Stop();
    other.Stop();
    return 0;
  }
  for (int senders : {1, 4}) {
    if (!workload.empty() && workload != std::to_string(senders)) continue;
    if (phases) {
      std::vector<double> total;
      std::vector<double> posted;
      for (int r = 0; r < kRepetitions; ++r) {
        double posted_seconds = 0;
        total.push_back(
            ThroughputOurs(target, count, senders, &posted_seconds));
        posted.push_back(posted_seconds);
      }
      printf("%d sender(s): ours %12.0f tasks/s, posted at %12.0f tasks/s "
             "(%.0f%% of the time)\n",
             senders, count / Median(total), count / Median(posted),
             100 * Median(posted) / Median(total));
      continue;
    }
    std::vector<double> ours;
    std::vector<double> bare;
    for (int r = 0; r < kRepetitions; ++r) {
      // Alternate which goes first.
      if (r % 2 == 0) {
        if (run_ours) ours.push_back(ThroughputOurs(target, count, senders));
        if (run_bare)
          bare.push_back(ThroughputBare(bare_target, count, senders));
      } else {
        if (run_bare)
          bare.push_back(ThroughputBare(bare_target, count, senders));
        if (run_ours) ours.push_back(ThroughputOurs(target, count, senders));
      }
    }
    Report(senders == 1 ? "post-and-run, 1 sender" : "post-and-run, 4 senders",
           count, ours, bare);
  }
  if (workload.empty() || workload == "ping") {
    const int rounds = count / 10;
    std::vector<double> ours;
    std::vector<double> bare;
    for (int r = 0; r < kRepetitions; ++r) {
      if (run_ours) ours.push_back(PingPongOurs(target, other, rounds));
      if (run_bare)
        bare.push_back(PingPongBare(bare_target, bare_other, rounds));
    }
    Report("ping-pong", rounds, ours, bare);
  }
  target.Stop();
  other.Stop();
  return 0;
}
