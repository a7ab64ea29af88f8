#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "gtest/gtest.h"

namespace base {
namespace {

PoolTaskTraits BlockingTraits() {
  PoolTaskTraits traits;
  traits.may_block = true;
  traits.with_base_sync_primitives = true;
  return traits;
}

// Polls |condition| for up to 10 s.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 10000; ++i) {
    if (condition()) return true;
    PlatformThread::Sleep(Milliseconds(1));
  }
  return condition();
}

// Many sequences posted to from several threads at once: each runs its
// tasks in posting order and never two at a time.
TEST(ThreadPoolGroupTest, SequencesRunInOrderOneAtATime) {
  TestThreadPool::Options options;
  options.max_tasks = 4;
  TestThreadPool pool(options);
  pool.Start(false);

  constexpr int kSequences = 6;
  constexpr int kPosters = 3;
  constexpr int kTasksPerPoster = 200;
  struct SequenceState {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    // Written only by the sequence's own tasks.
    int last_seen[kPosters] = {-1, -1, -1};
    bool out_of_order = false;
    int ran = 0;
  };
  std::vector<scoped_refptr<SequencedTaskRunner>> runners;
  std::vector<std::unique_ptr<SequenceState>> states;
  for (int i = 0; i < kSequences; ++i) {
    runners.push_back(pool.CreateSequencedTaskRunner(PoolTaskTraits()));
    states.push_back(std::make_unique<SequenceState>());
  }

  auto post_all = [&](int poster) {
    for (int n = 0; n < kTasksPerPoster; ++n) {
      for (int s = 0; s < kSequences; ++s) {
        runners[s]->PostTask(
            FROM_HERE, BindOnce(
                           [](SequenceState* state, SequencedTaskRunner* runner,
                              int poster, int n) {
                             if (++state->running != 1)
                               state->overlapped = true;
                             if (!runner->RunsTasksInCurrentSequence())
                               state->out_of_order = true;
                             if (state->last_seen[poster] != n - 1)
                               state->out_of_order = true;
                             state->last_seen[poster] = n;
                             ++state->ran;
                             --state->running;
                           },
                           states[s].get(), runners[s].get(), poster, n));
      }
    }
  };
  // The posting threads are pool tasks themselves.
  auto posters = pool.CreateTaskRunner(PoolTaskTraits());
  WaitableEvent posted_all;
  std::atomic<int> posted{0};
  for (int p = 0; p < kPosters; ++p) {
    posters->PostTask(FROM_HERE,
                      BindOnce(
                          [](decltype(post_all)* post, int p,
                             std::atomic<int>* posted, WaitableEvent* all) {
                            (*post)(p);
                            if (++*posted == kPosters) all->Signal();
                          },
                          &post_all, p, &posted, &posted_all));
  }
  posted_all.Wait();
  pool.FlushForTesting();
  for (int s = 0; s < kSequences; ++s) {
    EXPECT_EQ(kPosters * kTasksPerPoster, states[s]->ran);
    EXPECT_FALSE(states[s]->overlapped);
    EXPECT_FALSE(states[s]->out_of_order);
  }
}

// A task that blocks in a will-block scope lets another worker in, even with
// a limit of one task; the limit comes back when the scope ends.
TEST(ThreadPoolGroupTest, WillBlockScopeAddsAWorker) {
  TestThreadPool::Options options;
  options.max_tasks = 1;
  TestThreadPool pool(options);
  pool.Start(false);
  ThreadGroup& group = pool.foreground_group();
  auto runner = pool.CreateTaskRunner(BlockingTraits());

  WaitableEvent in_scope;
  WaitableEvent release;
  WaitableEvent blocked_done;
  size_t limit_inside = 0;
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](WaitableEvent* in_scope, WaitableEvent* release,
                          WaitableEvent* done) {
                         {
                           ScopedBlockingCall scope(FROM_HERE,
                                                    BlockingType::kWillBlock);
                           in_scope->Signal();
                           release->Wait();
                         }
                         done->Signal();
                       },
                       &in_scope, &release, &blocked_done));
  in_scope.Wait();
  limit_inside = group.MaxTasksForTesting();
  // Runs only if the blocked task freed its slot.
  runner->PostTask(FROM_HERE,
                   BindOnce([](WaitableEvent* e) { e->Signal(); }, &release));
  blocked_done.Wait();
  EXPECT_EQ(2u, limit_inside);
  EXPECT_TRUE(Eventually([&] { return group.MaxTasksForTesting() == 1; }));
  EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
}

