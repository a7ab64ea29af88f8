// The small building blocks of the sequence manager: flags, the work
// tracker, thread binding, task order and timing, wake-up notices.
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/test/fake_thread_controller.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/threading/platform_thread.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

TEST(AtomicFlagSetTest, GroupsGrowShrinkAndSweepOncePerRaise) {
  AtomicFlagSet set(AssociatedThreadId::CreateBound());
  std::vector<int> runs(65, 0);
  std::vector<AtomicFlagSet::Flag> flags;
  for (int i = 0; i < 65; ++i) {
    flags.push_back(set.AddFlag(BindRepeating(
        [](std::vector<int>* runs, int i) { ++(*runs)[i]; }, &runs, i)));
  }
  EXPECT_EQ(set.GroupCountForTesting(), 2u);

  flags[3].SetActive(true);
  flags[3].SetActive(true);
  flags[64].SetActive(true);
  flags[5].SetActive(true);
  flags[5].SetActive(false);
  set.RunActiveCallbacks();
  EXPECT_EQ(runs[3], 1);
  EXPECT_EQ(runs[64], 1);
  EXPECT_EQ(runs[5], 0);
  set.RunActiveCallbacks();  // Lowered by the sweep.
  EXPECT_EQ(runs[3], 1);

  // A flag of the full group goes back: the group takes the next flag.
  flags[10].ReleaseAtomicFlag();
  AtomicFlagSet::Flag reused = set.AddFlag(BindRepeating([] {}));
  EXPECT_EQ(set.GroupCountForTesting(), 2u);
  // Emptying the one-flag group frees it.
  flags[64].ReleaseAtomicFlag();
  EXPECT_EQ(set.GroupCountForTesting(), 1u);
  flags.clear();
  reused.ReleaseAtomicFlag();
  EXPECT_EQ(set.GroupCountForTesting(), 0u);
}

TEST(AtomicFlagSetTest, FlagsRaisedFromManyThreadsAreAllSeen) {
  AtomicFlagSet set(AssociatedThreadId::CreateBound());
  std::atomic<int> runs{0};
  std::vector<AtomicFlagSet::Flag> flags;
  for (int i = 0; i < 8; ++i) {
    flags.push_back(set.AddFlag(
        BindRepeating([](std::atomic<int>* runs) { ++*runs; }, &runs)));
  }
  for (int i = 0; i < 8; ++i) {
    RunOnOtherThread(BindOnce(
        [](AtomicFlagSet::Flag* flag) { flag->SetActive(true); }, &flags[i]));
  }
  set.RunActiveCallbacks();
  EXPECT_EQ(runs.load(), 8);
}

TEST(WorkTrackerTest, AuthorizationOnlyWhenIdleAllowedAndNoReloadPending) {
  WorkTracker tracker;
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  tracker.SetRunTaskSynchronouslyAllowed(true);
  {
    SyncWorkAuthorization authorization =
        tracker.TryAcquireSyncWorkAuthorization();
    EXPECT_TRUE(authorization.IsValid());
    // Only one at a time.
    EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  }
  tracker.WillRequestReloadImmediateWorkQueue();
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  tracker.WillReloadImmediateWorkQueues();  // Also leaves idle.
  EXPECT_FALSE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
  tracker.OnIdle();
  EXPECT_TRUE(tracker.TryAcquireSyncWorkAuthorization().IsValid());
}

// The owning thread waits for a synchronous run to end before it works,
// and before it disallows synchronous running.
TEST(WorkTrackerTest, BeginningWorkWaitsForASynchronousRun) {
  for (bool disallow : {false, true}) {
    WorkTracker tracker;
    tracker.SetRunTaskSynchronouslyAllowed(true);
    std::atomic<bool> released{false};
    WaitableEvent acquired;
    class Holder : public DelegateSimpleThread::Delegate {
     public:
      Holder(WorkTracker* tracker, WaitableEvent* acquired,
             std::atomic<bool>* released)
          : tracker_(tracker), acquired_(acquired), released_(released) {}
      void Run() override {
        SyncWorkAuthorization authorization =
            tracker_->TryAcquireSyncWorkAuthorization();
        EXPECT_TRUE(authorization.IsValid());
        acquired_->Signal();
        PlatformThread::Sleep(Milliseconds(30));
        released_->store(true);
      }

     private:
      WorkTracker* tracker_;
      WaitableEvent* acquired_;
      std::atomic<bool>* released_;
    };
    Holder holder(&tracker, &acquired, &released);
    DelegateSimpleThread thread(&holder, "holder");
    thread.Start();
    acquired.Wait();
    if (disallow) {
      tracker.SetRunTaskSynchronouslyAllowed(false);
    } else {
      tracker.OnBeginWork();
    }
    EXPECT_TRUE(released.load());
    EXPECT_EQ(tracker.state_for_testing() & WorkTracker::kIdle,
              disallow ? WorkTracker::kIdle : 0u);
    thread.Join();
  }
}

TEST(AssociatedThreadIdTest, BindingAndSynchronousRuns) {
  scoped_refptr<AssociatedThreadId> id = AssociatedThreadId::CreateUnbound();
  EXPECT_FALSE(id->IsBound());
  EXPECT_FALSE(id->IsBoundToCurrentThread());
  id->BindToCurrentThread();
  EXPECT_TRUE(id->IsBoundToCurrentThread());
  RunOnOtherThread(BindOnce(
      [](AssociatedThreadId* id) {
        EXPECT_FALSE(id->IsBoundToCurrentThread());
        id->StartInSequenceWithCurrentThread();
        id->AssertInSequenceWithCurrentThread();
        id->StopInSequenceWithCurrentThread();
      },
      base::Unretained(id.get())));
  id->AssertInSequenceWithCurrentThread();
}

