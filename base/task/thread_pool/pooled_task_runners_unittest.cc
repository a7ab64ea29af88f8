/*
 * Tests the pooled runners against a TestThreadPool. They check how many distinct sequence tokens
 * parallel and sequenced posts see, and that runners of a destroyed or replaced pool refuse tasks
 * and drop them. They also check that a dedicated single-thread runner keeps to one worker that
 * goes away with it, which group the pool returns for a priority and policy, and that the static
 * ThreadPool entry points post through the installed instance.
 */
#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/sequence_token.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/pooled_task_runners.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Default traits with with_base_sync_primitives set.
PoolTaskTraits SyncTraits() {
  PoolTaskTraits traits;
  traits.with_base_sync_primitives = true;
  return traits;
}

// Records the sequence each task ran in.
struct Tokens {
  Lock lock;
  std::vector<int32_t> values;
  // Called from inside tasks; the lock lets tasks on different workers append at the same time.
  void Add() {
    AutoLock hold(lock);
    values.push_back(SequenceToken::GetForCurrentThread().ToInternalValue());
  }
  // Counts distinct tokens; values {5, 5, 7} give 2.
  size_t Distinct() {
    AutoLock hold(lock);
    return std::set<int32_t>(values.begin(), values.end()).size();
  }
};

TEST(ThreadPoolRunnersTest, ParallelTasksEachHaveASequence) {
  TestThreadPool pool;
  pool.Start(false);
  Tokens parallel;
  Tokens sequenced;
  auto parallel_runner = pool.CreateTaskRunner(PoolTaskTraits());
  auto sequenced_runner = pool.CreateSequencedTaskRunner(PoolTaskTraits());
  for (int i = 0; i < 10; ++i) {
    parallel_runner->PostTask(FROM_HERE,
                              BindOnce([](Tokens* t) { t->Add(); }, &parallel));
    sequenced_runner->PostTask(
        FROM_HERE, BindOnce([](Tokens* t) { t->Add(); }, &sequenced));
  }
  pool.FlushForTesting();
  // Ten parallel posts give ten sequences and so ten tokens; the ten sequenced posts share one.
  EXPECT_EQ(10u, parallel.Distinct());
  EXPECT_EQ(1u, sequenced.Distinct());
  // The test thread runs no task of that sequence, so its token differs.
  EXPECT_FALSE(sequenced_runner->RunsTasksInCurrentSequence());
}

TEST(ThreadPoolRunnersTest, StaleRunnerRefusesAndDropsTheTask) {
  scoped_refptr<SequencedTaskRunner> stale;
  {
    TestThreadPool pool;
    pool.Start(false);
    // The pool dies at the end of this block, leaving a runner whose delegate is no longer
    // current.
    stale = pool.CreateSequencedTaskRunner(PoolTaskTraits());
  }
  // Counts its live copies; when the post is refused, the copy bound into the closure must be
  // destroyed, so the count falls back to 0.
  struct Counted {
    explicit Counted(int* live) : live(live) { ++*live; }
    Counted(const Counted& o) : live(o.live) { ++*live; }
    ~Counted() { --*live; }
    int* live;
  };
  int live = 0;
  // No delegate current: refused quietly.
  EXPECT_FALSE(stale->PostTask(
      FROM_HERE, BindOnce([](const Counted&) {}, Counted(&live))));
  // Zero shows the bound closure, and with it the task, was destroyed rather than kept.
  EXPECT_EQ(0, live);
  // On the heap: on the stack the new pool could take the old one's place,
  // and its delegate the stale runner's address.
  auto other = std::make_unique<TestThreadPool>();
  other->Start(false);
  // Another delegate current: refused, with an error line.
  EXPECT_FALSE(stale->PostTask(
      FROM_HERE, BindOnce([](const Counted&) {}, Counted(&live))));
  // Refused again, because MatchesCurrentDelegate compares addresses and the new delegate lives at
  // another one.
  EXPECT_EQ(0, live);
}

TEST(ThreadPoolSingleThreadTest, DedicatedRunnerKeepsToItsThread) {
  TestThreadPool pool;
  pool.Start(false);
  auto runner = pool.CreateSingleThreadTaskRunner(SyncTraits());
  struct Seen {
    Lock lock;
    std::set<PlatformThreadId> threads;
    std::atomic<int> in_sequence{0};
  } seen;
  WaitableEvent delayed_ran;
  for (int i = 0; i < 5; ++i) {
    runner->PostTask(FROM_HERE,
                     BindOnce(
                         [](Seen* s, SingleThreadTaskRunner* r) {
                           AutoLock hold(s->lock);
                           s->threads.insert(PlatformThread::CurrentId());
                           // Each of the five tasks must see the runner's own sequence as current.
                           if (r->RunsTasksInCurrentSequence())
                             ++s->in_sequence;
                         },
                         &seen, runner.get()));
  }
  // A delayed task reaches the worker through the delayed task manager.
  runner->PostDelayedTask(
      FROM_HERE, BindOnce([](WaitableEvent* e) { e->Signal(); }, &delayed_ran),
      Milliseconds(10).InMicroseconds());
  delayed_ran.Wait();
  pool.FlushForTesting();
  // All five tasks ran on one platform thread.
  EXPECT_EQ(1u, seen.threads.size());
  EXPECT_EQ(5, seen.in_sequence.load());
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  // The dedicated runner added exactly one worker to the manager.
  EXPECT_EQ(1u, pool.single_thread_manager().NumberOfWorkersForTesting());
  // A dedicated worker goes with its runner, once the service thread has
  // let go of the delayed task's bindings too.
  runner = nullptr;
  // Polls in 1 ms sleeps, at most 5000 times, and stops as soon as the worker count reaches zero.
  for (int i = 0;
       i < 5000 && pool.single_thread_manager().NumberOfWorkersForTesting();
       ++i) {
    PlatformThread::Sleep(Milliseconds(1));
  }
  EXPECT_EQ(0u, pool.single_thread_manager().NumberOfWorkersForTesting());
}