// Waits for |flag| inside whatever blocking scope is open, without opening
// a will-block scope of its own (an event wait would).
void SpinUntil(const std::atomic<bool>* flag) {
  while (!flag->load()) PlatformThread::Sleep(Milliseconds(1));
}

// A may-block scope only counts as unresolved until the periodic check sees
// it blocked for long enough; upgrading it moves it to the raised limit at
// once, and only once.
TEST(ThreadPoolGroupTest, MayBlockScopeIsResolvedByTheCheckOrAnUpgrade) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade);
    TestThreadPool::Options options;
    options.max_tasks = 1;
    options.may_block_threshold = Milliseconds(20);
    TestThreadPool pool(options);
    pool.Start(false);
    ThreadGroup& group = pool.foreground_group();
    auto runner = pool.CreateTaskRunner(BlockingTraits());

    WaitableEvent in_scope;
    WaitableEvent done;
    std::atomic<bool> release{false};
    runner->PostTask(
        FROM_HERE,
        BindOnce(
            [](bool upgrade, WaitableEvent* in_scope,
               std::atomic<bool>* release, WaitableEvent* done) {
              {
                ScopedBlockingCall scope(FROM_HERE, BlockingType::kMayBlock);
                if (upgrade) {
                  ScopedBlockingCall inner(FROM_HERE, BlockingType::kWillBlock);
                  ScopedBlockingCall again(FROM_HERE, BlockingType::kWillBlock);
                  in_scope->Signal();
                  SpinUntil(release);
                } else {
                  in_scope->Signal();
                  SpinUntil(release);
                }
              }
              done->Signal();
            },
            upgrade, &in_scope, &release, &done));
    in_scope.Wait();
    if (upgrade) {
      EXPECT_EQ(2u, group.MaxTasksForTesting());
      EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
    }
    // Either way another task gets to run.
    runner->PostTask(
        FROM_HERE,
        BindOnce([](std::atomic<bool>* r) { r->store(true); }, &release));
    done.Wait();
    EXPECT_TRUE(Eventually([&] { return group.MaxTasksForTesting() == 1; }));
    EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
  }
}

// An abandonable task blocked in a may-block scope when shutdown starts: the
// shutdown limit replaces the scope's accounting, a later upgrade changes
// nothing, and when the task ends the counts are back where they started.
TEST(ThreadPoolGroupTest, ShutdownSettlesABlockedAbandonableTask) {
  TestThreadPool::Options options;
  options.max_tasks = 2;
  TestThreadPool pool(options);
  pool.Start(false);
  ThreadGroup& group = pool.foreground_group();
  PoolTaskTraits traits = BlockingTraits();
  traits.shutdown_mode = ShutdownMode::kAbandonable;
  auto runner = pool.CreateTaskRunner(traits);

  WaitableEvent in_scope;
  WaitableEvent upgraded;
  WaitableEvent done;
  std::atomic<bool> upgrade{false};
  std::atomic<bool> finish{false};
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](WaitableEvent* in_scope, std::atomic<bool>* upgrade,
             WaitableEvent* upgraded, std::atomic<bool>* finish,
             WaitableEvent* done) {
            {
              ScopedBlockingCall scope(FROM_HERE, BlockingType::kMayBlock);
              in_scope->Signal();
              SpinUntil(upgrade);
              {
                ScopedBlockingCall inner(FROM_HERE, BlockingType::kWillBlock);
                upgraded->Signal();
                SpinUntil(finish);
              }
            }
            done->Signal();
          },
          &in_scope, &upgrade, &upgraded, &finish, &done));
  in_scope.Wait();
  EXPECT_EQ(1, group.UnresolvedMayBlockForTesting());

  pool.Shutdown();  // the abandonable task does not hold it up
  EXPECT_EQ(3u, group.MaxTasksForTesting());
  EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
  upgrade.store(true);
  upgraded.Wait();
  EXPECT_EQ(3u, group.MaxTasksForTesting());
  EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
  finish.store(true);
  done.Wait();
  EXPECT_TRUE(Eventually([&] { return group.MaxTasksForTesting() == 2; }));
  EXPECT_EQ(0, group.UnresolvedMayBlockForTesting());
}

