/*
 * Exercises SequenceManagerImpl and TaskQueueImpl without a real run loop: a FakeThreadController
 * and a TestTickClock stand in for the thread and time, and the fixture selects and runs tasks
 * itself through SelectNextTask and DidRunTask. Most tasks only append a string to log_, so a test
 * posts work, moves the clock by hand, drains the manager and compares the log with the order it
 * expects. Queues are kept alive by handles in queues_, and clearing that vector unregisters them,
 * which several tests do from inside a running task. The cases cover priority order, fences,
 * delayed-task policies and leeway, cancellation, nested loops, memory reclaim, wake-ups, runner
 * references and the execution fence registry.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/memory/weak_ptr.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/execution_fence.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/test/fake_thread_controller.h"
#include "base/task/sequence_manager/work_queue.h"
#include "gtest/gtest.h"

namespace base::sequence_manager::internal {
namespace {

using Option = WorkSource::SelectTaskOption;

// Task target that can be cancelled without a handle: tasks bound to its weak pointers are dropped
// or run as nothing once weak_factory is invalidated. Run appends the entry to the log it is
// given.
struct Target {
  void Run(std::vector<std::string>* log, std::string entry) {
    log->push_back(std::move(entry));
  }
  // Tests call InvalidateAll on this factory to cancel every task bound through it at once,
  // whether the task sits in a delayed heap or an immediate queue.
  WeakPtrFactory<Target> weak_factory{this};
};

// Notes each task's queue time as it starts.
class QueueTimeObserver : public TaskRunObserver {
 public:
  void WillProcessTask(const PendingTask& task, bool) override {
    // Filled in the order tasks start. The vector is never cleared, so one observer covers one
    // case.
    queue_times.push_back(task.queue_time);
  }
  void DidProcessTask(const PendingTask&) override {}
  std::vector<TimeTicks> queue_times;
};

// Fixture that owns the manager, its queues and a shared log. Every queue pointer it hands out
// stays valid only while its handle sits in queues_.
class SequenceManagerTest : public ::testing::Test {
 public:
  // The timing setting is process-wide, so it is saved before the leeway is forced to zero and
  // restored in TearDown. With zero leeway, delayed tasks become due exactly at their run time
  // unless a case sets its own leeway.
  void SetUp() override {
    saved_timing_ = MessagePump::GetTimingSetting();
    SetLeeway(TimeDelta());
    CreateManager();
  }

  // Three priorities, numbered 0 to 2 with 0 the most important, and new queues start at 1.
  // add_queue_time_to_tasks makes each task carry the queue_time that QueueTimeObserver records.
  // controller_ is a non-owning pointer into the manager, so it is valid only while manager_
  // lives. Tests that reset manager_ call this again before making new queues.
  void CreateManager() {
    SequenceManagerSettings settings;
    settings.clock = &clock_;
    settings.priority_count = 3;
    settings.default_priority = 1;
    settings.add_queue_time_to_tasks = true;
    auto controller = std::make_unique<FakeThreadController>(&clock_);
    controller_ = controller.get();
    manager_ = SequenceManagerImpl::CreateUnboundWithController(
        std::move(controller), std::move(settings));
    manager_->BindToThread();
  }

  // The queue handles are released while the manager still exists, so each queue is unregistered
  // from a live manager before the manager itself is destroyed.
  void TearDown() override {
    queues_.clear();
    manager_.reset();
    MessagePump::SetTimingSettingForTesting(saved_timing_);
  }

  // Stores the leeway in milliseconds, shifted left by one bit, in the global timing setting. It
  // affects any manager in the process until TearDown restores the saved value.
  static void SetLeeway(TimeDelta leeway) {
    MessagePump::SetTimingSettingForTesting(
        static_cast<uint64_t>(leeway.InMilliseconds()) << 1);
  }

  // The handle goes into queues_ and only a raw pointer comes back. Clearing queues_ unregisters
  // every queue made here and leaves those pointers dangling, so tests clear it only once they are
  // done with them.
  TaskQueueImpl* CreateQueue(TaskQueueSpec spec = TaskQueueSpec(kTestTq)) {
    queues_.push_back(manager_->CreateTaskQueue(spec));
    return queues_.back().get();
  }

  // The closure writes into the fixture's log_, so it must run or be destroyed before the fixture
  // goes away.
  OnceClosure Log(std::string entry) {
    return BindOnce([](std::vector<std::string>* log,
                       std::string entry) { log->push_back(std::move(entry)); },
                    &log_, std::move(entry));
  }

  // Selects and runs one task the way the thread controller does.
  bool RunOne(Option option = Option::kDefault) {
    // LazyNow reads the test clock only if selection needs the time. Returns false when nothing
    // can run now, for example when the only tasks are delayed and not yet due or are held back by
    // a fence.
    LazyNow select_now(&clock_);
    std::optional<SelectedTask> selected =
        manager_->SelectNextTask(&select_now, option);
    if (!selected) return false;
    std::move(selected->task.task).Run();
    // The selected task and everything it holds are destroyed before the manager is told the task
    // has finished.
    selected.reset();
    LazyNow after_now(&clock_);
    manager_->DidRunTask(&after_now);
    return true;
  }

  // Never advances the clock, so delayed tasks that are not yet due stay queued. The count
  // includes tasks the manager selects but that run as nothing, such as one whose cancel handle is
  // gone.
  int RunUntilIdle() {
    int count = 0;
    while (RunOne()) ++count;
    return count;
  }

  // Returns nullopt when nothing is pending. With kSkipDelayedTask, delayed tasks are left out of
  // the answer.
  std::optional<WakeUp> PendingWakeUp(Option option = Option::kDefault) {
    LazyNow now(&clock_);
    return manager_->GetPendingWakeUp(&now, option);
  }

  // Time moves only when a test calls Advance or SetNow, which keeps delays and wake-up times
  // exact.
  TestTickClock clock_;
  FakeThreadController* controller_ = nullptr;
  std::unique_ptr<SequenceManagerImpl> manager_;
  // Handles for every queue made through CreateQueue; clearing this unregisters the queues.
  std::vector<TaskQueueHandle> queues_;
  std::vector<std::string> log_;
  // Timing setting read in SetUp and written back in TearDown.
  uint64_t saved_timing_ = 0;
};

// Each case posts tasks named by their index to the queues of the given
// priorities (0 most important); tasks run by priority, then in order.
TEST_F(SequenceManagerTest, PrioritiesDecideTheOrder) {
  struct Case {
    std::vector<uint8_t> post_priorities;
    std::vector<std::string> expected;
  };
  // Worked case {1,1,0,2,0}: tasks 2 and 4 were posted at priority 0 and run first, in posting
  // order, then 0 and 1 at priority 1, then 3 at priority 2, giving "2","4","0","1","3".
  const Case cases[] = {
      {{2, 1, 0}, {"2", "1", "0"}},
      {{1, 1, 0, 2, 0}, {"2", "4", "0", "1", "3"}},
      {{2, 2, 2}, {"0", "1", "2"}},
      {{0, 2, 1, 0}, {"0", "3", "2", "1"}},
  };
  // Each case builds three fresh queues. Clearing queues_ at the end of the case unregisters them,
  // so the next case starts with no tasks left over.
  for (const Case& c : cases) {
    log_.clear();
    TaskQueueImpl* by_priority[3];
    for (uint8_t p = 0; p < 3; ++p) {
      by_priority[p] = CreateQueue();
      // Queues are created at the default priority 1 and then moved to p, so queue p runs at
      // priority p.
      by_priority[p]->SetQueuePriority(p);
    }
    for (size_t i = 0; i < c.post_priorities.size(); ++i) {
      by_priority[c.post_priorities[i]]->task_runner()->PostTask(
          FROM_HERE, Log(std::to_string(i)));
    }
    RunUntilIdle();
    EXPECT_EQ(log_, c.expected);
    queues_.clear();
  }
}

// The converted posting priority handed out with each selected task follows
// the queue's priority as it is at selection, including after a change.
TEST_F(SequenceManagerTest, SelectedTasksCarryTheirConvertedPriority) {
  // The queues belong to the old manager, so they are released before that manager is destroyed
  // and rebuilt with a converter.
  queues_.clear();
  manager_.reset();
  SequenceManagerSettings settings;
  settings.clock = &clock_;
  settings.priority_count = 3;
  settings.default_priority = 1;
  // Maps priority p to 100 + 10 * p: 0 gives 100, 1 gives 110 and 2 gives 120.
  settings.posting_priority_converter =
      BindRepeating([](uint8_t priority) { return 100 + 10 * priority; });
  manager_ = SequenceManagerImpl::CreateUnboundWithController(
      std::make_unique<FakeThreadController>(&clock_), std::move(settings));
  manager_->BindToThread();
  TaskQueueImpl* high = CreateQueue();
  high->SetQueuePriority(0);
  TaskQueueImpl* low = CreateQueue();
  low->SetQueuePriority(2);
  const auto post = [this](TaskQueueImpl* queue, int count) {
    for (int i = 0; i < count; ++i)
      queue->task_runner()->PostTask(FROM_HERE, Log("task"));
  };
  // Returns the selected task's priority and converted posting priority, or (-1, -1) when nothing
  // can be selected. It runs and finishes the task the same way RunOne does.
  const auto select_one = [this]() -> std::pair<int, int32_t> {
    LazyNow now(&clock_);
    std::optional<SelectedTask> selected =
        manager_->SelectNextTask(&now, Option::kDefault);
    if (!selected) return {-1, -1};
    const std::pair<int, int32_t> seen{selected->priority,
                                       selected->posting_priority};
    std::move(selected->task.task).Run();
    selected.reset();
    LazyNow after(&clock_);
    manager_->DidRunTask(&after);
    return seen;
  };
  post(high, 2);
  post(low, 2);
  // Both high tasks go first with (0, 100). The first low task follows with (2, 120), and after
  // its queue moves to priority 1 its second task reports (1, 110).
  EXPECT_EQ(select_one(), std::make_pair(0, int32_t{100}));
  EXPECT_EQ(select_one(), std::make_pair(0, int32_t{100}));
  EXPECT_EQ(select_one(), std::make_pair(2, int32_t{120}));
  // The same queue at a new priority: its next task reports the new one.
  low->SetQueuePriority(1);
  EXPECT_EQ(select_one(), std::make_pair(1, int32_t{110}));
  // All four tasks have run, so nothing is selected.
  EXPECT_EQ(select_one(), std::make_pair(-1, int32_t{-1}));
}

// Notes what it is told, and can add or remove a second observer while a
// task runs.
class RecordingRunObserver : public TaskRunObserver {
 public:
  // log_ is not owned and must outlive the observer. name_ prefixes each entry so several
  // observers can share one log.
  explicit RecordingRunObserver(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void WillProcessTask(const PendingTask&, bool) override {
    log_->push_back(name_ + " will");
  }
  void DidProcessTask(const PendingTask&) override {
    log_->push_back(name_ + " did");
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

// The notifications around a task are skipped while nobody listens; whether
// anybody does is asked at each end, so an observer added inside a task
// hears only its end and one removed inside it only its start.
TEST_F(SequenceManagerTest, ObserversChangedInsideATaskHearTheirHalfOnly) {
  TaskQueueImpl* queue = CreateQueue();
  RecordingRunObserver observer(&log_, "observer");
  // This task adds the observer while it is running. Only the end of this task is heard, which
  // gives "observer did" right after "adding".
  queue->task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](SequenceManagerTest* test, TaskRunObserver* observer) {
                       test->log_.push_back("adding");
                       test->manager_->AddTaskRunObserver(observer);
                     },
                     this, &observer));
  // The observer hears this task start and is removed inside it, so there is a "will" but no
  // "did".
  queue->task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](SequenceManagerTest* test, TaskRunObserver* observer) {
                       test->log_.push_back("removing");
                       test->manager_->RemoveTaskRunObserver(observer);
                     },
                     this, &observer));
  queue->task_runner()->PostTask(FROM_HERE, Log("unobserved"));
  // Three tasks ran. The third has no observer left, so only its own entry appears in the log.
  EXPECT_EQ(RunUntilIdle(), 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"adding", "observer did",
                                            "observer will", "removing",
                                            "unobserved"}));
}

// Priority 2 is the lowest of the three. WasBlockedOrLowPriority is asked as of the next sequence
// number, so the answer follows the queue's current priority: true at 2 and false again at the
// default 1.
TEST_F(SequenceManagerTest, LoweringPriorityMarksTasksLowPriority) {
  TaskQueueImpl* queue = CreateQueue();
  queue->SetQueuePriority(2);
  EXPECT_TRUE(
      queue->WasBlockedOrLowPriority(manager_->GetNextSequenceNumber()));
  queue->SetQueuePriority(1);
  EXPECT_FALSE(
      queue->WasBlockedOrLowPriority(manager_->GetNextSequenceNumber()));
}

// Three delayed picks in a row while an immediate task of the same priority
// waits; then the immediate one goes first although it is younger.
TEST_F(SequenceManagerTest, DelayedTasksDoNotStarveImmediateOnes) {
  // All five delayed tasks become due once the clock has moved one millisecond.
  TaskQueueImpl* queue = CreateQueue();
  for (int i = 0; i < 5; ++i)
    queue->task_runner()->PostDelayedTask(FROM_HERE,
                                          Log("d" + std::to_string(i)), 1000);
  clock_.Advance(Milliseconds(1));
  // Moves the due tasks (older enqueue orders) before the immediate posts.
  EXPECT_FALSE(PendingWakeUp().has_value() && !PendingWakeUp()->is_immediate());
  {
    // d0 runs by hand before any immediate task exists, so it does not count as a pick made while
    // an immediate task waits.
    LazyNow now(&clock_);
    std::optional<SelectedTask> first =
        manager_->SelectNextTask(&now, Option::kDefault);
    ASSERT_TRUE(first);
    std::move(first->task.task).Run();
    first.reset();
    LazyNow after(&clock_);
    manager_->DidRunTask(&after);
  }
  // Traced: d1, d2 and d3 are the three delayed picks made while i0 waits, so i0 goes next. Then
  // d4, which has the older enqueue order, runs before i1.
  queue->task_runner()->PostTask(FROM_HERE, Log("i0"));
  queue->task_runner()->PostTask(FROM_HERE, Log("i1"));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"d0", "d1", "d2", "d3", "i0", "d4",
                                            "i1"}));
}

// A fence holds back the task at its position and every later one.
TEST_F(SequenceManagerTest, Fences) {
  // Where the fence goes: at the current enqueue point, before every task, or at a time a second
  // in the past or ten seconds in the future.
  enum class Fence { kNow, kBeginningOfTime, kPastTime, kFutureTime };
  struct Case {
    const char* name;
    Fence fence;
    // Run one task before the fence, which moves the others posted so far
    // from the incoming queue into the work queue.
    bool run_one_first;
    int posted_before;
    int posted_after;
    bool delayed_before;  // One delayed task, due after the fence.
    int expected_with_fence;
  };
  // Traced: "now" runs the two tasks posted before the fence and holds the two posted after it.
  // "beginning of time" holds all tasks. With run_one_first, b0 runs and b1 and b2 are already in
  // the work queue, so a past-time fence holds only a0 and a1, giving 3. The future-time fence is
  // not reached within the test's 11 ms, so all 4 run.
  const Case cases[] = {
      {"now", Fence::kNow, false, 2, 2, false, 2},
      {"now holds a delayed task due later", Fence::kNow, false, 2, 0, true, 2},
      {"beginning of time", Fence::kBeginningOfTime, false, 2, 2, false, 0},
      {"past time, tasks already in the work queue", Fence::kPastTime, true, 3,
       2, false, 3},
      {"past time, tasks still incoming", Fence::kPastTime, false, 2, 2, false,
       0},
      {"future time", Fence::kFutureTime, false, 2, 2, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // InsertFenceAt needs a queue that allows delayed fences, so every case uses one.
    TaskQueueImpl* queue =
        CreateQueue(TaskQueueSpec(kTestTq).SetDelayedFencesAllowed(true));
    for (int i = 0; i < c.posted_before; ++i)
      queue->task_runner()->PostTask(FROM_HERE, Log("b" + std::to_string(i)));
    if (c.delayed_before)
      queue->task_runner()->PostDelayedTask(FROM_HERE, Log("delayed"), 10000);
    int ran = 0;
    if (c.run_one_first) ran += RunOne() ? 1 : 0;
    // Moves the clock so a fence placed at the current time comes after the tasks posted so far.
    clock_.Advance(Milliseconds(1));
    switch (c.fence) {
    case Fence::kNow:
      queue->InsertFence(TaskQueueImpl::InsertFencePosition::kNow);
      break;
    case Fence::kBeginningOfTime:
      queue->InsertFence(TaskQueueImpl::InsertFencePosition::kBeginningOfTime);
      break;
    case Fence::kPastTime:
      queue->InsertFenceAt(clock_.NowTicks() - Seconds(1));
      break;
    case Fence::kFutureTime:
      queue->InsertFenceAt(clock_.NowTicks() + Seconds(10));
      break;
    }
    for (int i = 0; i < c.posted_after; ++i)
      queue->task_runner()->PostTask(FROM_HERE, Log("a" + std::to_string(i)));
    // Gives the tasks time to become due before draining. A future-time fence ten seconds ahead is
    // still not reached.
    clock_.Advance(Milliseconds(10));
    ran += RunUntilIdle();
    EXPECT_EQ(ran, c.expected_with_fence);
    // Only the fence at a future time is not yet active.
    EXPECT_EQ(queue->HasActiveFence(), c.fence != Fence::kFutureTime);
    const int total =
        c.posted_before + c.posted_after + (c.delayed_before ? 1 : 0);
    // BlockedByFence is checked only when something was actually held back.
    if (ran < total) {
      EXPECT_TRUE(queue->BlockedByFence());
    }
    const int scheduled_before = controller_->schedule_work_calls.load();
    queue->RemoveFence();
    if (ran < total) {
      // Unblocking asks for work unless the tasks sit behind the fence in
      // the incoming queue only.
      EXPECT_GE(controller_->schedule_work_calls.load(), scheduled_before);
    }
    // Once the fence is gone, every posted task, the delayed one included, runs.
    ran += RunUntilIdle();
    EXPECT_EQ(ran, total);
    queues_.clear();
  }
}

// A fence placed at the beginning of time takes the queue's work queues out of the selector, and
// removing it puts them back.
TEST_F(SequenceManagerTest, BlockingFenceTakesWorkQueuesOutOfTheSelector) {
  TaskQueueImpl* queue = CreateQueue();
  queue->task_runner()->PostTask(FROM_HERE, Log("a"));
  queue->task_runner()->PostTask(FROM_HERE, Log("b"));
  // Running "a" moves "b" from the incoming queue into the immediate work queue, so the fence must
  // act on a work queue that is already loaded.
  EXPECT_TRUE(RunOne());  // Reloads "b" into the immediate work queue.
  queue->InsertFence(TaskQueueImpl::InsertFencePosition::kBeginningOfTime);
  EXPECT_TRUE(queue->BlockedByFence());
  // A heap index of -1 means the work queue is no longer in the selector's heap, so the selector
  // reports no pending priority.
  EXPECT_EQ(queue->immediate_work_queue()->heap_index(), -1);
  EXPECT_FALSE(manager_->selector().GetHighestPendingPriority().has_value());
  const int before = controller_->schedule_work_calls.load();
  queue->RemoveFence();
  // Removing the fence schedules work exactly once, since the queue now has a runnable task.
  EXPECT_EQ(controller_->schedule_work_calls.load(), before + 1);
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b"}));
}

// Delayed tasks by policy and leeway: when each becomes due, and what
// wake-up its queue asks for.
TEST_F(SequenceManagerTest, DelayedTasksByPolicyAndLeeway) {
  struct Case {
    const char* name;
    DelayPolicy policy;
    int delay_ms;
    int leeway_ms;
    uint8_t queue_priority;
    int not_due_at_ms;
    int due_at_ms;
    DelayPolicy expected_wake_up_policy;
    int expected_wake_up_leeway_ms;
  };
  // Traced: prefer-early with a 100 ms delay and 10 ms leeway may run 10 ms early, so it is not
  // due at 89 ms and is due at 90 ms. No-sooner waits for the full 100 ms. With a 10 ms leeway, a
  // 35 ms precise delay stays precise and a 36 ms one is reported as no-sooner. A precise task on
  // the priority-2 queue is reported as no-sooner, while one on the priority-0 queue stays
  // precise.
  const Case cases[] = {
      {"no sooner waits for its time", DelayPolicy::kFlexibleNoSooner, 100, 10,
       1, 99, 100, DelayPolicy::kFlexibleNoSooner, 10},
      {"prefer early runs a leeway early", DelayPolicy::kFlexiblePreferEarly,
       100, 10, 1, 89, 90, DelayPolicy::kFlexiblePreferEarly, 10},
      {"precise below the limit", DelayPolicy::kPrecise, 35, 10, 1, 34, 35,
       DelayPolicy::kPrecise, 10},
      {"precise at the limit is flexible", DelayPolicy::kPrecise, 36, 10, 1, 35,
       36, DelayPolicy::kFlexibleNoSooner, 10},
      {"precise on a low-priority queue", DelayPolicy::kPrecise, 20, 0, 2, 19,
       20, DelayPolicy::kFlexibleNoSooner, 0},
      {"precise on a high-priority queue", DelayPolicy::kPrecise, 20, 0, 0, 19,
       20, DelayPolicy::kPrecise, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The leeway is set before posting, so the posted task and the wake-up it produces carry it.
    SetLeeway(Milliseconds(c.leeway_ms));
    TaskQueueImpl* queue = CreateQueue();
    queue->SetQueuePriority(c.queue_priority);
    const TimeTicks start = clock_.NowTicks();
    queue->task_runner()->PostDelayedTaskAt(
        TaskRunnerRestrictionTag(), FROM_HERE, Log("ran"),
        start + Milliseconds(c.delay_ms), c.policy);
    // The wake-up time is always the task's own run time, even for prefer-early. The leeway is
    // reported separately.
    std::optional<WakeUp> wake_up = manager_->GetNextDelayedWakeUp();
    ASSERT_TRUE(wake_up);
    EXPECT_EQ(wake_up->time, start + Milliseconds(c.delay_ms));
    EXPECT_EQ(wake_up->delay_policy, c.expected_wake_up_policy);
    EXPECT_EQ(wake_up->leeway, Milliseconds(c.expected_wake_up_leeway_ms));

    // SetNow places the clock at absolute offsets from start, so each case checks the moments just
    // before and at the due time.
    clock_.SetNow(start + Milliseconds(c.not_due_at_ms));
    EXPECT_EQ(RunUntilIdle(), 0);
    clock_.SetNow(start + Milliseconds(c.due_at_ms));
    EXPECT_EQ(RunUntilIdle(), 1);
    // Once the only delayed task has run, no delayed wake-up remains.
    EXPECT_FALSE(manager_->GetNextDelayedWakeUp().has_value());
    queues_.clear();
  }
}

// A delayed task posted from another thread whose run time passes before the queue files it runs
// in the same drain rather than waiting for another wake-up.
TEST_F(SequenceManagerTest, DelayedTaskFromAnotherThreadAlreadyDueRunsAtOnce) {
  TaskQueueImpl* queue = CreateQueue();
  scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
  // Five milliseconds ahead of now, then overtaken by the 10 ms advance below.
  const TimeTicks run_time = clock_.NowTicks() + Milliseconds(5);
  RunOnOtherThread(BindOnce(
      [](scoped_refptr<SingleThreadTaskRunner> runner, TimeTicks run_time,
         OnceClosure task) {
        runner->PostDelayedTaskAt(TaskRunnerRestrictionTag(), FROM_HERE,
                                  std::move(task), run_time,
                                  DelayPolicy::kFlexibleNoSooner);
      },
      runner, run_time, Log("delayed")));
  clock_.Advance(Milliseconds(10));  // Past its time before it is filed.
  EXPECT_EQ(RunUntilIdle(), 2);      // The filing task, then the task.
  EXPECT_EQ(log_, std::vector<std::string>{"delayed"});
}

// Cancelled delayed tasks at the top of the heap are dropped before they
// are due; cancelled tasks deeper down wait until they reach the top.
TEST_F(SequenceManagerTest, CancelledDelayedTasksAtTheHeapTop) {
  enum class How { kHandle, kWeakPointer };
  struct Case {
    const char* name;
    How how;
    bool cancel_first;
    bool cancel_second;
    std::optional<int> expected_wake_up_ms;
    std::vector<std::string> expected_log;
  };
  // Traced with the first task due at 10 ms and the second at 20 ms: if the first is cancelled, it
  // sits at the heap top and is dropped, so the wake-up moves to 20 ms. If only the second is
  // cancelled, it lies deeper, so the wake-up stays at 10 ms. If both are cancelled, no wake-up
  // remains.
  const Case cases[] = {
      {"handle, top", How::kHandle, true, false, 20, {"second"}},
      {"handle, deeper", How::kHandle, false, true, 10, {"first"}},
      {"handle, both", How::kHandle, true, true, std::nullopt, {}},
      {"weak, top", How::kWeakPointer, true, false, 20, {"second"}},
      {"weak, deeper", How::kWeakPointer, false, true, 10, {"first"}},
      {"weak, both", How::kWeakPointer, true, true, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    TaskQueueImpl* queue = CreateQueue();
    const TimeTicks start = clock_.NowTicks();
    Target first_target, second_target;
    CancelableTaskHandle first_handle, second_handle;
    // Handle cancellation and weak-pointer invalidation must give the same results, so each case
    // runs with both.
    if (c.how == How::kHandle) {
      first_handle = queue->task_runner()->PostCancelableDelayedTask(
          TaskRunnerRestrictionTag(), FROM_HERE, Log("first"), 10000);
      second_handle = queue->task_runner()->PostCancelableDelayedTask(
          TaskRunnerRestrictionTag(), FROM_HERE, Log("second"), 20000);
      EXPECT_TRUE(first_handle.IsValid());
      if (c.cancel_first) first_handle.CancelTask();
      if (c.cancel_second) second_handle.CancelTask();
      // CancelTask leaves the first handle invalid.
      EXPECT_EQ(first_handle.IsValid(), !c.cancel_first);
    } else {
      queue->task_runner()->PostDelayedTask(
          FROM_HERE,
          BindOnce(&Target::Run, first_target.weak_factory.MakeWeakPtr(), &log_,
                   std::string("first")),
          10000);
      queue->task_runner()->PostDelayedTask(
          FROM_HERE,
          BindOnce(&Target::Run, second_target.weak_factory.MakeWeakPtr(),
                   &log_, std::string("second")),
          20000);
      if (c.cancel_first) first_target.weak_factory.InvalidateAll();
      if (c.cancel_second) second_target.weak_factory.InvalidateAll();
    }
    // Not due yet: only cancelled tasks at the top go.
    std::optional<WakeUp> wake_up = PendingWakeUp();
    // Querying the pending wake-up is what drops cancelled tasks from the heap top before they are
    // due.
    if (c.expected_wake_up_ms) {
      ASSERT_TRUE(wake_up);
      EXPECT_EQ(wake_up->time, start + Milliseconds(*c.expected_wake_up_ms));
    } else {
      EXPECT_FALSE(wake_up);
    }
    // Twenty milliseconds makes both delays due, so every live task runs here.
    clock_.Advance(Milliseconds(20));
    RunUntilIdle();
    EXPECT_EQ(log_, c.expected_log);
    // In every case the queue ends up empty, including the cancelled tasks that lay deeper in the
    // heap.
    EXPECT_TRUE(queue->IsEmpty());
    queues_.clear();
  }
}

// Destroying the only handle cancels the task, but it stays queued. It is still selected and
// counted as run, and it logs nothing.
TEST_F(SequenceManagerTest, TaskWhoseHandleIsGoneRunsAsNothing) {
  TaskQueueImpl* queue = CreateQueue();
  {
    CancelableTaskHandle handle =
        queue->task_runner()->PostCancelableDelayedTask(
            TaskRunnerRestrictionTag(), FROM_HERE, Log("cancelled"), 0);
  }
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_TRUE(log_.empty());
}

// Three cancelled tasks at the front of the immediate queue are skipped without being counted, so
// only "live" counts as run.
TEST_F(SequenceManagerTest, FrontCancelledImmediateTasksAreSkipped) {
  TaskQueueImpl* queue = CreateQueue();
  Target gone;
  for (int i = 0; i < 3; ++i) {
    queue->task_runner()->PostTask(
        FROM_HERE, BindOnce(&Target::Run, gone.weak_factory.MakeWeakPtr(),
                            &log_, std::string("gone")));
  }
  queue->task_runner()->PostTask(FROM_HERE, Log("live"));
  gone.weak_factory.InvalidateAll();
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_EQ(log_, std::vector<std::string>{"live"});
}

// Non-nestable tasks met inside a nested loop wait until it ends, then run
// first in their work queue, in the order they were deferred, with their
// queue time moved to the end of the nesting.
TEST_F(SequenceManagerTest, NonNestableTasksWaitForTheNestingToEnd) {
  struct Case {
    const char* name;
    // Posted after the task that nests: 'n' nestable, 'N' non-nestable.
    std::string posts;
    std::vector<std::string> expected;
  };
  // Traced for "nNnN": n0 and n2 run inside the nested loop. N1 and N3 are deferred and run after
  // "outer done", in posting order. "after" is non-nestable too and was deferred last, so it runs
  // last.
  const Case cases[] = {
      {"mixed",
       "nNnN",
       {"outer", "n0", "n2", "outer done", "N1", "N3", "after"}},
      {"only non-nestable", "NN", {"outer", "outer done", "N0", "N1", "after"}},
      {"only nestable", "nn", {"outer", "n0", "n1", "outer done", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    QueueTimeObserver observer;
    // Recording queue times lets the test check that deferred tasks are re-stamped at the end of
    // the nesting.
    manager_->AddTaskRunObserver(&observer);
    TaskQueueImpl* queue = CreateQueue();
    scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
    TimeTicks nesting_end;
    // This task opens a nested loop and drains it, advancing the clock 7 ms so the nesting's end
    // time differs from every post time, before leaving the loop.
    runner->PostTask(FROM_HERE,
                     BindOnce(
                         [](SequenceManagerTest* test, TimeTicks* nesting_end) {
                           test->log_.push_back("outer");
                           test->manager_->OnBeginNestedRunLoop();
                           test->RunUntilIdle();
                           test->clock_.Advance(Milliseconds(7));
                           *nesting_end = test->clock_.NowTicks();
                           test->manager_->OnExitNestedRunLoop();
                           test->log_.push_back("outer done");
                         },
                         this, &nesting_end));
    for (size_t i = 0; i < c.posts.size(); ++i) {
      const std::string name = std::string(1, c.posts[i]) + std::to_string(i);
      if (c.posts[i] == 'N') {
        // A zero-delay non-nestable post behaves as an immediate task that may not run inside a
        // nested loop.
        runner->PostNonNestableDelayedTask(FROM_HERE, Log(name), 0);
      } else {
        runner->PostTask(FROM_HERE, Log(name));
      }
    }
    runner->PostNonNestableDelayedTask(FROM_HERE, Log("after"), 0);
    RunUntilIdle();
    EXPECT_EQ(log_, c.expected);
    // The deferred tasks count from the end of the nesting.
    for (size_t i = 0; i < log_.size(); ++i) {
      if (log_[i][0] == 'N') {
        ASSERT_LT(i, observer.queue_times.size());
        EXPECT_EQ(observer.queue_times[i], nesting_end);
      }
    }
    // Removed before the local observer goes out of scope at the end of the iteration.
    manager_->RemoveTaskRunObserver(&observer);
    queues_.clear();
  }
}

// A queue whose last handle is dropped by its own task is unregistered at once but freed only
// after that task ends.
TEST_F(SequenceManagerTest, QueueUnregisteredByItsOwnTaskLivesUntilItEnds) {
  TaskQueueImpl* queue = CreateQueue();
  scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
  runner->PostTask(FROM_HERE,
                   BindOnce(
                       [](SequenceManagerTest* test,
                          scoped_refptr<SingleThreadTaskRunner> runner) {
                         // This drops the only handle while the queue's task is still running.
                         test->queues_.clear();
                         // Refused, and nothing freed yet.
                         EXPECT_FALSE(
                             runner->PostTask(FROM_HERE, BindOnce([] {})));
                         EXPECT_TRUE(test->manager_->IsIdle());
                       },
                       this, runner));
  runner->PostTask(FROM_HERE, Log("dropped"));
  // Only the unregistering task runs. "dropped" is discarded along with the queue.
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_TRUE(log_.empty());
  // Once the queue is unregistered, posting to its runner is refused after the task too.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, Log("late")));
}

// A cancelled delayed task whose destruction unregisters its own queue:
// memory reclaim must notice the queue is gone and leave it alone, and go
// on to the other queues.
TEST_F(SequenceManagerTest, ReclaimMemorySurvivesAQueueUnregisteredByATask) {
  // Resets the handle it points to when destroyed. The move constructor nulls the source, so only
  // the last moved-to copy resets the handle.
  struct Unregisterer {
    explicit Unregisterer(TaskQueueHandle* handle) : handle(handle) {}
    Unregisterer(Unregisterer&& other) noexcept
        : handle(std::exchange(other.handle, nullptr)) {}
    ~Unregisterer() {
      if (handle != nullptr) handle->reset();
    }
    TaskQueueHandle* handle;
  };
  // These handles are kept outside queues_ so the tasks can reset them, and so TearDown does not
  // touch them.
  auto first = std::make_unique<TaskQueueHandle>(
      manager_->CreateTaskQueue(TaskQueueSpec(kTestTq)));
  auto second = std::make_unique<TaskQueueHandle>(
      manager_->CreateTaskQueue(TaskQueueSpec(kTest2Tq)));
  struct Holder {
    void Run(const Unregisterer&) {}
    WeakPtrFactory<Holder> weak_factory{this};
  };
  Holder gone;
  // Each queue gets a cancelled task, due earlier, that unregisters its own queue when destroyed,
  // and a live task due later.
  for (TaskQueueHandle* handle : {first.get(), second.get()}) {
    (*handle)->task_runner()->PostDelayedTask(
        FROM_HERE,
        BindOnce(&Holder::Run, gone.weak_factory.MakeWeakPtr(),
                 Unregisterer(handle)),
        100000);
    (*handle)->task_runner()->PostDelayedTask(FROM_HERE, Log("kept"), 200000);
  }
  gone.weak_factory.InvalidateAll();
  // Destroying the first cancelled task unregisters the first queue in the middle of the sweep.
  // The second handle being null as well shows the sweep went on to the other queue.
  manager_->ReclaimMemory();
  EXPECT_TRUE((*first).get() == nullptr);
  EXPECT_TRUE((*second).get() == nullptr);
  // Both queues are gone with their tasks; the manager is consistent.
  EXPECT_EQ(manager_->GetPendingTaskCount(), 0u);
  EXPECT_FALSE(manager_->GetNextDelayedWakeUp().has_value());
}

// Tearing the manager down destroys queued tasks; one of them unregisters
// another queue on the way.
TEST_F(SequenceManagerTest, TeardownSurvivesATaskThatUnregistersAQueue) {
  // Same move-only resetter as in the reclaim test: only the final copy resets the handle.
  struct Unregisterer {
    explicit Unregisterer(TaskQueueHandle* handle) : handle(handle) {}
    Unregisterer(Unregisterer&& other) noexcept
        : handle(std::exchange(other.handle, nullptr)) {}
    ~Unregisterer() {
      if (handle != nullptr) handle->reset();
    }
    TaskQueueHandle* handle;
  };
  // Both orders run, so the unregistered queue is sometimes the one created first and sometimes
  // the one created second.
  for (int order = 0; order < 2; ++order) {
    // The first pass leaves manager_ null, so the second pass builds a new manager.
    if (!manager_) CreateManager();
    auto a = std::make_unique<TaskQueueHandle>(
        manager_->CreateTaskQueue(TaskQueueSpec(kTestTq)));
    auto b = std::make_unique<TaskQueueHandle>(
        manager_->CreateTaskQueue(TaskQueueSpec(kTest2Tq)));
    TaskQueueHandle* holder = order == 0 ? a.get() : b.get();
    TaskQueueHandle* victim = order == 0 ? b.get() : a.get();
    (*holder)->task_runner()->PostTask(
        FROM_HERE, BindOnce([](const Unregisterer&) {}, Unregisterer(victim)));
    // Destroying the manager destroys the queued task, and that resets the other queue's handle
    // during teardown.
    manager_.reset();
    EXPECT_FALSE(*victim);
    // The handles are released only after the manager is gone. TearDown then finds manager_
    // already null.
    a.reset();
    b.reset();
  }
}

// ReclaimMemory removes cancelled delayed tasks even when they lie below a live one at the heap
// top.
TEST_F(SequenceManagerTest, ReclaimMemoryDropsCancelledDelayedTasks) {
  TaskQueueImpl* queue = CreateQueue();
  Target gone;
  // "early" is live and sits at the heap top, so the four cancelled tasks behind it could not be
  // dropped from the top.
  queue->task_runner()->PostDelayedTask(FROM_HERE, Log("early"), 10000);
  for (int i = 0; i < 4; ++i) {
    queue->task_runner()->PostDelayedTask(
        FROM_HERE,
        BindOnce(&Target::Run, gone.weak_factory.MakeWeakPtr(), &log_,
                 std::string("gone")),
        20000 + i);
  }
  queue->task_runner()->PostDelayedTask(FROM_HERE, Log("late"), 30000);
  gone.weak_factory.InvalidateAll();
  manager_->ReclaimMemory();
  // Only "early" and "late" remain after the four cancelled tasks are removed.
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 2u);
  // 30 ms makes every remaining task due.
  clock_.Advance(Milliseconds(30));
  RunUntilIdle();
  EXPECT_EQ(log_, (std::vector<std::string>{"early", "late"}));
}

// Removing cancelled tasks from every list of a queue keeps the others
// intact, in order, whether or not any list held a cancelled one.
TEST_F(SequenceManagerTest, RemoveCancelledTasksKeepsTheLiveOnes) {
  // One pass without a cancelled task and one with, so the sweep is also shown to keep every task
  // when there is nothing to remove.
  for (bool cancel_one : {false, true}) {
    SCOPED_TRACE(cancel_one);
    log_.clear();
    TaskQueueImpl* queue = CreateQueue();
    Target gone;
    queue->task_runner()->PostTask(FROM_HERE, Log("a"));
    queue->task_runner()->PostTask(
        FROM_HERE, BindOnce(&Target::Run, gone.weak_factory.MakeWeakPtr(),
                            &log_, std::string("gone")));
    queue->task_runner()->PostTask(FROM_HERE, Log("b"));
    // Into the immediate work queue; then more into the incoming queue.
    queue->ReloadEmptyImmediateWorkQueue();
    // "c" stays in the incoming queue while "a", the cancellable task and "b" sit in the immediate
    // work queue, so both lists are swept.
    queue->task_runner()->PostTask(FROM_HERE, Log("c"));
    if (cancel_one) gone.weak_factory.InvalidateAll();
    queue->RemoveCancelledTasks();
    // With the cancelled task removed, three remain in order. Without cancellation all four stay
    // and the task logs "gone".
    EXPECT_EQ(queue->GetNumberOfPendingTasks(), cancel_one ? 3u : 4u);
    RunUntilIdle();
    EXPECT_EQ(log_, cancel_one
                        ? (std::vector<std::string>{"a", "b", "c"})
                        : (std::vector<std::string>{"a", "gone", "b", "c"}));
  }
}

TEST_F(SequenceManagerTest, MemoryIsReclaimedAtIdleAtMostEvery30Seconds) {
  TaskQueueImpl* queue = CreateQueue();
  Target gone;
  // Both delays are far in the future, so neither task becomes due during the test. Only the first
  // is cancelled.
  auto post_cancelled = [&] {
    queue->task_runner()->PostDelayedTask(
        FROM_HERE,
        BindOnce(&Target::Run, gone.weak_factory.MakeWeakPtr(), &log_,
                 std::string("gone")),
        3600 * 1000000LL);
    queue->task_runner()->PostDelayedTask(FROM_HERE, Log("x"),
                                          7200 * 1000000LL);
  };
  post_cancelled();
  gone.weak_factory.InvalidateAll();
  queue->task_runner()->PostTask(FROM_HERE, Log("a"));
  RunUntilIdle();
  // Too soon after the manager started for a reclaim, so both delayed tasks stay.
  manager_->OnIdle();
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 2u);  // Not yet 30 s.
  // After 30 s, selecting "b" reads the clock and schedules a reclaim. The reclaim itself waits
  // for the next OnIdle.
  clock_.Advance(Seconds(30));
  queue->task_runner()->PostTask(FROM_HERE, Log("b"));
  RunUntilIdle();  // Its selection reads the time: reclaim is scheduled.
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 2u);
  manager_->OnIdle();
  // The reclaim removed the cancelled task and left the live "x".
  EXPECT_EQ(queue->GetNumberOfPendingTasks(), 1u);
}

// Only tasks from queues built with quiescence monitoring count. Taking the state resets it.
TEST_F(SequenceManagerTest, TakeQuiescenceReportsMonitoredQueuesOnly) {
  TaskQueueImpl* monitored =
      CreateQueue(TaskQueueSpec(kTestTq).SetShouldMonitorQuiescence(true));
  TaskQueueImpl* plain = CreateQueue();
  // Nothing monitored has run, so the manager reports quiescent.
  EXPECT_TRUE(manager_->TakeQuiescence());
  plain->task_runner()->PostTask(FROM_HERE, Log("plain"));
  RunUntilIdle();
  EXPECT_TRUE(manager_->TakeQuiescence());
  monitored->task_runner()->PostTask(FROM_HERE, Log("monitored"));
  RunUntilIdle();
  // A monitored task ran since the last call. Asking again returns true because the call reset the
  // state.
  EXPECT_FALSE(manager_->TakeQuiescence());
  EXPECT_TRUE(manager_->TakeQuiescence());
}

// Shows the pending wake-up for each selection option as a delayed task goes from not yet due to
// due.
TEST_F(SequenceManagerTest, PendingWakeUpBySelectionOption) {
  TaskQueueImpl* queue = CreateQueue();
  EXPECT_FALSE(PendingWakeUp());
  queue->task_runner()->PostDelayedTask(FROM_HERE, Log("d"), 10000);
  EXPECT_EQ(PendingWakeUp()->time, clock_.NowTicks() + Milliseconds(10));
  // Skipping delayed tasks leaves nothing pending, because only a delayed task is queued.
  EXPECT_FALSE(PendingWakeUp(Option::kSkipDelayedTask));
  clock_.Advance(Milliseconds(10));
  // Once due, the delayed task asks for an immediate wake-up.
  EXPECT_TRUE(PendingWakeUp()->is_immediate());
  queue->task_runner()->PostTask(FROM_HERE, Log("i"));
  EXPECT_TRUE(PendingWakeUp(Option::kSkipDelayedTask)->is_immediate());
}

// A wake-up time already in the past schedules immediate work instead of a delayed request. One in
// the future files exactly one delayed request.
TEST_F(SequenceManagerTest, DueWakeUpSchedulesWorkNotADelayedWakeUp) {
  LazyNow now(&clock_);
  const int before = controller_->schedule_work_calls.load();
  manager_->SetNextWakeUp(&now, WakeUp{clock_.NowTicks() - Milliseconds(1)});
  EXPECT_EQ(controller_->schedule_work_calls.load(), before + 1);
  EXPECT_TRUE(controller_->delayed_requests.empty());
  manager_->SetNextWakeUp(&now, WakeUp{clock_.NowTicks() + Milliseconds(1)});
  ASSERT_EQ(controller_->delayed_requests.size(), 1u);
}

// Only the first post into an empty queue schedules work. The second finds work already pending,
// yet both tasks run.
TEST_F(SequenceManagerTest, TwoPostsIntoAnEmptyQueueScheduleWorkOnce) {
  TaskQueueImpl* queue = CreateQueue();
  const int before = controller_->schedule_work_calls.load();
  scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
  for (int i = 0; i < 2; ++i) {
    RunOnOtherThread(BindOnce(
        [](scoped_refptr<SingleThreadTaskRunner> runner) {
          EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce([] {})));
        },
        runner));
  }
  EXPECT_EQ(controller_->schedule_work_calls.load(), before + 1);
  EXPECT_EQ(RunUntilIdle(), 2);
}

// The references that tasks which ran held to their runners are dropped
// together: never one of another runner's, none lost past the gathering
// limit, all of them once the thread goes idle or the manager goes away.
TEST_F(SequenceManagerTest, RunnerReferencesOfTasksThatRanAreAllDropped) {
  // Two extra runners on one queue. Each posted task holds a reference to its runner until the
  // manager drops it.
  TaskQueueImpl* queue = CreateQueue();
  scoped_refptr<SingleThreadTaskRunner> a = queue->CreateTaskRunner(1);
  scoped_refptr<SingleThreadTaskRunner> b = queue->CreateTaskRunner(2);
  // One reference: the local variable here.
  ASSERT_EQ(a->ref_count_for_testing(), 1);
  auto post = [](const scoped_refptr<SingleThreadTaskRunner>& runner,
                 int count) {
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(runner->PostTask(FROM_HERE, BindOnce([] {})));
  };
  post(a, 100);
  post(b, 1);
  post(a, 3);
  // Each of the 103 queued tasks on a holds one reference, so the count is 1 + 103.
  EXPECT_EQ(a->ref_count_for_testing(), 1 + 103);
  EXPECT_EQ(RunUntilIdle(), 104);
  // Past the limit and at the change of runner, a's and b's were dropped;
  // the last three are still held.
  EXPECT_EQ(a->ref_count_for_testing(), 1 + 3);
  // b's task ran before the last three of a's, so its reference was already dropped when the
  // runner changed.
  EXPECT_EQ(b->ref_count_for_testing(), 1);
  manager_->OnIdle();
  // Going idle drops the references still held.
  EXPECT_EQ(a->ref_count_for_testing(), 1);

  // A runner nobody else holds lives on in the held count until released
  // by the manager's destruction (a leak would show under the sanitizers).
  post(queue->CreateTaskRunner(3), 2);
  // The temporary runner survives only through the references its two tasks left behind, and those
  // are released when the manager is destroyed.
  EXPECT_EQ(RunUntilIdle(), 2);
  queues_.clear();
  manager_.reset();
  EXPECT_EQ(a->ref_count_for_testing(), 1);
}

// An empty manager dumps an empty list of active queues, an empty list of queues to delete and an
// empty time-domain dictionary.
TEST_F(SequenceManagerTest, DescribeAllPendingTasksOfAnEmptyManager) {
  JsonReader::Result result = JsonReader::ReadAndReturnValueWithError(
      manager_->DescribeAllPendingTasks(), 0);
  ASSERT_TRUE(result && result.value().is_dict());
  const Value::Dict& dict = result.value().GetDict();
  ASSERT_TRUE(dict.FindList("active_queues"));
  EXPECT_TRUE(dict.FindList("active_queues")->empty());
  EXPECT_TRUE(dict.FindList("queues_to_delete")->empty());
  ASSERT_TRUE(dict.FindDict("time_domain"));
  EXPECT_TRUE(dict.FindDict("time_domain")->empty());
}

TEST_F(SequenceManagerTest, UnregisteredQueueDumpsOnlyItsName) {
  TaskQueueImpl* queue = CreateQueue();
  // Clearing queues_ unregisters the queue. The pointer is still used because the queue itself is
  // deleted only after the next task ends.
  queues_.clear();  // Unregistered; deleted after the next task ends.
  Value::Dict dump = queue->AsValue(clock_.NowTicks(), true);
  // An unregistered queue's dump holds exactly two entries, its name and the unregistered flag.
  EXPECT_EQ(dump.size(), 2u);
  EXPECT_EQ(*dump.FindString("name"), "TEST_TQ");
  EXPECT_EQ(dump.FindBool("unregistered"), true);
}

// Known values map to their names. Values out of range, whether above the range or negative, give
// the unknown-value string.
TEST_F(SequenceManagerTest, QueueNames) {
  EXPECT_STREQ(TaskQueueNameToString(0), "UNKNOWN_TQ");
  EXPECT_STREQ(TaskQueueNameToString(5), "CONTROL_TQ");
  EXPECT_STREQ(TaskQueueNameToString(42), "NON_WAKING_TQ");
  EXPECT_STREQ(TaskQueueNameToString(67), "NETWORK_SERVICE_THREAD_HIGHEST_TQ");
  EXPECT_STREQ(TaskQueueNameToString(68), "PBZERO_UNKNOWN_ENUM_VALUE");
  EXPECT_STREQ(TaskQueueNameToString(-1), "PBZERO_UNKNOWN_ENUM_VALUE");
}

TEST_F(SequenceManagerTest, QueueWithoutAManagerRefusesPosts) {
  // A queue with no manager refuses every post. No handle owns this stack queue, so the test
  // unregisters it itself before it is destroyed.
  TaskQueueImpl queue(nullptr, nullptr, TaskQueueSpec(kTestTq));
  EXPECT_FALSE(queue.task_runner()->PostTask(FROM_HERE, BindOnce([] {})));
  queue.UnregisterTaskQueue();
}

// The synchronous path runs the task on the posting thread only while the
// owning thread is idle and allows it.
TEST_F(SequenceManagerTest, RunNowOrPostRunsSynchronouslyOnlyWhenIdle) {
  TaskQueueImpl* queue = CreateQueue();
  scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
  // Posts from another thread through RunNowOrPostTask. ran_here records whether the task ran on
  // that posting thread, and in that case the task must also see itself as running on the queue's
  // sequence.
  auto run_or_post = [&](bool* ran_here) {
    RunOnOtherThread(BindOnce(
        [](scoped_refptr<SingleThreadTaskRunner> runner, bool* ran_here) {
          const PlatformThreadId poster = PlatformThread::CurrentId();
          EXPECT_TRUE(runner->RunNowOrPostTask(
              TaskRunnerRestrictionTag(), FROM_HERE,
              BindOnce(
                  [](scoped_refptr<SingleThreadTaskRunner> runner,
                     PlatformThreadId poster, bool* ran_here) {
                    *ran_here = PlatformThread::CurrentId() == poster;
                    if (*ran_here) {
                      EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
                    }
                  },
                  runner, poster, ran_here)));
        },
        runner, ran_here));
  };
  bool ran_here = true;
  // Synchronous runs are not allowed yet, so the task is posted and later runs on the test thread.
  run_or_post(&ran_here);  // Not allowed: posted.
  EXPECT_EQ(RunUntilIdle(), 1);
  EXPECT_FALSE(ran_here);

  // Synchronous runs are allowed and the manager is marked idle, so the task runs on the posting
  // thread and nothing is left queued.
  manager_->SetRunTaskSynchronouslyAllowed(true);
  manager_->OnIdle();
  ran_here = false;
  run_or_post(&ran_here);
  EXPECT_TRUE(ran_here);
  EXPECT_EQ(RunUntilIdle(), 0);
  // Turned back off so later code sees the default.
  manager_->SetRunTaskSynchronouslyAllowed(false);
}

// Posts from another thread racing the queue's unregistration: each task is either accepted or
// refused, and either way it is destroyed exactly once.
TEST_F(SequenceManagerTest, PostsRacingUnregistrationAreNeverHalfQueued) {
  TaskQueueHandle handle = manager_->CreateTaskQueue(TaskQueueSpec(kTestTq));
  scoped_refptr<SingleThreadTaskRunner> runner = handle->task_runner();
  std::atomic<int> accepted{0};
  std::atomic<int> destroyed{0};
  // Counts its own destruction. The move constructor nulls the source, so temporaries made while
  // binding do not count.
  struct Counter {
    explicit Counter(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    Counter(Counter&& other) noexcept
        : destroyed(std::exchange(other.destroyed, nullptr)) {}
    ~Counter() {
      if (destroyed != nullptr) ++*destroyed;
    }
    std::atomic<int>* destroyed;
  };
  class Poster : public DelegateSimpleThread::Delegate {
   public:
    Poster(scoped_refptr<SingleThreadTaskRunner> runner,
           std::atomic<int>* accepted, std::atomic<int>* destroyed)
        : runner_(std::move(runner)), accepted_(accepted),
          destroyed_(destroyed) {}
    void Run() override {
      for (int i = 0; i < 200; ++i) {
        if (runner_->PostTask(FROM_HERE, BindOnce([](const Counter&) {},
                                                  Counter(destroyed_)))) {
          ++*accepted_;
        }
      }
    }

   private:
    scoped_refptr<SingleThreadTaskRunner> runner_;
    std::atomic<int>* accepted_;
    std::atomic<int>* destroyed_;
  };
  // Each of its 200 posts carries a Counter; accepted only counts the posts the runner took.
  Poster poster(runner, &accepted, &destroyed);
  DelegateSimpleThread thread(&poster, "poster");
  thread.Start();
  // Runs at most one of the accepted tasks before the handle goes, so the others are destroyed
  // with the queue.
  RunOne();
  handle.reset();
  thread.Join();
  // Every task, accepted or refused, is destroyed exactly once by now.
  EXPECT_EQ(destroyed.load(), 200);
  EXPECT_LE(accepted.load(), 200);
}

// Handles may be released on any thread, also after the queue is gone.
TEST_F(SequenceManagerTest, OnTaskPostedHandlesReleasedOnAnyThread) {
  // Each posted task is reported to every registered handler, so one post with two handlers counts
  // 2.
  TaskQueueHandle handle = manager_->CreateTaskQueue(TaskQueueSpec(kTestTq));
  std::atomic<int> seen{0};
  auto count = BindRepeating(
      [](std::atomic<int>* seen, const Task&) { ++*seen; }, &seen);
  std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle> early =
      handle->AddOnTaskPostedHandler(count);
  std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle> late =
      handle->AddOnTaskPostedHandler(count);
  handle->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(seen.load(), 2);
  // Releasing a handle on another thread unregisters it, so the next post counts only once.
  RunOnOtherThread(
      BindOnce([](std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle>) {},
               std::move(early)));
  handle->task_runner()->PostTask(FROM_HERE, BindOnce([] {}));
  EXPECT_EQ(seen.load(), 3);
  // The queue is gone before the last handle is released, again on another thread.
  handle.reset();
  RunUntilIdle();
  RunOnOtherThread(
      BindOnce([](std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle>) {},
               std::move(late)));
}

using SequenceManagerDeathTest = SequenceManagerTest;

// A post from inside an on-task-posted handler to the same queue ends the process with the message
// matched below.
TEST_F(SequenceManagerDeathTest, HandlerPostingToItsOwnQueueIsRefused) {
  TaskQueueImpl* queue = CreateQueue();
  scoped_refptr<SingleThreadTaskRunner> runner = queue->task_runner();
  std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle> handle =
      queue->AddOnTaskPostedHandler(BindRepeating(
          [](scoped_refptr<SingleThreadTaskRunner> runner, const Task&) {
            runner->PostTask(FROM_HERE, BindOnce([] {}));
          },
          runner));
  EXPECT_DEATH(runner->PostTask(FROM_HERE, BindOnce([] {})),
               "posted to its own queue");
}

// Cancelling a task off its queue's sequence ends the process. The same call on the sequence
// invalidates the handle.
TEST_F(SequenceManagerDeathTest, CancelTaskOffTheSequenceStops) {
  TaskQueueImpl* queue = CreateQueue();
  CancelableTaskHandle handle = queue->task_runner()->PostCancelableDelayedTask(
      TaskRunnerRestrictionTag(), FROM_HERE, BindOnce([] {}), 10000);
  EXPECT_DEATH(
      RunOnOtherThread(BindOnce(
          [](CancelableTaskHandle* handle) { handle->CancelTask(); }, &handle)),
      "cancelled off its queue's sequence");
  handle.CancelTask();  // On the sequence it works.
  EXPECT_FALSE(handle.IsValid());
}

// A manager joins the execution fence registry only if its settings ask for it, and leaves it when
// destroyed.
TEST(ExecutionFenceTest, RegistryOnlyForManagersThatAskAndChecksMisuse) {
  TestTickClock clock;
  for (bool join : {false, true}) {
    SequenceManagerSettings settings;
    settings.clock = &clock;
    settings.add_to_execution_fence = join;
    std::unique_ptr<SequenceManagerImpl> manager =
        SequenceManagerImpl::CreateUnboundWithController(
            std::make_unique<FakeThreadController>(&clock),
            std::move(settings));
    EXPECT_EQ(ExecutionFence::IsRegisteredForTesting(manager.get()), join);
    SequenceManagerImpl* raw = manager.get();
    manager.reset();
    // The raw pointer is only compared against the registry here, never dereferenced.
    EXPECT_FALSE(ExecutionFence::IsRegisteredForTesting(raw));
  }
  // The registry is keyed by pointer, so this address acts as a manager that was never registered.
  // Unregistering it fails the erase-count check, and registering it twice dies as well.
  int dummy = 0;
  auto* fake = reinterpret_cast<SequenceManagerImpl*>(&dummy);
  EXPECT_DEATH(ExecutionFence::UnregisterSequenceManager(fake),
               "erased == 1u \\(0 vs. 1\\)");
  EXPECT_DEATH(
      {
        ExecutionFence::RegisterSequenceManager(fake);
        ExecutionFence::RegisterSequenceManager(fake);
      },
      "");
}

// Managers joining the registry come and go on several threads at once.
TEST(ExecutionFenceTest, ManagersOnSeveralThreads) {
  // Each thread repeatedly creates a registered manager and destroys it at the end of its loop
  // iteration, so registrations and removals from four threads overlap. The Churn object is
  // shared, but Run uses only locals.
  class Churn : public DelegateSimpleThread::Delegate {
   public:
    void Run() override {
      TestTickClock clock;
      for (int i = 0; i < 50; ++i) {
        SequenceManagerSettings settings;
        settings.clock = &clock;
        settings.add_to_execution_fence = true;
        std::unique_ptr<SequenceManagerImpl> manager =
            SequenceManagerImpl::CreateUnboundWithController(
                std::make_unique<FakeThreadController>(&clock),
                std::move(settings));
        EXPECT_TRUE(ExecutionFence::IsRegisteredForTesting(manager.get()));
      }
    }
  };
  Churn churn;
  std::vector<std::unique_ptr<DelegateSimpleThread>> threads;
  // Four threads, each making 50 managers, all touching the one shared registry.
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_unique<DelegateSimpleThread>(&churn, "churn"));
    threads.back()->Start();
  }
  for (auto& thread : threads) thread->Join();
}

}  // namespace
}  // namespace base::sequence_manager::internal
