/*
 * Exercises ThreadControllerImpl under a pump the test scripts, through a SequenceManagerImpl that
 * owns the controller. It covers batching, deduplicated wake-ups, delayed wake-up capping, nested
 * run loops and the work-item counter. WorkRequestDeduplicator is also driven directly, state by
 * state, and RunPhaseTracker is driven through a FakeThreadController and a test clock and checked
 * by the histograms it records. The last test runs a real UI thread on which tasks and window
 * messages take turns.
 */
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/test/fake_thread_controller.h"
#include "base/task/sequence_manager/thread_controller_impl.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/thread.h"
#include "base/win/message_window.h"
#include "gtest/gtest.h"
#include "win32/user32/window_messages.h"

namespace base::sequence_manager::internal {
namespace {

// A pump the test drives: Run loops over DoWork and DoIdleWork and stops
// where a real pump would go to sleep.
class ScriptedPump : public MessagePump {
 public:
  void Run(Delegate* delegate) override {
    // Nested runs save keep_running_ and restore it on exit, so quitting an inner loop does not
    // stop the outer one.
    const bool was_running = std::exchange(keep_running_, true);
    while (keep_running_) {
      NextWorkInfo info = delegate->DoWork();
      last_info = info;
      if (!keep_running_) break;
      // An immediate answer calls DoWork again without idle work in between.
      if (info.is_immediate()) continue;
      delegate->DoIdleWork();
      if (!keep_running_) break;
      ++sleeps;
      // The cap of 1000 idle passes keeps a test that never quits from looping forever.
      if (sleeps > 1000) break;  // A real pump would wait here.
    }
    keep_running_ = was_running;
  }
  void Quit() override { keep_running_ = false; }
  void ScheduleWork() override { ++schedule_work_calls; }
  void ScheduleDelayedWork(const NextWorkInfo& info) override {
    delayed.push_back(info);
  }

  // Atomic because posts from other threads call ScheduleWork.
  std::atomic<int> schedule_work_calls{0};
  std::vector<NextWorkInfo> delayed;
  NextWorkInfo last_info;
  int sleeps = 0;

 private:
  bool keep_running_ = false;
};

class ThreadControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The pump timing setting is process-wide. It is set to 0 for each test and restored in
    // TearDown, since the delayed wake-up test changes it per case.
    saved_timing_ = MessagePump::GetTimingSetting();
    MessagePump::SetTimingSettingForTesting(0);
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    auto controller = ThreadControllerImpl::Create(settings);
    // The raw pointer stays valid while manager_ owns the controller; TearDown releases the runner
    // and queue before the manager.
    controller_ = controller.get();
    manager_ = SequenceManagerImpl::CreateUnboundWithController(
        std::move(controller), std::move(settings));
    queue_ = manager_->CreateTaskQueue(TaskQueueSpec(kTestTq));
    manager_->SetDefaultTaskQueue(queue_.get());
    runner_ = queue_->task_runner();
  }

  void TearDown() override {
    runner_ = nullptr;
    queue_.reset();
    manager_.reset();
    MessagePump::SetTimingSettingForTesting(saved_timing_);
  }

  ScriptedPump* Bind() {
    auto pump = std::make_unique<ScriptedPump>();
    // The raw pointer is returned so tests can read the pump's counters after ownership passes to
    // the manager.
    ScriptedPump* raw = pump.get();
    manager_->BindToMessagePump(std::move(pump));
    return raw;
  }

  // Each returned closure appends its entry to log_ when it runs, so the log shows task order.
  OnceClosure Log(std::string entry) {
    return BindOnce([](std::vector<std::string>* log,
                       std::string entry) { log->push_back(std::move(entry)); },
                    &log_, std::move(entry));
  }

  TestTickClock clock_;
  ThreadControllerImpl* controller_ = nullptr;
  std::unique_ptr<SequenceManagerImpl> manager_;
  TaskQueueHandle queue_;
  scoped_refptr<SingleThreadTaskRunner> runner_;
  std::vector<std::string> log_;
  uint64_t saved_timing_ = 0;
};

TEST_F(ThreadControllerTest, BatchRunsUpToItsSizeThenAsksAgainAtOnce) {
  Bind();
  manager_->SetWorkBatchSize(3);
  for (int i = 0; i < 5; ++i) runner_->PostTask(FROM_HERE, Log("t"));
  // Five tasks in a batch of three: the first DoWork runs three and answers immediate because
  // tasks remain. The second runs the last two and reports no delayed work.
  MessagePump::NextWorkInfo info = controller_->DoWork();
  EXPECT_EQ(log_.size(), 3u);
  EXPECT_TRUE(info.is_immediate());
  info = controller_->DoWork();
  EXPECT_EQ(log_.size(), 5u);
  EXPECT_TRUE(info.has_no_delayed_work());
}

