/*
 * Checks the job source's admission counts directly, without a pool: the 32-worker cap, refusal
 * when nothing is wanted or after a cancel, and one join signal per setting of the flag. The last
 * test runs a job on a real pool that allows four tasks. It checks that the job's width follows
 * its concurrency callback, that each of the 200 units of work is done once, and that no source is
 * left incomplete.
 */
#include <atomic>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/job_task_source.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

scoped_refptr<ParallelJobSource> MakeJob(size_t wanted) {
  return MakeRefCounted<ParallelJobSource>(
      FROM_HERE, PoolTaskTraits(), BindRepeating([] {}),
      BindRepeating([](size_t wanted, size_t) { return wanted; }, wanted));
}

TEST(ThreadPoolJobTest, ConcurrencyIsCappedAt32) {
  auto job = MakeJob(100);
  for (size_t i = 0; i < 31; ++i)
    EXPECT_EQ(SourceRunStatus::kAllowedMore, job->BeginRun());
  // 31 workers against 32 allowed leave room for one more.
  EXPECT_EQ(1u, job->RemainingConcurrency());
  EXPECT_EQ(SourceRunStatus::kAllowedFull, job->BeginRun());
  EXPECT_EQ(SourceRunStatus::kRefused, job->BeginRun());
  EXPECT_EQ(32u, job->WorkerCount());
  EXPECT_EQ(32, job->SortKeyForQueue().worker_count);
  // Still wanted: every finishing worker sends it back to the queue.
  EXPECT_TRUE(job->EndRun(nullptr));
}

TEST(ThreadPoolJobTest, NothingWantedOrCanceledRefuses) {
  auto idle = MakeJob(0);
  EXPECT_EQ(SourceRunStatus::kRefused, idle->BeginRun());
  EXPECT_EQ(0u, idle->RemainingConcurrency());

  auto job = MakeJob(4);
  EXPECT_EQ(SourceRunStatus::kAllowedMore, job->BeginRun());
  // Clear cancels the job and hands back no task.
  EXPECT_FALSE(job->Clear(nullptr).has_value());
  EXPECT_EQ(SourceRunStatus::kRefused, job->BeginRun());
  EXPECT_EQ(0u, job->RemainingConcurrency());
  // The job is canceled, so the finishing worker does not send it back, but the worker still
  // leaves the count.
  EXPECT_FALSE(job->EndRun(nullptr));
  EXPECT_EQ(0u, job->WorkerCount());
}

TEST(ThreadPoolJobTest, FinishingWorkerSignalsAJoinOnce) {
  auto job = MakeJob(4);
  job->BeginRun();
  job->BeginRun();
  job->SetJoinFlagForTesting();
  job->EndRun(nullptr);
  // The first EndRun consumed the flag, so the second one signals nothing.
  job->EndRun(nullptr);
  EXPECT_EQ(1, job->JoinSignalsForTesting());
}

// On a real pool: a job runs on as many workers as it asks for and the pool
// allows, and is done when it stops asking.
TEST(ThreadPoolJobTest, UsesTheAllowedWorkersAndStopsWhenDone) {
  TestThreadPool::Options options;
  options.max_tasks = 4;
  TestThreadPool pool(options);
  pool.Start(false);

  struct State {
    std::atomic<int> remaining{200};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> done{0};
    std::atomic<bool> gate{false};
  } state;
  PoolTaskTraits traits;
  traits.may_block = true;
  auto job = pool.PostJob(
      traits,
      BindRepeating(
          [](State* s) {
            const int now = ++s->running;
            // Raises max_running to this worker's count unless another worker has already stored a
            // higher one.
            int seen = s->max_running.load();
            while (now > seen &&
                   !s->max_running.compare_exchange_weak(seen, now)) {
            }
            // The first workers wait for each other, so that the job is
            // seen at its full width.
            for (int i = 0; i < 5000 && !s->gate.load(); ++i) {
              if (s->running.load() >= 3) s->gate.store(true);
              PlatformThread::Sleep(Milliseconds(1));
            }
            // Only decrements that find work left count as done, so runs past zero add nothing and
            // done ends at exactly 200.
            if (s->remaining.fetch_sub(1) > 0) ++s->done;
            --s->running;
          },
          &state),
      BindRepeating(
          [](State* s, size_t) -> size_t {
            const int left = s->remaining.load();
            // The callback never asks for more than 3, so max_running stays at 3 even though the
            // pool allows 4.
            return left <= 0 ? 0 : std::min(left, 3);
          },
          &state));
  pool.FlushForTesting();
  // Returns once the last worker has left, so the counters are read after every run.
  job->WaitForNoWorkers();
  EXPECT_EQ(200, state.done.load());
  EXPECT_EQ(3, state.max_running.load());
  EXPECT_EQ(0u, job->RemainingConcurrency());
  EXPECT_EQ(0, pool.tracker().NumIncompleteSourcesForTesting());
}

}  // namespace
}  // namespace base
