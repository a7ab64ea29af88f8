/*
 * Checks both ordered containers against hand-worked orders: the sort key comparison on key pairs,
 * the source heap's pop order, class counts and queue positions across a rekey, and the idle
 * worker set's oldest-first order and idle-time rule, on workers that never start. Sources enter
 * through the tracker's admission, and each popped admission is released at the end of its loop
 * turn, which brings the tracker's incomplete count back to zero.
 */
#include <memory>
#include <vector>

#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadPoolPriorityQueueTest, SortKeyOrder) {
  const TimeTicks early = TimeTicks() + Seconds(1);
  const TimeTicks late = TimeTicks() + Seconds(2);
  struct {
    SourceSortKey served_first;
    SourceSortKey served_later;
  } const kCases[] = {
      {{2, 5, late}, {1, 0, early}},  // priority first
      {{1, 0, late}, {1, 1, early}},  // then fewer running workers
      {{1, 3, early}, {1, 3, late}},  // then the earlier ready time
  };
  for (const auto& c : kCases) {
    // SortKeyBelow(a, b) holds when b is served first, so the later-served key goes first; the
    // reverse call must be false for the order to be strict.
    EXPECT_TRUE(SortKeyBelow(c.served_later, c.served_first));
    EXPECT_FALSE(SortKeyBelow(c.served_first, c.served_later));
  }
}

TEST(ThreadPoolPriorityQueueTest, PopsByKeyAndTracksPositions) {
  TaskTracker tracker;
  std::vector<scoped_refptr<Sequence>> sequences;
  SourcePriorityQueue queue;
  // Priorities in push order; keys differ in ready time so the order is
  // total.
  const int kPriorities[] = {1, 0, 2, 1, 2, 0, 1};
  for (size_t i = 0; i < std::size(kPriorities); ++i) {
    auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                             SourceMode::kOrdered, 2, false);
    sequences.push_back(sequence);
    queue.Push(tracker.AdmitSequence(sequence),
               SourceSortKey{kPriorities[i], 0,
                             TimeTicks() + Seconds(static_cast<int>(i))});
  }
  // Priority 0 counts as background (indices 1 and 5); the other five are foreground.
  EXPECT_EQ(5u, queue.CountForeground());
  EXPECT_EQ(2u, queue.CountBackground());
  for (size_t i = 0; i < sequences.size(); ++i) {
    const int64_t position = sequences[i]->immediate_queue_position();
    ASSERT_GE(position, 0);
  }

  // Raising the last background source above all moves it to the top.
  queue.Rekey(sequences[5].get(), SourceSortKey{3, 0, TimeTicks()});
  EXPECT_EQ(sequences[5].get(), queue.TopSource());
  EXPECT_EQ(1u, queue.CountBackground());

  std::vector<PoolTaskSource*> popped;
  while (!queue.IsEmpty()) {
    AdmittedSource top = queue.PopTop();
    EXPECT_EQ(-1, top->immediate_queue_position());
    popped.push_back(top.get());
  }
  // The rekeyed 5 first, then priority 2 by ready time (2 at 2 s before 4 at 4 s), then priority 1
  // as 0, 3, 6, then the remaining priority 0 source, 1.
  const std::vector<PoolTaskSource*> expected = {
      sequences[5].get(), sequences[2].get(), sequences[4].get(),
      sequences[0].get(), sequences[3].get(), sequences[6].get(),
      sequences[1].get()};
  EXPECT_EQ(expected, popped);

  // A source that is not queued is left alone.
  queue.Rekey(sequences[0].get(), SourceSortKey{0, 0, TimeTicks()});
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(0, tracker.NumIncompleteSourcesForTesting());
}

// A worker that never starts: only its creation number and idle time are
// used.
class IdleDelegate : public WorkerThreadDelegate {
 public:
  void OnThreadStart(WorkerThread*) override {}
  AdmittedSource FetchWork(WorkerThread*) override { return {}; }
  AdmittedSource ReturnAndFetchWork(AdmittedSource, WorkerThread*) override {
    return {};
  }
  TimeDelta SleepTimeout() override { return TimeDelta::Max(); }
};

TEST(ThreadPoolIdleWorkerSetTest, FirstWorkerNeverCarriesAnIdleTime) {
  TaskTracker tracker;
  std::vector<scoped_refptr<WorkerThread>> workers;
  for (int i = 0; i < 4; ++i) {
    // The last argument is the creation number, which orders the set: the lower number is the
    // older worker.
    workers.push_back(MakeRefCounted<WorkerThread>(
        ThreadType::kDefault, std::make_unique<IdleDelegate>(),
        tracker.MakeBackRef(), i));
  }
  IdleWorkerSet set;
  set.Insert(workers[3].get());
  EXPECT_TRUE(workers[3]->IdleSince().is_null());
  set.Insert(workers[1].get());
  set.Insert(workers[2].get());
  // Worker 1 has the lowest creation number, so it becomes the first and the only one without an
  // idle time; worker 3, first until now, gains one.
  EXPECT_EQ(workers[1].get(), set.Peek());
  EXPECT_TRUE(workers[1]->IdleSince().is_null());
  EXPECT_FALSE(workers[2]->IdleSince().is_null());
  EXPECT_FALSE(workers[3]->IdleSince().is_null());

  EXPECT_EQ(workers[1].get(), set.Take());
  // Taking the first makes worker 2 the oldest left, so its idle time is cleared.
  EXPECT_TRUE(workers[2]->IdleSince().is_null());
  set.Remove(workers[2].get());
  EXPECT_EQ(1u, set.Size());
  EXPECT_TRUE(set.Contains(workers[3].get()));
  EXPECT_EQ(workers[3].get(), set.Take());
  EXPECT_EQ(nullptr, set.Take());
}

}  // namespace
}  // namespace base