TEST(ThreadPoolSingleThreadTest, RunnerRefusesOnceTheManagerIsGone) {
  scoped_refptr<SingleThreadTaskRunner> runner;
  {
    TestThreadPool pool;
    pool.Start(false);
    // A shared-mode runner; the pool and its manager are destroyed when the block ends.
    runner = pool.CreateSingleThreadTaskRunner(PoolTaskTraits(),
                                               SingleThreadMode::kShared);
  }
  // Both calls must return false once the manager is gone.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
}

// A pool whose groups are stand-ins: only their identities are compared.
class GroupTablePool : public ThreadPoolInstance {
 public:
  // Each listed group is set to the address of its own byte in markers_, cast to a ThreadGroup
  // pointer; unlisted groups are not assigned here.
  explicit GroupTablePool(std::initializer_list<int> present) {
    for (int group : present)
      groups_[group] = reinterpret_cast<ThreadGroup*>(&markers_[group]);
  }
  // Yields the same address the constructor stored, so expected and actual compare as plain
  // pointers.
  ThreadGroup* Marker(int group) {
    return reinterpret_cast<ThreadGroup*>(&markers_[group]);
  }

 private:
  // One byte per group, so that each group has a distinct address; only those addresses matter.
  char markers_[kNumGroups] = {};
};

TEST(ThreadPoolEntryTest, GroupForType) {
  struct {
    std::initializer_list<int> present;
    int priority;
    uint8_t policy;
    int expected;
  } const kCases[] = {
      {{0, 3}, 4, 0, 3},          {{0}, 0, 0, 0},       {{0, 1, 2}, 0, 1, 0},
      {{0, 1, 2}, 0, 0, 2},       {{0, 1}, 0, 0, 1},    {{0, 1, 2}, 1, 0, 1},
      {{0, 1, 2, 3, 4}, 2, 0, 0}, {{0, 3, 4}, 3, 5, 3}, {{0, 4}, 3, 0, 0},
      {{0, 3, 4}, 7, 0, 4},
  };
  // A fresh pool for each case, so the groups present in one case cannot carry into the next.
  for (const auto& c : kCases) {
    GroupTablePool pool(c.present);
    // The streamed priority and policy identify a failing case; int{} prints the uint8_t as a
    // number rather than as a character.
    EXPECT_EQ(pool.Marker(c.expected),
              pool.GetThreadGroupForType(c.priority, c.policy))
        << c.priority << " " << int{c.policy};
  }
}

TEST(ThreadPoolEntryTest, PostsGoThroughTheInstalledPool) {
  TestThreadPool pool;
  pool.Start();
  // The static ThreadPool calls below post only through the installed instance, so the test stops
  // here if it is not this pool.
  ASSERT_EQ(&pool, ThreadPool::GetInstance());
  Tokens tokens;
  for (int i = 0; i < 2; ++i) {
    // With delay 0, each post still gets its own sequence, which gives the two distinct tokens
    // checked below.
    EXPECT_TRUE(ThreadPool::PostDelayedTask(
        FROM_HERE, BindOnce([](Tokens* t) { t->Add(); }, &tokens), 0));
  }
  // A task and its reply: the reply comes back to the posting sequence.
  auto sequenced = ThreadPool::CreateSequencedTaskRunner(SyncTraits());
  std::atomic<bool> reply_in_sequence{false};
  WaitableEvent replied;
  sequenced->PostTask(
      FROM_HERE,
      BindOnce(
          [](SequencedTaskRunner* origin, std::atomic<bool>* in_sequence,
             WaitableEvent* replied) {
            // Posted from inside a sequenced task, so the reply is due back on that sequence.
            EXPECT_TRUE(ThreadPool::PostTaskAndReply(
                FROM_HERE, PoolTaskTraits(), BindOnce([] {}),
                BindOnce(
                    [](SequencedTaskRunner* origin,
                       std::atomic<bool>* in_sequence, WaitableEvent* r) {
                      *in_sequence = origin->RunsTasksInCurrentSequence();
                      r->Signal();
                    },
                    origin, in_sequence, replied)));
          },
          sequenced.get(), &reply_in_sequence, &replied));
  // The flush follows the wait, so the reply has been recorded before the checks.
  replied.Wait();
  pool.FlushForTesting();
  EXPECT_EQ(2u, tokens.Distinct());
  // The reply ran on the sequence it was posted from.
  EXPECT_TRUE(reply_in_sequence.load());
}

}  // namespace
}  // namespace base
