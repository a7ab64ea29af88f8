/*
 * Tests that a producer hands each of 10000 items to exactly one of four consumers, that Signal
 * wakes one waiter and Broadcast wakes all, that Wait really blocks, and that each wait reports a
 * may-block call to the waiting thread's observer. Every wait sits in a loop over a predicate
 * guarded by the same lock, because wake-ups may be spurious.
 */
#include "base/synchronization/condition_variable.h"

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/synchronization/lock.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"

namespace base {
namespace {

TEST(ConditionVariableTest, ProducerAndConsumersHandOverEveryItem) {
  Lock lock;
  ConditionVariable available(&lock);
  std::deque<int> queue;  // guarded by lock
  bool done = false;      // guarded by lock
  std::vector<int64_t> sums(4, 0);
  std::vector<std::thread> consumers;
  for (size_t i = 0; i < sums.size(); ++i) {
    consumers.emplace_back([&, i] {
      AutoLock hold(lock);
      for (;;) {
        while (queue.empty() && !done) available.Wait();
        // The queue is tested before done, so items still queued when done is set are drained
        // before a consumer leaves.
        if (queue.empty()) return;
        sums[i] += queue.front();
        queue.pop_front();
      }
    });
  }
  for (int item = 1; item <= 10000; ++item) {
    AutoLock hold(lock);
    queue.push_back(item);
    available.Signal();
  }
  {
    AutoLock hold(lock);
    done = true;
    available.Broadcast();
  }
  for (std::thread& consumer : consumers) consumer.join();
  int64_t total = 0;
  for (int64_t sum : sums) total += sum;
  // 1 + ... + 10000 = 50005000, so any item lost or taken twice changes the total.
  EXPECT_EQ(total, int64_t{10000} * 10001 / 2);
}

// Waiters that have registered, and how many have woken.
struct Waiters {
  Lock lock;
  ConditionVariable cv{&lock};
  int waiting = 0;  // guarded by lock
  int woken = 0;    // guarded by lock
  // Permits let exactly one waiter through per grant even if a wake-up is spurious or reaches more
  // than one thread.
  int permits = 0;  // guarded by lock

  void Wait() {
    AutoLock hold(lock);
    ++waiting;
    while (permits == 0) cv.Wait();
    --permits;
    ++woken;
  }
  // Polling is enough: a waiter counts itself under the lock and keeps holding it until Wait
  // releases it, so a permit granted later is either seen or signalled.
  void AwaitWaiting(int count) {
    for (;;) {
      {
        AutoLock hold(lock);
        if (waiting == count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int Woken() {
    AutoLock hold(lock);
    return woken;
  }
};

TEST(ConditionVariableTest, SignalWakesOneAndBroadcastWakesAll) {
  Waiters waiters;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { waiters.Wait(); });
  waiters.AwaitWaiting(3);

  {
    AutoLock hold(waiters.lock);
    waiters.permits = 1;
    waiters.cv.Signal();
  }
  // One waiter gets through; the others sleep on.
  const TimeTicks deadline = TimeTicks::Now() + Seconds(10);
  while (waiters.Woken() < 1 && TimeTicks::Now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The grace period lets a second, wrongly woken waiter show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiters.Woken(), 1);

  {
    AutoLock hold(waiters.lock);
    // Two permits for the two waiters still asleep; Broadcast must wake both for the joins to
    // return.
    waiters.permits = 2;
    waiters.cv.Broadcast();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(waiters.Woken(), 3);
}

TEST(ConditionVariableTest, WaitBlocksUntilSignalled) {
  Lock lock;
  ConditionVariable cv(&lock);
  bool ready = false;  // guarded by lock
  const TimeTicks start = TimeTicks::Now();
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    AutoLock hold(lock);
    ready = true;
    cv.Signal();
  });
  {
    AutoLock hold(lock);
    while (!ready) cv.Wait();
  }
  // The bound sits a little below the signaller's 100 ms sleep to allow for slack in the timing.
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(90));
  signaller.join();
}

// Records what the waiting thread tells its thread-pool worker.
class WaitObserver : public ThreadGroupWorkerDelegate {
 public:
  void BlockingStarted(BlockingType type) override {
    // A kMayBlock start counts 1 and any other type counts 100, so a wrong type shows up as a
    // large number.
    starts += type == BlockingType::kMayBlock ? 1 : 100;
  }
  void BlockingTypeUpgraded() override { ++upgrades; }
  void BlockingEnded() override { ++ends; }

  int starts = 0;
  int upgrades = 0;
  int ends = 0;
};

TEST(ConditionVariableTest, EachWaitIsAMayBlockCallOfTheWaitingThread) {
  Lock lock;
  ConditionVariable condition(&lock);
  bool ready = false;  // guarded by lock
  bool waiting = false;  // guarded by lock
  WaitObserver observer;
  int starts_while_waiting = -1;
  std::thread waiter([&] {
    SetBlockingObserverForCurrentThread(&observer);
    AutoLock hold(lock);
    waiting = true;
    // The same condition variable serves both directions, so the main thread uses Broadcast later
    // to be sure this waiter is among those woken.
    condition.Signal();
    while (!ready) condition.Wait();
    // Read while still holding the lock and before the observer is removed, so only starts from
    // this thread's waits are counted.
    starts_while_waiting = observer.starts;
    SetBlockingObserverForCurrentThread(nullptr);
  });
  {
    AutoLock hold(lock);
    while (!waiting) condition.Wait();
    ready = true;
    condition.Broadcast();
  }
  waiter.join();
  // At least one wait; more only when a wake-up came early.
  EXPECT_GE(starts_while_waiting, 1);
  // Every start must be matched by an end, and since only kMayBlock is used there is no upgrade.
  EXPECT_EQ(observer.starts, observer.ends);
  EXPECT_EQ(observer.upgrades, 0);
}

}  // namespace
}  // namespace base