TEST_F(ThreadControllerTest, WorkRequestedDuringDoWorkDoesNotWakeThePump) {
  ScriptedPump* pump = Bind();
  runner_->PostTask(FROM_HERE, Log("first"));
  // Counted after the first post; the later post and the DoWork calls below must not add to it.
  const int before = pump->schedule_work_calls.load();
  runner_->PostTask(
      FROM_HERE,
      BindOnce(
          [](scoped_refptr<SingleThreadTaskRunner> runner, OnceClosure task) {
            RunOnOtherThread(BindOnce(
                [](scoped_refptr<SingleThreadTaskRunner> runner,
                   OnceClosure task) {
                  runner->PostTask(FROM_HERE, std::move(task));
                },
                runner, std::move(task)));
          },
          runner_, Log("from another thread")));
  // The first post into the empty queue asked once; the rest did not.
  EXPECT_EQ(pump->schedule_work_calls.load(), before);
  // Two per batch: "first" and the task that posts from another thread. That post lands while the
  // word is in work, so it only sets the pending bit, and DoWork answers immediate instead of
  // calling ScheduleWork.
  manager_->SetWorkBatchSize(2);
  MessagePump::NextWorkInfo info = controller_->DoWork();
  EXPECT_EQ(pump->schedule_work_calls.load(), before);
  EXPECT_TRUE(info.is_immediate());
  // The second step runs the task posted from the other thread.
  controller_->DoWork();
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "from another thread"}));
}

TEST_F(ThreadControllerTest, BindingAfterARequestSchedulesWorkAtOnce) {
  runner_->PostTask(FROM_HERE, Log("early"));
  // The post before binding set only the pending bit; binding turns it into exactly one
  // ScheduleWork.
  ScriptedPump* pump = Bind();
  EXPECT_EQ(pump->schedule_work_calls.load(), 1);
  controller_->DoWork();
  EXPECT_EQ(log_, std::vector<std::string>{"early"});
}

// What DoWork reports for the next delayed task.
TEST_F(ThreadControllerTest, DelayedWakeUpsAreCappedAndPreciseHasNoLeeway) {
  struct Case {
    const char* name;
    TimeDelta delay;
    DelayPolicy policy;
    int leeway_ms;
    TimeDelta expected_delay;
    TimeDelta expected_leeway;
  };
  // Two days ahead is capped by kMaxDelayedWorkAhead to now+1 day; a precise wake-up drops its
  // leeway of 8; a flexible one keeps its 8 ms.
  const Case cases[] = {
      {"two days ahead is one day", Days(2), DelayPolicy::kFlexibleNoSooner, 0,
       Days(1), TimeDelta()},
      {"precise has no leeway", Milliseconds(20), DelayPolicy::kPrecise, 8,
       Milliseconds(20), TimeDelta()},
      {"flexible keeps its leeway", Milliseconds(100),
       DelayPolicy::kFlexibleNoSooner, 8, Milliseconds(100), Milliseconds(8)},
  };
  Bind();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pump timing setting is set per case from leeway_ms; TearDown restores the value saved in
    // SetUp.
    MessagePump::SetTimingSettingForTesting(static_cast<uint64_t>(c.leeway_ms)
                                            << 1);
    const TimeTicks now = clock_.NowTicks();
    CancelableTaskHandle handle = runner_->PostCancelableDelayedTaskAt(
        TaskRunnerRestrictionTag(), FROM_HERE, BindOnce([] {}), now + c.delay,
        c.policy);
    MessagePump::NextWorkInfo info = controller_->DoWork();
    EXPECT_EQ(info.delayed_run_time - now, c.expected_delay);
    EXPECT_EQ(info.leeway, c.expected_leeway);
    // Cancelled so the next case's DoWork sees only its own delayed task.
    handle.CancelTask();
  }
}

