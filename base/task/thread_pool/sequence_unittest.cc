#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/sequence.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A runner that only tells when it is destroyed.
class WatchedRunner : public SequencedTaskRunner {
 public:
  explicit WatchedRunner(bool* destroyed) : destroyed_(destroyed) {}
  bool PostDelayedTask(const Location&, OnceClosure, int64_t) override {
    return false;
  }
  bool PostNonNestableDelayedTask(const Location&, OnceClosure,
                                  int64_t) override {
    return false;
  }
  bool RunsTasksInCurrentSequence() const override { return false; }

 private:
  ~WatchedRunner() override { *destroyed_ = true; }
  bool* destroyed_;
};

ThreadPoolTask Immediate(std::vector<int>* order, int id, TimeTicks queued) {
  return ThreadPoolTask(
      FROM_HERE,
      BindOnce([](std::vector<int>* o, int i) { o->push_back(i); }, order, id),
      queued, TimeDelta());
}

ThreadPoolTask Delayed(std::vector<int>* order, int id, TimeTicks run_time,
                       int32_t sequence_num) {
  return ThreadPoolTask(
      FROM_HERE,
      BindOnce([](std::vector<int>* o, int i) { o->push_back(i); }, order, id),
      TimeTicks(), run_time, TimeDelta(), DelayPolicy::kPrecise, sequence_num);
}

void Drain(Sequence* sequence) {
  while (std::optional<ThreadPoolTask> task = sequence->TakeNextTask(nullptr))
    std::move(task->task).Run();
}

TEST(ThreadPoolSequenceTest, TakesTheEarliestTask) {
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                           SourceMode::kOrdered, 2, false);
  const TimeTicks t = TimeTicks() + Seconds(100);
  std::vector<int> order;
  {
    PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
    // A delayed task due exactly when the immediate one was queued waits
    // for it; equal due times go by posting order.
    sequence->PushTask(Immediate(&order, 1, t));
    sequence->PushDelayedTask(Delayed(&order, 3, t, 7));
    sequence->PushDelayedTask(Delayed(&order, 2, t, 5));
    sequence->PushDelayedTask(Delayed(&order, 0, t - Seconds(1), 9));
    sequence->PushTask(Immediate(&order, 4, t + Seconds(1)));
  }
  Drain(sequence.get());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

// The inline first slot must never let a later task overtake an earlier
// one, whether pushes and pops interleave or the queue is moved.
TEST(ThreadPoolSequenceTest, TaskFifoKeepsPostingOrder) {
  std::vector<int> order;
  TaskFifo fifo;
  auto pop = [&fifo] {
    std::move(fifo.front().task).Run();
    fifo.pop_front();
  };
  fifo.push_back(Immediate(&order, 0, TimeTicks()));
  fifo.push_back(Immediate(&order, 1, TimeTicks()));
  pop();  // 0 leaves the inline slot; 1 waits behind it.
  fifo.push_back(Immediate(&order, 2, TimeTicks()));
  pop();
  fifo.push_back(Immediate(&order, 3, TimeTicks()));
  // The queue moved to lives on the heap: g++ at -O3 does not follow a
  // local one's empty inline slot through the move and takes the slot's
  // task for possibly uninitialised.
  auto moved = std::make_unique<TaskFifo>(std::move(fifo));
  EXPECT_TRUE(fifo.empty());
  while (!moved->empty()) {
    std::move(moved->front().task).Run();
    moved->pop_front();
  }
  fifo.push_back(Immediate(&order, 4, TimeTicks()));
  pop();
  EXPECT_TRUE(fifo.empty());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
}