// Workers beyond the permanent ones that stay idle past the reclaim time
// exit; the oldest idle worker is never timed.
TEST(ThreadPoolGroupTest, IdleWorkersAreReclaimed) {
  TestThreadPool::Options options;
  options.max_tasks = 4;
  options.permanent_workers = 0;
  options.reclaim_time = Milliseconds(50);
  TestThreadPool pool(options);
  pool.Start(false);
  ThreadGroup& group = pool.foreground_group();
  auto runner = pool.CreateTaskRunner(BlockingTraits());

  // Four tasks that wait for each other need four workers.
  std::atomic<int> arrived{0};
  for (int i = 0; i < 4; ++i) {
    runner->PostTask(FROM_HERE, BindOnce(
                                    [](std::atomic<int>* arrived) {
                                      ++*arrived;
                                      while (arrived->load() < 4)
                                        PlatformThread::Sleep(Milliseconds(1));
                                    },
                                    &arrived));
  }
  pool.FlushForTesting();
  EXPECT_GE(group.NumberOfWorkersForTesting(), 4u);
  EXPECT_TRUE(
      Eventually([&] { return group.NumberOfWorkersForTesting() == 1; }));
  // The survivor still serves.
  WaitableEvent ran;
  runner->PostTask(FROM_HERE,
                   BindOnce([](WaitableEvent* e) { e->Signal(); }, &ran));
  ran.Wait();
}

TEST(ThreadPoolGroupTest, ShutdownRunsBlockingWorkAndDropsTheRest) {
  TestThreadPool::Options options;
  options.max_tasks = 1;
  TestThreadPool pool(options);
  pool.Start(false);

  // Holds the only worker, without blocking, until shutdown started.
  WaitableEvent started;
  PoolTaskTraits holder_traits;
  holder_traits.shutdown_mode = ShutdownMode::kBlocking;
  pool.CreateTaskRunner(holder_traits)
      ->PostTask(FROM_HERE, BindOnce(
                                [](WaitableEvent* started, TaskTracker* t) {
                                  started->Signal();
                                  while (!t->ShutdownStarted())
                                    PlatformThread::YieldCurrentThread();
                                },
                                &started, &pool.tracker()));
  started.Wait();

  struct {
    ShutdownMode mode;
    bool runs;
  } const kCases[] = {
      {ShutdownMode::kAbandonable, false},
      {ShutdownMode::kSkippable, false},
      {ShutdownMode::kBlocking, true},
  };
  std::atomic<int> ran[3] = {0, 0, 0};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    PoolTaskTraits traits;
    traits.shutdown_mode = kCases[i].mode;
    EXPECT_TRUE(pool.CreateSequencedTaskRunner(traits)->PostTask(
        FROM_HERE, BindOnce([](std::atomic<int>* n) { ++*n; }, &ran[i])));
  }
  pool.Shutdown();
  for (size_t i = 0; i < std::size(kCases); ++i)
    EXPECT_EQ(kCases[i].runs ? 1 : 0, ran[i].load()) << i;
}

}  // namespace
}  // namespace base