TEST_F(ThreadControllerTest, NestedRunsRunTasksOnlyWhenAllowed) {
  struct Case {
    RunLoop::Type type;
    std::vector<std::string> expected;
  };
  // With tasks allowed, Run turns execution back on inside the outer task, so "inner" runs before
  // "outer done". With the default type the flag stays off, the nested loop runs nothing and quits
  // when idle, and "inner" runs afterwards.
  const Case cases[] = {
      {RunLoop::Type::kNestableTasksAllowed, {"outer", "inner", "outer done"}},
      {RunLoop::Type::kDefault, {"outer", "outer done", "inner"}},
  };
  Bind();
  for (const Case& c : cases) {
    log_.clear();
    runner_->PostTask(
        FROM_HERE, BindOnce(
                       [](ThreadControllerTest* test, RunLoop::Type type) {
                         test->log_.push_back("outer");
                         test->runner_->PostTask(FROM_HERE, test->Log("inner"));
                         RunLoop nested(type);
                         // Quits once idle, so a nested loop that may not run "inner" still
                         // returns.
                         nested.QuitWhenIdle();
                         nested.Run();
                         test->log_.push_back("outer done");
                       },
                       this, c.type));
    RunLoop run_loop;
    run_loop.QuitWhenIdle();
    run_loop.Run();
    EXPECT_EQ(log_, c.expected);
  }
}

TEST_F(ThreadControllerTest, WorkItemCounterSkipsZeroWhenItWraps) {
  // The uint32 maximum plus one wraps to 0, which Increment turns into 1 because 0 means no work
  // yet.
  uint32_t counter = std::numeric_limits<uint32_t>::max();
  WorkItemCounter::Increment(&counter);
  EXPECT_EQ(counter, 1u);
  Bind();
  runner_->PostTask(FROM_HERE, Log("t"));
  controller_->DoWork();
  // After a DoWork that ran a task, the thread's counter is nonzero.
  EXPECT_NE(*WorkItemCounter::ForCurrentThread(), 0u);
}

TEST(WorkRequestDeduplicatorTest, OnlyTheFirstRequestOfAnIdleThreadWakesIt) {
  using Should = WorkRequestDeduplicator::ShouldScheduleWork;
  WorkRequestDeduplicator deduplicator(AssociatedThreadId::CreateUnbound());
  // The unbound word is 0: the request sets the pending bit, but the word is not kIdle, so it
  // answers kNotNeeded; binding then finds the bit and asks for a wake-up.
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);  // Unbound.
  EXPECT_EQ(deduplicator.BindToCurrentThread(), Should::kScheduleImmediate);
  // In work (5): a request makes the word 7 and asks for nothing, and a delayed request sees a
  // non-idle word.
  deduplicator.OnWorkStarted();
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.OnDelayedWorkRequested(), Should::kNotNeeded);
  // Asked for while checking: the step must go on.
  EXPECT_EQ(deduplicator.DidCheckForMoreWork(false),
            Should::kScheduleImmediate);
  // No request this time: the check leaves 4, kIdle, so the delayed request and the first
  // immediate request each ask, and a second request finds the pending bit.
  deduplicator.OnWorkStarted();
  EXPECT_EQ(deduplicator.DidCheckForMoreWork(false), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.OnDelayedWorkRequested(), Should::kScheduleImmediate);
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kScheduleImmediate);
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
}

// The states a busy thread goes through, including the steps that find the
// word already as they would set it and skip the write.
TEST(WorkRequestDeduplicatorTest, StatesOfABusyThread) {
  using Should = WorkRequestDeduplicator::ShouldScheduleWork;
  using D = WorkRequestDeduplicator;
  WorkRequestDeduplicator deduplicator(AssociatedThreadId::CreateUnbound());
  deduplicator.BindToCurrentThread();
  // Word values: kIdle is 4, kWorkPending 6, kInWork 5, and 7 is in work with a request pending.
  EXPECT_EQ(deduplicator.state_for_testing(), D::kIdle);
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kScheduleImmediate);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kWorkPending);
  // Already pending: answered from a read, the word unchanged.
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kWorkPending);
  deduplicator.OnWorkStarted();
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork);
  // The second OnWorkStarted finds 5 already there and skips the store.
  deduplicator.OnWorkStarted();
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork);
  // A request during the step is kept for the check.
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork | D::kWorkPendingBit);
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork | D::kWorkPendingBit);
  // The check clears it, and a clear word is left alone.
  deduplicator.WillCheckForMoreWork();
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork);
  deduplicator.WillCheckForMoreWork();
  EXPECT_EQ(deduplicator.state_for_testing(), D::kInWork);
  // An immediate next task stores kWorkPending (6) and asks for the next step.
  EXPECT_EQ(deduplicator.DidCheckForMoreWork(true), Should::kScheduleImmediate);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kWorkPending);
  deduplicator.OnWorkStarted();
  deduplicator.WillCheckForMoreWork();
  // A request after WillCheckForMoreWork's load makes the word 7; DidCheckForMoreWork's fetch_and
  // leaves 6 and asks for another step, so the request is not lost.
  EXPECT_EQ(deduplicator.OnWorkRequested(), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.DidCheckForMoreWork(false),
            Should::kScheduleImmediate);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kWorkPending);
  // A pass with no requests ends at kIdle.
  deduplicator.OnWorkStarted();
  deduplicator.WillCheckForMoreWork();
  EXPECT_EQ(deduplicator.DidCheckForMoreWork(false), Should::kNotNeeded);
  EXPECT_EQ(deduplicator.state_for_testing(), D::kIdle);
}

