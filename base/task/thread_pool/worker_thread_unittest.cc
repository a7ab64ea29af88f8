#include <memory>
#include <utility>

#include "base/task/thread_pool/counted_back_ref.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class IdleDelegate : public WorkerThreadDelegate {
 public:
  void OnThreadStart(WorkerThread*) override {}
  AdmittedSource FetchWork(WorkerThread*) override { return {}; }
  AdmittedSource ReturnAndFetchWork(AdmittedSource, WorkerThread*) override {
    return {};
  }
  TimeDelta SleepTimeout() override { return TimeDelta::Max(); }
};

TEST(ThreadPoolWorkerTest, StartAfterExitRequestCreatesNoThread) {
  TaskTracker tracker;
  auto worker = MakeRefCounted<WorkerThread>(ThreadType::kDefault,
                                             std::make_unique<IdleDelegate>(),
                                             tracker.MakeBackRef(), 0);
  worker->RequestExit();
  EXPECT_TRUE(worker->Start());
  EXPECT_TRUE(worker->ShouldExit());
  worker->JoinForTesting();  // nothing to join
}

TEST(ThreadPoolWorkerTest, StartedWorkerSleepsUntilJoined) {
  TaskTracker tracker;
  auto worker = MakeRefCounted<WorkerThread>(ThreadType::kBackground,
                                             std::make_unique<IdleDelegate>(),
                                             tracker.MakeBackRef(), 0);
  ASSERT_TRUE(worker->Start());
  worker->WakeUp();  // finds no work and sleeps again
  worker->JoinForTesting();
}

// A reset skips the event when no signal came since the last one; it must
// still clear every signal that is pending, including one that came after
// an earlier signal was consumed by a wait.
TEST(ThreadPoolWorkerTest, ResetClearsEveryPendingWakeUp) {
  IdleDelegate delegate;
  WaitableEvent& event = delegate.wake_up_event();

  delegate.SignalWakeUp();
  delegate.ResetWakeUp();
  EXPECT_FALSE(event.IsSignaled());

  delegate.SignalWakeUp();
  EXPECT_TRUE(delegate.TimedWait(Milliseconds(1)));  // consumes it
  delegate.ResetWakeUp();
  delegate.SignalWakeUp();
  delegate.ResetWakeUp();
  EXPECT_FALSE(event.IsSignaled());

  // Nothing pending: the reset leaves a later signal alone.
  delegate.ResetWakeUp();
  delegate.SignalWakeUp();
  EXPECT_TRUE(event.IsSignaled());
}

TEST(ThreadPoolWorkerTest, PurgeDelayEndsOnWholeSeconds) {
  IdleDelegate delegate;
  const TimeTicks first = TimeTicks() + Seconds(1000) + Milliseconds(250);
  delegate.set_first_sleep_time_for_testing(first);
  struct {
    TimeDelta since_first;
    TimeDelta at_least;
    TimeDelta at_most;
  } const kCases[] = {
      // Early in the process: until about a minute later.
      {TimeDelta(), Seconds(60), Seconds(61)},
      {Seconds(30), Seconds(60), Seconds(61)},
      // Later: within the next second or two.
      {Seconds(61), Seconds(1), Seconds(2)},
  };
  for (const auto& c : kCases) {
    const TimeTicks now = first + c.since_first;
    const TimeDelta delay = delegate.PurgeDelay(now);
    EXPECT_GE(delay, c.at_least);
    EXPECT_LE(delay, c.at_most);
    EXPECT_EQ(0, (now + delay).ToInternalValue() % 1000000);
  }
}

// The owner's base reference: the count can only reach zero once the owner
// waits, however the other references come and go before that.
TEST(ThreadPoolCountedBackRefTest, ReachesZeroOnlyWhileTheOwnerWaits) {
  int owner = 0;
  CountedBackRefCounter counter;
  {
    CountedBackRef<int> a(&owner, &counter);
    CountedBackRef<int> b = a;
    EXPECT_EQ(3, counter.CountForTesting());
  }
  // Every reference is gone, the owner's remains: no trap here.
  EXPECT_EQ(1, counter.CountForTesting());

  // The last reference is dropped from another thread while the owner
  // waits.
  struct Dropper : PlatformThread::Delegate {
    std::unique_ptr<CountedBackRef<int>> ref;
    void ThreadMain() override {
      PlatformThread::Sleep(Milliseconds(20));
      ref.reset();
    }
  } dropper;
  dropper.ref = std::make_unique<CountedBackRef<int>>(&owner, &counter);
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(0, &dropper, &handle));
  counter.WaitForNoReferences();
  EXPECT_EQ(0, counter.CountForTesting());
  PlatformThread::Join(handle);
}

}  // namespace
}  // namespace base
