/*
 * Exercises the scheduling building blocks: LazyNow's single clock read, IntrusiveHeap's order and
 * index bookkeeping, and OperationsController's refusal and waiting. On a single-thread task
 * environment it also covers deferred posting scopes, cancelable and absolute-time delayed posts,
 * default-runner handles, and a runner that buffers tasks until started. Each task test drains the
 * loop with RunUntilIdle before checking what ran.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/run_loop.h"
#include "base/task/buffering_sequenced_task_runner.h"
#include "base/task/deferred_posting_scope.h"
#include "base/task/intrusive_heap.h"
#include "base/task/lazy_now.h"
#include "base/task/operations_controller.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/single_thread_task_environment.h"
#include "base/time/tick_clock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class CountingClock : public TickClock {
 public:
  TimeTicks NowTicks() const override {
    // Each read moves the time 1 ms on, so a second read would return a different value and show
    // up in |reads|.
    ++reads;
    return TimeTicks() + Microseconds(1000 * reads);
  }
  mutable int reads = 0;
};

TEST(LazyNowTest, ReadsTheClockAtMostOnce) {
  CountingClock clock;
  LazyNow lazy(&clock);
  EXPECT_FALSE(lazy.HasValue());
  const TimeTicks first = lazy.Now();
  EXPECT_EQ(lazy.Now(), first);
  EXPECT_EQ(clock.reads, 1);
  // Built with a time, so it already has a value and never needs a clock.
  LazyNow known(TimeTicks() + Seconds(3));
  EXPECT_TRUE(known.HasValue());
  EXPECT_EQ(known.Now(), TimeTicks() + Seconds(3));
}

// An element that records its heap index in a table outside the heap.
struct Element {
  int key;
  int id;
  // Shared table, indexed by |id|, where the heap writes each element's position.
  std::vector<size_t>* indices;
  bool operator>(const Element& other) const { return key > other.key; }
  void SetHeapIndex(size_t index) { (*indices)[id] = index; }
  void ClearHeapIndex() { (*indices)[id] = kInvalidHeapIndex; }
};

// Random inserts, erases by recorded index and re-keys: the minimum is
// always on top and every recorded index is the element's position.
TEST(IntrusiveHeapTest, KeepsOrderAndIndicesUnderRandomOperations) {
  constexpr int kIds = 200;
  // Every id starts outside the heap; |keys| mirrors the key each id last had in the heap.
  std::vector<size_t> indices(kIds, kInvalidHeapIndex);
  std::vector<int> keys(kIds, 0);
  IntrusiveHeap<Element> heap;
  std::mt19937 random(7);
  for (int step = 0; step < 5000; ++step) {
    const int id = static_cast<int>(random() % kIds);
    const int key = static_cast<int>(random() % 50);
    // An id outside the heap is inserted; one inside is erased or re-keyed, chosen by a coin toss.
    if (indices[id] == kInvalidHeapIndex) {
      heap.Insert({key, id, &indices});
      keys[id] = key;
    } else if (random() % 2 == 0) {
      heap.Erase(indices[id]);
    } else {
      heap.Replace(indices[id], {key, id, &indices});
      keys[id] = key;
    }
    // After every step, rebuilds the expected minimum and element count from the side tables, and
    // checks that each recorded index points back at its own element.
    int expected_min = 1 << 30;
    size_t in_heap = 0;
    for (int i = 0; i < kIds; ++i) {
      if (indices[i] == kInvalidHeapIndex) continue;
      ++in_heap;
      ASSERT_EQ(heap.at(indices[i]).id, i);
      expected_min = std::min(expected_min, keys[i]);
    }
    ASSERT_EQ(heap.size(), in_heap);
    if (!heap.empty()) {
      ASSERT_EQ(heap.Top().key, expected_min);
    }
  }
  heap.Clear();
  // Clearing must reset every element's recorded index, not just drop the elements.
  EXPECT_TRUE(std::all_of(indices.begin(), indices.end(), [](size_t index) {
    return index == kInvalidHeapIndex;
  }));
}

TEST(IntrusiveHeapTest, EdgeCases) {
  std::vector<size_t> indices(3, kInvalidHeapIndex);
  IntrusiveHeap<Element> heap;
  heap.Insert({5, 0, &indices});
  heap.Erase(0);
  EXPECT_TRUE(heap.empty());
  EXPECT_EQ(indices[0], kInvalidHeapIndex);
  heap.Insert({1, 0, &indices});
  heap.Insert({2, 1, &indices});
  // Re-keying to an equal key leaves the element where it is.
  EXPECT_EQ(heap.Replace(indices[1], {2, 1, &indices}), 1u);
  // Index 2 is past the two elements, so the call must stop the process.
  EXPECT_DEATH(heap.Erase(2), "");
  // A lone element replaced by another (up or down in key) is the new top,
  // and only the new one records an index.
  IntrusiveHeap<Element> lone;
  lone.Insert({4, 0, &indices});
  EXPECT_EQ(lone.Replace(indices[0], {9, 2, &indices}), 0u);
  EXPECT_EQ(indices[0], kInvalidHeapIndex);
  EXPECT_EQ(indices[2], 0u);
  EXPECT_EQ(lone.Top().id, 2);
  EXPECT_EQ(lone.Top().key, 9);
  EXPECT_EQ(lone.Replace(indices[2], {1, 2, &indices}), 0u);
  EXPECT_EQ(lone.Top().key, 1);
  lone.Insert({3, 0, &indices});
  EXPECT_EQ(lone.Top().key, 1);
  // Raising key 1 to 7, above the other element's 3, sinks it to index 1 and leaves id 0 on top.
  EXPECT_EQ(lone.Replace(indices[2], {7, 2, &indices}), 1u);
  EXPECT_EQ(lone.Top().id, 0);
}

TEST(OperationsControllerTest, RefusesBeforeAcceptingAndAfterShutdown) {
  OperationsController controller;
  EXPECT_FALSE(controller.TryBeginOperation());
  // True because of the refused attempt on the line before.
  EXPECT_TRUE(controller.StartAcceptingOperations());
  {
    OperationsController::OperationToken token = controller.TryBeginOperation();
    EXPECT_TRUE(token);
  }
  controller.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(controller.TryBeginOperation());
  controller.ShutdownAndWaitForZeroOperations();

  OperationsController quiet;
  // No attempt was made before accepting, so it reports false.
  EXPECT_FALSE(quiet.StartAcceptingOperations());
  OperationsController never_accepted;
  // Shutdown without ever accepting returns at once and still refuses later attempts.
  never_accepted.ShutdownAndWaitForZeroOperations();
  EXPECT_FALSE(never_accepted.TryBeginOperation());
}

TEST(OperationsControllerTest, ShutdownWaitsForTokensInFlight) {
  OperationsController controller;
  controller.StartAcceptingOperations();
  auto first = controller.TryBeginOperation();
  auto second = controller.TryBeginOperation();
  std::atomic<bool> shut_down{false};
  std::thread shutter([&] {
    controller.ShutdownAndWaitForZeroOperations();
    shut_down = true;
  });
  // Assigning an empty token ends the first operation. One is still in flight, so the shutdown
  // thread must stay blocked through the sleep.
  first = OperationsController::OperationToken();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(shut_down.load());
  // Ending the last operation signals the waiting shutdown, so the join returns.
  second = OperationsController::OperationToken();
  shutter.join();
  EXPECT_TRUE(shut_down.load());
}

class SchedulingTest : public ::testing::Test {
 protected:
  void RunUntilIdle() {
    RunLoop run_loop;
    runner_->PostTask(FROM_HERE, run_loop.QuitWhenIdleClosure());
    run_loop.Run();
  }
  // Declared before |runner_|, so the environment and the thread default runner it provides exist
  // when |runner_| is initialized.
  test::SingleThreadTaskEnvironment environment_;
  scoped_refptr<SingleThreadTaskRunner> runner_ =
      SingleThreadTaskRunner::GetThreadDefault();
};

TEST_F(SchedulingTest, OnlyTheOutermostDeferredScopePostsInOrder) {
  std::vector<int> order;
  auto post = [&](int i) {
    DeferredPostingScope::PostOrDefer(
        runner_, FROM_HERE,
        BindOnce([](std::vector<int>* order, int i) { order->push_back(i); },
                 &order, i),
        0);
  };
  {
    DeferredPostingScope outer;
    post(1);
    {
      DeferredPostingScope inner;
      post(2);
    }
    // The inner scope has ended but nothing was posted yet. Only the outermost scope posts the
    // deferred tasks, in posting order, when it ends.
    RunUntilIdle();
    EXPECT_TRUE(order.empty());
    post(3);
  }
  RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(SchedulingTest, CancelableTasks) {
  int runs = 0;
  CancelableTaskHandle cancelled = runner_->PostCancelableDelayedTask(
      TaskRunnerRestrictionTag(), FROM_HERE,
      BindOnce([](int* runs) { ++*runs; }, &runs), 0);
  CancelableTaskHandle kept = runner_->PostCancelableDelayedTask(
      TaskRunnerRestrictionTag(), FROM_HERE,
      BindOnce([](int* runs) { *runs += 1; }, &runs), 0);
  EXPECT_TRUE(cancelled.IsValid());
  cancelled.CancelTask();
  // Cancelling invalidates the handle. Only the kept task runs, and after it runs its handle is
  // invalid too.
  EXPECT_FALSE(cancelled.IsValid());
  RunUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(kept.IsValid());
}

TEST_F(SchedulingTest, PostDelayedTaskAtConvertsToADelay) {
  TimeTicks ran_at;
  const TimeTicks start = TimeTicks::Now();
  runner_->PostDelayedTaskAt(
      TaskRunnerRestrictionTag(), FROM_HERE,
      BindOnce([](TimeTicks* ran_at) { *ran_at = TimeTicks::Now(); }, &ran_at),
      start + Milliseconds(15), DelayPolicy::kPrecise);
  while (ran_at.is_null()) RunUntilIdle();
  // RunUntilIdle returns as soon as nothing is ready, so the loop above repeats until the delay
  // ends. The task must not run before 15 ms after |start|.
  EXPECT_GE(ran_at - start, Milliseconds(15));
}

TEST_F(SchedulingTest, DefaultRunnerHandles) {
  // The environment already installed a default runner on this thread, so a second one must stop
  // the process.
  EXPECT_DEATH(ScopedDefaultSingleThreadRunner second(runner_), "");
  {
    ScopedDefaultSingleThreadRunnerOverride override(runner_);
    EXPECT_EQ(SingleThreadTaskRunner::GetThreadDefault(), runner_);
  }
  EXPECT_EQ(SequencedTaskRunner::GetThreadDefault().get(), runner_.get());
  // The main-thread runner is set only while a MainThreadDefaultRunner lives.
  EXPECT_FALSE(MainThreadDefaultRunner::IsSet());
  {
    MainThreadDefaultRunner main(runner_);
    EXPECT_EQ(MainThreadDefaultRunner::Get(), runner_);
  }
  EXPECT_FALSE(MainThreadDefaultRunner::IsSet());
}

TEST_F(SchedulingTest, BufferingRunnerQueuesUntilStarted) {
  auto buffering = MakeRefCounted<BufferingSequencedTaskRunner>();
  std::vector<int> order;
  auto task = [&order](int i) {
    return BindOnce([](std::vector<int>* order, int i) { order->push_back(i); },
                    &order, i);
  };
  EXPECT_TRUE(buffering->PostTask(FROM_HERE, task(1)));
  EXPECT_TRUE(buffering->PostNonNestableDelayedTask(FROM_HERE, task(2), 0));
  // True on the posting thread before Start, false on another thread.
  EXPECT_TRUE(buffering->RunsTasksInCurrentSequence());
  std::thread other(
      [&] { EXPECT_FALSE(buffering->RunsTasksInCurrentSequence()); });
  other.join();
  RunUntilIdle();
  // Posts made before Start are held, not run.
  EXPECT_TRUE(order.empty());
  // Starting forwards the held tasks ahead of later posts, keeping the order 1, 2, 3.
  buffering->Start(runner_);
  EXPECT_TRUE(buffering->PostTask(FROM_HERE, task(3)));
  RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace base