// Run levels: how long the thread stays idle, by the length class of the
// idle period.
TEST(ThreadControllerRunLevelTest, IdleDurationHistogramsByLength) {
  struct Case {
    TimeDelta idle;
    bool any;
    bool short_form;
    bool medium_form;
  };
  // Whether 500 µs counts in the short form depends on the clock's resolution, so that expectation
  // follows the platform.
  const bool high_resolution = TimeTicks::IsHighResolution();
  // 5 ms counts in Any and Medium; 500 µs counts in Any, and in Short only on a high-resolution
  // clock; 2 s counts only in Any.
  const Case cases[] = {
      {Milliseconds(5), true, false, true},
      {Microseconds(500), true, high_resolution, false},
      {Seconds(2), true, false, false},
  };
  const std::string name = "Scheduling.ThreadController.IdleDuration";
  for (const Case& c : cases) {
    TestTickClock clock;
    FakeThreadController controller(&clock);
    RunPhaseTracker& tracker = controller.run_phase_tracker();
    tracker.SetSamplingForTesting(true);
    HistogramTester histograms;
    TimeTicks t = clock.NowTicks();
    {
      LazyNow now(t);
      tracker.OnRunLoopStarted(RunPhaseTracker::State::kInBetweenWorkItems,
                               now);
    }
    {
      // 1 ms of activity after the loop starts, then idle; the wake-up below closes an idle period
      // of c.idle.
      t += Milliseconds(1);
      LazyNow now(t);
      tracker.OnIdle(now);
    }
    {
      t += c.idle;
      LazyNow now(t);
      tracker.OnWorkStarted(now);
    }
    EXPECT_EQ(histograms.GetTotalCount(name + ".Any.Other"), c.any ? 1 : 0);
    EXPECT_EQ(histograms.GetTotalCount(name + ".Short.Other"),
              c.short_form ? 1 : 0);
    EXPECT_EQ(histograms.GetTotalCount(name + ".Medium.Other"),
              c.medium_form ? 1 : 0);
    // The 1 ms active interval is recorded once in every case.
    EXPECT_EQ(
        histograms.GetTotalCount(
            "Scheduling.ThreadController.ActiveIntervalDuration.Any.Other"),
        1);
    {
      // Closes the work item and the loop so the tracker ends balanced before the next case.
      LazyNow now(t);
      tracker.OnWorkEnded(now, 1);
      tracker.OnIdle(now);
    }
    tracker.OnRunLoopEnded();
  }
}

TEST(ThreadControllerRunLevelTest, ZeroLengthActiveIntervalIsAllOnCpu) {
  TestTickClock clock;
  FakeThreadController controller(&clock);
  RunPhaseTracker& tracker = controller.run_phase_tracker();
  tracker.SetSamplingForTesting(true);
  HistogramTester histograms;
  LazyNow now(clock.NowTicks());
  tracker.OnRunLoopStarted(RunPhaseTracker::State::kInBetweenWorkItems, now);
  // Idle at the same instant the loop started: the zero-length active interval lands in bucket
  // 100, in both Any and Short.
  tracker.OnIdle(now);
  const std::string name =
      "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage";
  EXPECT_EQ(histograms.GetBucketCount(name + ".Any.Other", 100), 1);
  EXPECT_EQ(histograms.GetBucketCount(name + ".Short.Other", 100), 1);
  tracker.OnRunLoopEnded();
}

