#include <algorithm>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/test/test_thread_pool.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Counts the processing requests instead of running them.
class CountingRunner : public SequencedTaskRunner {
 public:
  bool PostDelayedTask(const Location&, OnceClosure, int64_t delay) override {
    (delay == 0 ? immediate : delayed)++;
    return true;
  }
  bool PostNonNestableDelayedTask(const Location& from, OnceClosure task,
                                  int64_t delay) override {
    return PostDelayedTask(from, std::move(task), delay);
  }
  bool RunsTasksInCurrentSequence() const override { return true; }

  int immediate = 0;
  int delayed = 0;

 private:
  ~CountingRunner() override = default;
};

ThreadPoolTask TaskAt(TimeTicks now, TimeDelta delay, DelayPolicy policy) {
  return ThreadPoolTask(FROM_HERE, BindOnce([] {}), now, now + delay,
                        Milliseconds(1), policy);
}

void Ignore(ThreadPoolTask) {}

TEST(ThreadPoolDelayedTaskManagerTest, PostsOnlyWhenTheRipestChanges) {
  const TimeTicks now = TimeTicks::Now();
  DelayedTaskManager manager(Hours(1));
  manager.AddDelayedTask(TaskAt(now, Hours(2), DelayPolicy::kFlexibleNoSooner),
                         BindOnce(&Ignore));
  auto runner = MakeRefCounted<CountingRunner>();
  manager.Start(runner);  // not started before: nothing was posted
  EXPECT_EQ(0, runner->immediate);
  const int scheduled = runner->delayed;

  struct {
    TimeDelta delay;
    DelayPolicy policy;
    int posts;
  } const kCases[] = {
      {Hours(3), DelayPolicy::kFlexibleNoSooner, 0},     // later than the top
      {Minutes(30), DelayPolicy::kFlexibleNoSooner, 1},  // earlier
      // Same run time, but a precise task ends its window first.
      {Minutes(30), DelayPolicy::kPrecise, 1},
  };
  for (const auto& c : kCases) {
    const int before = runner->immediate;
    manager.AddDelayedTask(TaskAt(now, c.delay, c.policy), BindOnce(&Ignore));
    EXPECT_EQ(c.posts, runner->immediate - before);
  }
  EXPECT_EQ(scheduled, runner->delayed);
  EXPECT_EQ(4u, manager.SizeForTesting());
}

TEST(ThreadPoolDelayedTaskManagerTest, LongPreciseDelaysBecomeFlexible) {
  const TimeTicks now = TimeTicks::Now();
  DelayedTaskManager manager(Hours(1));
  manager.AddDelayedTask(TaskAt(now, Hours(1), DelayPolicy::kPrecise),
                         BindOnce(&Ignore));
  EXPECT_EQ(DelayPolicy::kFlexibleNoSooner, manager.RipestForTesting().second);
  DelayedTaskManager other(Hours(1));
  other.AddDelayedTask(TaskAt(now, Minutes(59), DelayPolicy::kPrecise),
                       BindOnce(&Ignore));
  EXPECT_EQ(DelayPolicy::kPrecise, other.RipestForTesting().second);
}

// Delayed tasks of a running pool come out in due order, not before due.
TEST(ThreadPoolDelayedTaskManagerTest, DelayedPostsRunWhenDue) {
  TestThreadPool pool;
  pool.Start(false);
  PoolTaskTraits traits;
  traits.with_base_sync_primitives = true;
  auto runner = pool.CreateSequencedTaskRunner(traits);
  struct Record {
    std::vector<int> order;
    std::vector<TimeDelta> lateness;
  } record;
  WaitableEvent done;
  const TimeTicks start = TimeTicks::Now();
  const int kDelaysMs[] = {40, 10, 25};
  // Absolute run times from one start, so that the due order does not
  // depend on how long the posts take.
  for (int delay : kDelaysMs) {
    runner->PostDelayedTaskAt(
        TaskRunnerRestrictionTag(), FROM_HERE,
        BindOnce(
            [](Record* r, WaitableEvent* done, TimeTicks start, int delay) {
              r->order.push_back(delay);
              r->lateness.push_back(TimeTicks::Now() - start -
                                    Milliseconds(delay));
              if (r->order.size() == 3) done->Signal();
            },
            &record, &done, start, delay),
        start + Milliseconds(delay), DelayPolicy::kPrecise);
  }
  // On a busy machine the posting thread can be held past the first due
  // time; a task that was due before a later one was even posted may then
  // rightly run first, so the order is checked only when every post came
  // in before the earliest was due.
  const bool posted_before_due = TimeTicks::Now() < start + Milliseconds(10);
  done.Wait();
  if (posted_before_due) {
    EXPECT_EQ((std::vector<int>{10, 25, 40}), record.order);
  }
  std::vector<int> sorted = record.order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ((std::vector<int>{10, 25, 40}), sorted);
  for (TimeDelta lateness : record.lateness) EXPECT_GE(lateness, TimeDelta());
}

}  // namespace
}  // namespace base