TEST(ThreadPoolSequenceTest, ReadyTimesAndRequeue) {
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                           SourceMode::kOrdered, 2, false);
  const TimeTicks queued = TimeTicks() + Seconds(50);
  std::vector<int> order;
  PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
  sequence->PushTask(Immediate(&order, 1, queued));
  // An immediate task is ready at any time.
  EXPECT_TRUE(sequence->HasTaskReadyAt(TimeTicks()));
  EXPECT_EQ(queued, sequence->SortKeyForQueue().ready_time);
  EXPECT_TRUE(sequence->MarkQueuedImmediate());
  EXPECT_FALSE(sequence->MarkQueuedImmediate());
  EXPECT_EQ(SourceRunStatus::kAllowedFull, sequence->BeginRun());
  sequence->TakeNextTask(&transaction);
  sequence->PushDelayedTask(Delayed(&order, 2, queued + Seconds(10), 1));
  EXPECT_TRUE(sequence->EndRun(&transaction));
  EXPECT_FALSE(sequence->ShouldRequeue(queued, &transaction));
  // Not ready: no longer marked, so the next post queues it again.
  EXPECT_TRUE(sequence->MarkQueuedImmediate());
  EXPECT_TRUE(sequence->ShouldRequeue(queued + Seconds(10), &transaction));
}

TEST(ThreadPoolSequenceTest, HoldsItsRunnerOnlyWhileItHasWork) {
  bool destroyed = false;
  auto runner = MakeRefCounted<WatchedRunner>(&destroyed);
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), runner.get(),
                                           SourceMode::kOrdered, 2, false);
  std::vector<int> order;
  {
    PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
    sequence->PushTask(Immediate(&order, 1, TimeTicks::Now()));
  }
  runner = nullptr;
  EXPECT_FALSE(destroyed);  // the queued work keeps it
  sequence->MarkQueuedImmediate();
  sequence->BeginRun();
  sequence->TakeNextTask(nullptr);
  EXPECT_FALSE(sequence->EndRun(nullptr));
  EXPECT_TRUE(destroyed);
  // Unmarked again: a later post would queue it anew.
  EXPECT_TRUE(sequence->MarkQueuedImmediate());
}

TEST(ThreadPoolSequenceTest, ClearDestroysTheTasksThroughItsTask) {
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                           SourceMode::kOrdered, 2, false);
  std::optional<ThreadPoolTask> empty = sequence->Clear(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::string("Clear"), empty->posted_from.function_name());
  std::move(empty->task).Run();

  std::vector<int> order;
  const Location from = FROM_HERE;
  {
    PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
    sequence->PushTask(
        ThreadPoolTask(from, BindOnce([] {}), TimeTicks::Now(), TimeDelta()));
    sequence->PushTask(Immediate(&order, 1, TimeTicks::Now()));
  }
  std::optional<ThreadPoolTask> cleared = sequence->Clear(nullptr);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(from.line_number(), cleared->posted_from.line_number());
  EXPECT_TRUE(sequence->IsEmpty());
  std::move(cleared->task).Run();
  EXPECT_TRUE(order.empty());  // destroyed, never run
}

TEST(ThreadPoolSequenceDeathTest, PushingANullTaskStops) {
  auto sequence = MakeRefCounted<Sequence>(PoolTaskTraits(), nullptr,
                                           SourceMode::kOrdered, 2, false);
  PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
  EXPECT_DEATH(sequence->PushTask(ThreadPoolTask(FROM_HERE, OnceClosure(),
                                                 TimeTicks(), TimeDelta())),
               "");
}

TEST(ThreadPoolSequenceTest, EffectivePriority) {
  struct {
    int priority;
    bool explicit_priority;
    int cap;  // -1: none
    int posting;
    bool inherit;
    int expected;
  } const kCases[] = {
      {2, false, -1, 0, true, 0},   // inherits the poster's lower priority
      {2, false, -1, 4, true, 2},   // but never above kUrgent
      {2, true, -1, 0, true, 2},    // an explicit priority stands
      {1, true, 0, 2, false, 0},    // a cap bounds the poster's priority
      {2, false, -1, 0, false, 2},  // no inheritance: the traits decide
  };
  for (const auto& c : kCases) {
    PoolTaskTraits traits;
    traits.priority = static_cast<TaskPriorityLevel>(c.priority);
    traits.priority_set_explicitly = c.explicit_priority;
    traits.has_priority_cap = c.cap >= 0;
    traits.priority_cap = static_cast<uint8_t>(c.cap < 0 ? 0 : c.cap);
    EXPECT_EQ(c.expected,
              ComputeEffectivePriority(traits, c.posting, c.inherit));
  }
}

}  // namespace
}  // namespace base