TEST(ThreadControllerRunLevelTest, PhaseTimeIsFlushedInWholeMilliseconds) {
  TestTickClock clock;
  FakeThreadController controller(&clock);
  RunPhaseTracker& tracker = controller.run_phase_tracker();
  // A linear histogram handed to the tracker for phase accounting; the checks read one of its
  // buckets.
  HistogramBase* phases =
      LinearHistogram::FactoryGet("Test.ThreadControllerPhases", 1, 8, 9, 0);
  tracker.EnablePhaseAccounting(phases);
  HistogramTester histograms;
  TimeTicks t = clock.NowTicks();
  LazyNow start(t);
  tracker.OnRunLoopStarted(RunPhaseTracker::State::kIdle, start);
  {
    LazyNow now(t);
    tracker.OnWorkStarted(now);  // A wake-up: phase accounting starts.
    tracker.OnApplicationTaskSelected(TimeTicks(), now);
  }
  {
    // 150.7 ms of application task: 150 samples, 0.7 ms kept.
    t += Microseconds(150700);
    LazyNow now(t);
    tracker.OnWorkEnded(now, 1);
  }
  // Whole milliseconds only: 150 samples after the first task.
  EXPECT_EQ(histograms.GetBucketCount("Test.ThreadControllerPhases", 5), 150);
  {
    LazyNow now(t);
    tracker.OnWorkStarted(now);
    tracker.OnApplicationTaskSelected(TimeTicks(), now);
    // 99.3 ms more: with the 0.7 ms kept, exactly 100.
    t += Microseconds(99300);
    LazyNow later(t);
    tracker.OnWorkEnded(later, 1);
  }
  // 150 + 100 = 250 samples, with the carried 0.7 ms completing the 100th.
  EXPECT_EQ(histograms.GetBucketCount("Test.ThreadControllerPhases", 5), 250);
  LazyNow end(t);
  tracker.OnIdle(end);
  tracker.OnRunLoopEnded();
}

// A thread built bottom-up on the sequence manager with a UI pump: a task
// sends a window message, whose handler posts the next task, and so on.
TEST(SequenceManagerThreadTest, TasksAndWindowMessagesInterleave) {
  AtExitManager at_exit;
  Thread thread("ui");
  // A UI pump, so the thread handles window messages between tasks.
  ASSERT_TRUE(thread.StartWithOptions(Thread::Options(MessagePumpType::kUI)));
  struct State {
    std::unique_ptr<win::MessageWindow> window;
    std::vector<std::string> log;
    int steps = 0;
    WaitableEvent done;
  };
  State state;
  // Task posts a message to the window. The handler logs it and posts the next Task through the
  // thread's default runner until the third message signals done.
  struct Steps {
    static void Task(State* state) {
      state->log.push_back("task" + std::to_string(state->steps));
      win32::PostMessageW(state->window->hwnd(), win32::WM_USER + 7, 0, 0);
    }
    static bool Message(State* state, win32::UINT message, win32::WPARAM,
                        win32::LPARAM, win32::LRESULT* result) {
      // Other messages return false and are not handled here.
      if (message != win32::WM_USER + 7) return false;
      *result = 0;
      state->log.push_back("message" + std::to_string(state->steps));
      // steps counts handled messages; three rounds give task0 through message2.
      if (++state->steps == 3) {
        state->done.Signal();
      } else {
        SingleThreadTaskRunner::GetThreadDefault()->PostTask(
            FROM_HERE, BindOnce(&Steps::Task, state));
      }
      return true;
    }
  };
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](State* state) {
                       // Created on the UI thread, so its messages are delivered on that thread.
                       state->window = std::make_unique<win::MessageWindow>();
                       ASSERT_TRUE(state->window->Create(
                           BindRepeating(&Steps::Message, state)));
                       Steps::Task(state);
                     },
                     &state));
  state.done.Wait();
  WaitableEvent cleaned;
  // The window is destroyed on the thread that created it, before Stop.
  thread.task_runner()->PostTask(FROM_HERE,
                                 BindOnce(
                                     [](State* state, WaitableEvent* cleaned) {
                                       state->window.reset();
                                       cleaned->Signal();
                                     },
                                     &state, &cleaned));
  cleaned.Wait();
  thread.Stop();
  EXPECT_EQ(state.log,
            (std::vector<std::string>{"task0", "message0", "task1", "message1",
                                      "task2", "message2"}));
  // After Stop, the runner refuses new tasks.
  EXPECT_FALSE(thread.task_runner()->PostTask(FROM_HERE, BindOnce([] {})));
}

}  // namespace
}  // namespace base::sequence_manager::internal
