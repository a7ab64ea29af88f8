/*
 * Exercises the tracker's shutdown rules and bookkeeping directly, with no worker threads. Each
 * test builds sequences, pushes and admits them, starts shutdown, and checks what is accepted, run
 * or destroyed, along with the raw shutdown state, the admission count and the flush callbacks.
 * Other tests cover the posting order stamps, the can-run policies and how PostingPriorityScope
 * nests. Copies of Tracked, counted through a shared integer, show whether a task's bound
 * arguments were destroyed.
 */
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "gtest/gtest.h"

namespace base {
namespace {

PoolTaskTraits TraitsFor(ShutdownMode mode) {
  PoolTaskTraits traits;
  traits.shutdown_mode = mode;
  traits.shutdown_mode_set_explicitly = true;
  return traits;
}

ThreadPoolTask MakeTask(OnceClosure closure, TimeDelta delay = TimeDelta()) {
  return ThreadPoolTask(FROM_HERE, std::move(closure), TimeTicks::Now(), delay);
}

// Counts live copies of itself, to see when bound arguments are destroyed.
struct Tracked {
  // BindOnce keeps its own copy, so |live| goes back to zero only once the bound state is
  // destroyed.
  explicit Tracked(int* live) : live(live) { ++*live; }
  Tracked(const Tracked& other) : live(other.live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

struct ShutdownCase {
  ShutdownMode mode;
  bool accepted_after_start;
  bool queued_task_runs_after_start;
};

// What each shutdown mode does with posts after shutdown started and with
// tasks that were queued before it.
TEST(ThreadPoolTaskTrackerTest, ShutdownBehaviours) {
  // Only blocking accepts late posts and runs its queued task; abandonable and skippable sources
  // are cleared instead.
  const ShutdownCase kCases[] = {
      {ShutdownMode::kAbandonable, false, false},
      {ShutdownMode::kSkippable, false, false},
      {ShutdownMode::kBlocking, true, true},
  };
  for (const ShutdownCase& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TaskTracker tracker;
    auto sequence = MakeRefCounted<Sequence>(TraitsFor(c.mode), nullptr,
                                             SourceMode::kOrdered, 2, false);
    int runs = 0;
    int live = 0;
    ThreadPoolTask task = MakeTask(BindOnce(
        [](int* runs, const Tracked&) { ++*runs; }, &runs, Tracked(&live)));
    ASSERT_TRUE(tracker.AcceptPostedTask(task, c.mode));
    {
      PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
      sequence->PushTask(std::move(task));
    }
    AdmittedSource admitted = tracker.AdmitSequence(sequence);
    ASSERT_TRUE(admitted);

    tracker.StartShutdown();
    // An admitted blocking source leaves the state at 3 after the start, so the event waits; other
    // modes leave 1 and the event is signalled at once.
    EXPECT_EQ(c.mode == ShutdownMode::kBlocking, !tracker.ShutdownCompleted());
    const int32_t state_before = tracker.ShutdownStateForTesting();

    ThreadPoolTask late = MakeTask(BindOnce([] {}));
    EXPECT_EQ(c.accepted_after_start, tracker.AcceptPostedTask(late, c.mode));
    // A delayed post is refused in every mode.
    ThreadPoolTask delayed = MakeTask(BindOnce([] {}), Seconds(1));
    EXPECT_FALSE(tracker.AcceptPostedTask(delayed, c.mode));

    // Every case empties the one-task sequence, so no requeue is asked for and dropping the
    // admission releases any blocking item.
    AdmittedSource again = tracker.RunNextTaskOfSequence(std::move(admitted));
    EXPECT_FALSE(again);
    EXPECT_EQ(c.queued_task_runs_after_start ? 1 : 0, runs);
    EXPECT_EQ(0, live);  // run or not, the task's arguments are gone
    // The source was released: nothing blocks shutdown any more.
    EXPECT_TRUE(tracker.ShutdownCompleted());
    if (c.mode != ShutdownMode::kBlocking) {
      // For skippable, the temporary item added by RunNextTaskOfSequence was taken back out,
      // leaving the state as it was.
      EXPECT_EQ(state_before, tracker.ShutdownStateForTesting());
    }
    // Only the shutdown bit is left.
    EXPECT_EQ(1, tracker.ShutdownStateForTesting());
  }
}

TEST(ThreadPoolTaskTrackerTest, BlockingSourceAdmittedAfterStartDelaysEnd) {
  TaskTracker tracker;
  tracker.StartShutdown();
  // With no items, StartShutdown sees a state of 0 and signals at once.
  EXPECT_TRUE(tracker.ShutdownCompleted());
  // A fresh tracker: completion waits for the late blocking source.
  TaskTracker late;
  auto sequence =
      MakeRefCounted<Sequence>(TraitsFor(ShutdownMode::kBlocking), nullptr,
                               SourceMode::kOrdered, 2, false);
  auto skippable =
      MakeRefCounted<Sequence>(TraitsFor(ShutdownMode::kSkippable), nullptr,
                               SourceMode::kOrdered, 2, false);
  // The state goes to 2, the start makes it 3, skippable is refused, after makes it 5, releasing
  // before leaves 3 (still open), and releasing after leaves 1 (signalled).
  AdmittedSource before = late.AdmitSequence(sequence);
  late.StartShutdown();
  EXPECT_FALSE(late.AdmitSequence(skippable));
  AdmittedSource after = late.AdmitSequence(sequence);
  ASSERT_TRUE(after);
  before.Release();
  EXPECT_FALSE(late.ShutdownCompleted());
  after.Release();
  EXPECT_TRUE(late.ShutdownCompleted());
  late.CompleteShutdown();  // returns at once
}

TEST(ThreadPoolTaskTrackerTest, BlockingPostFromAbandonableTaskIsRefused) {
  TaskTracker tracker;
  tracker.StartShutdown();
  ThreadPoolTask task = MakeTask(BindOnce([] {}));
  ThreadPool::IncrementPostingScopeCount();  // as inside an abandonable task
  EXPECT_FALSE(tracker.AcceptPostedTask(task, ShutdownMode::kBlocking));
  ThreadPool::DecrementPostingScopeCount();
  EXPECT_TRUE(tracker.AcceptPostedTask(task, ShutdownMode::kBlocking));
}

TEST(ThreadPoolTaskTrackerTest, DelayedTaskDueAfterShutdownIsDestroyed) {
  TaskTracker tracker;
  auto sequence =
      MakeRefCounted<Sequence>(TraitsFor(ShutdownMode::kBlocking), nullptr,
                               SourceMode::kOrdered, 2, false);
  int runs = 0;
  int live = 0;
  {
    PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
    // Queued two seconds ago with a one-second delay, so it is already due but still delayed; on a
    // blocking source it is taken, then swapped for a no-op.
    sequence->PushTask(
        ThreadPoolTask(FROM_HERE,
                       BindOnce([](int* runs, const Tracked&) { ++*runs; },
                                &runs, Tracked(&live)),
                       TimeTicks::Now() - Seconds(2), Seconds(1)));
  }
  AdmittedSource admitted = tracker.AdmitSequence(sequence);
  tracker.StartShutdown();
  EXPECT_FALSE(tracker.RunNextTaskOfSequence(std::move(admitted)));
  EXPECT_EQ(0, runs);
  EXPECT_EQ(0, live);
}

TEST(ThreadPoolTaskTrackerTest, PostingOrderAndRunPolicy) {
  TaskTracker tracker;
  ThreadPoolTask first = MakeTask(BindOnce([] {}));
  ThreadPoolTask second = MakeTask(BindOnce([] {}));
  ThreadPoolTask third = MakeTask(BindOnce([] {}));
  ASSERT_TRUE(tracker.AcceptPostedTask(first, ShutdownMode::kSkippable));
  tracker.StartShutdown();
  EXPECT_FALSE(tracker.AcceptPostedTask(second, ShutdownMode::kSkippable));
  EXPECT_TRUE(tracker.AcceptPostedTask(third, ShutdownMode::kBlocking));
  // The refused post took a number too.
  EXPECT_EQ(first.sequence_num + 1, second.sequence_num);
  EXPECT_EQ(second.sequence_num + 1, third.sequence_num);

  struct {
    TaskTracker::CanRunPolicy policy;
    bool allowed[3];
  } const kPolicies[] = {
      {TaskTracker::CanRunPolicy::kAll, {true, true, true}},
      {TaskTracker::CanRunPolicy::kForegroundOnly, {false, true, true}},
      {TaskTracker::CanRunPolicy::kNone, {false, false, false}},
  };
  for (const auto& c : kPolicies) {
    tracker.SetCanRunPolicy(c.policy);
    // Priority 0 is the background level, the only one kForegroundOnly refuses.
    for (int priority = 0; priority < 3; ++priority)
      EXPECT_EQ(c.allowed[priority], tracker.PriorityAllowed(priority));
  }
}

TEST(ThreadPoolTaskTrackerTest, FlushCallbacksRunWhenLastSourceGoes) {
  TaskTracker tracker;
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                           SourceMode::kOrdered, 2, false);
  // The admission counts one incomplete source, so the flush callback waits.
  AdmittedSource admitted = tracker.AdmitSequence(sequence);
  int flushed = 0;
  tracker.FlushAsyncForTesting(BindOnce([](int* n) { ++*n; }, &flushed));
  EXPECT_EQ(0, flushed);
  // Dropping the last admission runs the pending callbacks on this thread.
  admitted.Release();
  EXPECT_EQ(1, flushed);
  tracker.FlushForTesting();  // nothing left: returns at once
}

TEST(ThreadPoolTaskTrackerTest, PostingPriorityScopeNests) {
  const int32_t outside = CurrentPostingPriority();
  {
    PostingPriorityScope background(0);
    EXPECT_EQ(0, CurrentPostingPriority());
    {
      // Never above the thread's own type.
      PostingPriorityScope raised(5);
      // 5 is clamped to the thread's type, not to the outer 0, so the inner scope raises the
      // priority back up.
      EXPECT_EQ(outside, CurrentPostingPriority());
    }
    EXPECT_EQ(0, CurrentPostingPriority());
  }
  // The destructors restore the saved slot, including its unset state.
  EXPECT_EQ(outside, CurrentPostingPriority());
}

}  // namespace
}  // namespace base