TEST(AssociatedThreadIdDeathTest, SecondSynchronousRunTraps) {
  scoped_refptr<AssociatedThreadId> id = AssociatedThreadId::CreateBound();
  id->StartInSequenceWithCurrentThread();
  EXPECT_DEATH(id->StartInSequenceWithCurrentThread(), "");
  id->StopInSequenceWithCurrentThread();
}

TEST(TaskOrderTest, Ordering) {
  const TimeTicks t = TimeTicks() + Seconds(5);
  struct Case {
    const char* name;
    TaskOrder a;
    TaskOrder b;
  };
  // In every case a comes before b.
  const Case cases[] = {
      {"enqueue order first", TaskOrder(2, t + Seconds(9), 9),
       TaskOrder(3, t, 0)},
      {"immediate before delayed", TaskOrder(4, TimeTicks(), 7),
       TaskOrder(4, t, 1)},
      {"run time next", TaskOrder(4, t, 9), TaskOrder(4, t + Seconds(1), 1)},
      {"sequence number last", TaskOrder(4, t, 1), TaskOrder(4, t, 2)},
      {"sequence number across the wrap",
       TaskOrder(4, t, std::numeric_limits<int32_t>::max()),
       TaskOrder(4, t, std::numeric_limits<int32_t>::min())},
      {"infinite lateness sorts last", TaskOrder(4, t + Days(365), 1),
       TaskOrder(4, TimeTicks::Max(), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.a < c.b);
    EXPECT_TRUE(c.b > c.a);
    EXPECT_FALSE(c.a >= c.b);
  }
  // A task's order uses its latest run time.
  PendingTask task(FROM_HERE, BindOnce([] {}), TimeTicks(), t);
  task.leeway = TimeDelta::Max();
  task.delay_policy = DelayPolicy::kFlexibleNoSooner;
  EXPECT_TRUE(task.latest_delayed_run_time().is_max());
}

TEST(TaskTimingTest, SecondEndKeepsTheFirst) {
  TaskTiming timing(/*has_wall_time=*/true, /*has_thread_time=*/false);
  LazyNow start(TimeTicks() + Seconds(1));
  timing.RecordTaskStart(&start);
  LazyNow end(TimeTicks() + Seconds(2));
  timing.RecordTaskEnd(&end);
  LazyNow later(TimeTicks() + Seconds(3));
  timing.RecordTaskEnd(&later);
  EXPECT_EQ(timing.state(), TaskTiming::State::kFinished);
  EXPECT_EQ(timing.end_time(), TimeTicks() + Seconds(2));
  EXPECT_EQ(timing.wall_duration(), Seconds(1));
}

// What the default wake-up queue tells the manager (and so the controller)
// as queues publish wake-ups; the non-waking queue tells nobody.
TEST(WakeUpQueueTest, NoticesOnlyWhenTheEarliestChanges) {
  TestTickClock clock;
  SequenceManagerSettings settings;
  settings.clock = &clock;
  auto controller_owner = std::make_unique<FakeThreadController>(&clock);
  FakeThreadController* controller = controller_owner.get();
  std::unique_ptr<SequenceManagerImpl> manager =
      SequenceManagerImpl::CreateUnboundWithController(
          std::move(controller_owner), std::move(settings));
  manager->BindToThread();
  uint64_t saved_timing = MessagePump::GetTimingSetting();
  MessagePump::SetTimingSettingForTesting(0);
  TaskQueueHandle a = manager->CreateTaskQueue(TaskQueueSpec(kTestTq));
  TaskQueueHandle b = manager->CreateTaskQueue(TaskQueueSpec(kTest2Tq));
  TaskQueueHandle quiet =
      manager->CreateTaskQueue(TaskQueueSpec(kNonWakingTq).SetNonWaking(true));
  auto& requests = controller->delayed_requests;
  const TimeTicks now = clock.NowTicks();

  quiet->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 1000);
  EXPECT_TRUE(requests.empty());
  CancelableTaskHandle a_late = a->task_runner()->PostCancelableDelayedTask(
      TaskRunnerRestrictionTag(), FROM_HERE, BindOnce([] {}), 50000);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.back()->time, now + Milliseconds(50));
  // Later than the top: no notice.
  b->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 80000);
  EXPECT_EQ(requests.size(), 1u);
  // Same wake-up for the same queue again: no notice.
  a->task_runner()->PostDelayedTask(FROM_HERE, BindOnce([] {}), 60000);
  EXPECT_EQ(requests.size(), 1u);
  // Earlier: a notice.
  CancelableTaskHandle b_early = b->task_runner()->PostCancelableDelayedTask(
      TaskRunnerRestrictionTag(), FROM_HERE, BindOnce([] {}), 10000);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back()->time, now + Milliseconds(10));
  // Cancelling the top recomputes: back to a's 50 ms.
  b_early.CancelTask();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.back()->time, now + Milliseconds(50));

  // Two due queues are both woken in one step, and the non-waking queue's
  // due task moves too.
  clock.Advance(Milliseconds(85));
  int ran = 0;
  while (true) {
    LazyNow select(&clock);
    std::optional<SelectedTask> selected = manager->SelectNextTask(
        &select, WorkSource::SelectTaskOption::kDefault);
    if (!selected) break;
    std::move(selected->task.task).Run();
    selected.reset();
    LazyNow after(&clock);
    manager->DidRunTask(&after);
    ++ran;
  }
  EXPECT_EQ(ran, 4);
  // The last entry left: the manager hears of no wake-up at all.
  EXPECT_FALSE(requests.back().has_value());
  a.reset();
  b.reset();
  quiet.reset();
  manager.reset();
  MessagePump::SetTimingSettingForTesting(saved_timing);
}

}  // namespace
}  // namespace base::sequence_manager::internal
