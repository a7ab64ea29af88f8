// The thread controller over a message pump: the pump calls it for work,
// a RunLoop drives it as the thread's run-loop driver, and it asks the
// sequence manager's work source what to run. It runs tasks in batches,
// keeps redundant wake-ups from the pump, arms the thread's hang deadline
// around each work item and installs the thread's default task runner.
#ifndef BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/power_monitor/power_monitor.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/task_annotator.h"
#include "base/threading/hang_monitor.h"
#include "win32/thread_annotations.h"

namespace base {

class MainThreadDefaultRunner;
class ScopedDefaultSingleThreadRunner;

namespace sequence_manager {

struct SequenceManagerSettings;

namespace internal {

// Keeps requests for work that a running or pending work step will find
// anyway from waking the pump again.
class WorkRequestDeduplicator {
 public:
  enum class ShouldScheduleWork : int32_t {
    kScheduleImmediate = 0,
    kNotNeeded = 1
  };
  static constexpr uint32_t kInWorkBit = 1;
  static constexpr uint32_t kWorkPendingBit = 2;
  static constexpr uint32_t kBoundBit = 4;
  static constexpr uint32_t kIdle = kBoundBit;
  static constexpr uint32_t kWorkPending = kBoundBit | kWorkPendingBit;
  static constexpr uint32_t kInWork = kBoundBit | kInWorkBit;

  explicit WorkRequestDeduplicator(
      scoped_refptr<AssociatedThreadId> associated_thread);
  ~WorkRequestDeduplicator();

  ShouldScheduleWork BindToCurrentThread();
  // Any thread.
  ShouldScheduleWork OnWorkRequested();
  ShouldScheduleWork OnDelayedWorkRequested() const;
  // Once per work step each; usually the word already reads "in work"
  // (a step that found nothing since, or nothing requested while the step
  // ran): no store and no barrier taken from the posting threads. A request
  // that lands after WillCheckForMoreWork's load leaves its pending bit,
  // which DidCheckForMoreWork's read-modify-write then sees, so none is lost
  // (at worst one extra step runs).
  void OnWorkStarted() {
    if (state_.load(std::memory_order_relaxed) == kInWork) return;
    state_.store(kInWork);
  }
  void WillCheckForMoreWork() { OnWorkStarted(); }
  ShouldScheduleWork DidCheckForMoreWork(bool next_task_is_immediate);

  uint32_t state_for_testing() const { return state_.load(); }

 private:
  std::atomic<uint32_t> state_{0};
  scoped_refptr<AssociatedThreadId> associated_thread_;
};

// Per-thread count of work items; 0 means the thread has done none yet.
class WorkItemCounter {
 public:
  static uint32_t* ForCurrentThread();
  // Three times per task: inline.
  static void Increment(uint32_t* counter) {
    if (counter == nullptr) return;
    if (++*counter == 0) *counter = 1;
  }
};

class ThreadControllerImpl : public ThreadController,
                             public MessagePump::Delegate,
                             public RunLoopDriver,
                             public RunLoopDriver::NestingObserver {
 public:
  static std::unique_ptr<ThreadControllerImpl>
  Create(const SequenceManagerSettings& settings);
  ~ThreadControllerImpl() override;

  // ThreadController:
  void SetWorkBatchSize(int32_t work_batch_size) override;
  void AnnotatePostedTask(PendingTask& task) override;
  void ScheduleWork() override;
  void ScheduleDelayedDoWork(LazyNow* lazy_now,
                             std::optional<WakeUp> wake_up) override;
  void SetWorkSource(WorkSource* work_source) override;
  void BindToPump(std::unique_ptr<MessagePump> pump) override;
  void AllowTasksInNativeNestedLoop(bool allowed) override;
  bool IsTaskExecutionAllowed() const override;
  MessagePump* GetPump() override { return pump_.get(); }
  bool ShouldQuitWhenIdle() override;
  void SetDefaultTaskRunner(scoped_refptr<SingleThreadTaskRunner> runner,
                            int32_t posting_priority) override;
  bool RunsOnBoundThread() const override;
  scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void AddNestingObserver(RunLoopDriver::NestingObserver* observer) override;
  void RemoveNestingObserver(RunLoopDriver::NestingObserver* observer) override;

  // MessagePump::Delegate:
  MessagePump::NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  void BeforeWait() override;
  void BeginNativeWork() override;
  int32_t RunDepth() override;
  void OnBeginWorkItem() override;
  void OnEndWorkItem(int32_t run_level_depth) override;

  // RunLoopDriver:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // RunLoopDriver::NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  uint32_t deduplicator_state_for_testing() const {
    return work_deduplicator_.state_for_testing();
  }

 private:
  class SuspendObserver : public PowerSuspendObserver {
   public:
    ~SuspendObserver() override;
    void OnSuspend() override;
    void OnResume() override;
    bool suspended() const { return suspended_; }
    void Register();

   private:
    bool suspended_ = false;
    bool registered_ = false;
  };

  ThreadControllerImpl(const TickClock* clock, bool run_tasks_by_batches,
                       bool is_main_thread);

  std::optional<WakeUp> DoWorkImpl(LazyNow* continuation_lazy_now);
  void InstallDefaultHandlesLocked() TSA_REQUIRES(task_runner_lock_);
  // At every work-item boundary, three times per task: inline.
  void RearmHangDeadline() {
    hang_deadline_.reset();
    hang_deadline_.emplace(kHangDeadline);
  }
  void DisarmHangDeadline() { hang_deadline_.reset(); }
  WorkSource::SelectTaskOption SelectOption() const {
    return power_observer_.suspended()
               ? WorkSource::SelectTaskOption::kSkipDelayedTask
               : WorkSource::SelectTaskOption::kDefault;
  }

  static constexpr TimeDelta kHangDeadline = Seconds(10);

  WorkSource* work_source_ = nullptr;
  RunLoopDriver::NestingObserver* nesting_observer_ = nullptr;
  std::unique_ptr<ScopedDefaultSingleThreadRunner> thread_default_handle_;
  std::unique_ptr<MainThreadDefaultRunner> main_thread_default_handle_;
  int32_t default_runner_posting_priority_ = 0;
  bool quit_pending_ = false;
  bool high_resolution_timer_active_ = false;
  int32_t work_batch_size_ = 1;
  TimeTicks quit_run_loop_after_ = TimeTicks::Max();
  bool task_execution_allowed_ = true;
  mutable Lock task_runner_lock_;
  scoped_refptr<SingleThreadTaskRunner> default_task_runner_
      TSA_GUARDED_BY(task_runner_lock_);
  WorkRequestDeduplicator work_deduplicator_;
  bool in_native_work_ = false;
  bool tasks_allowed_in_native_nested_loop_ = false;
  SuspendObserver power_observer_;
  TaskAnnotator task_annotator_;
  uint32_t* work_item_counter_ = nullptr;
  SequenceLocalValueMap sequence_local_values_;
  std::unique_ptr<ScopedSequenceLocalValueMap> sequence_local_values_scope_;
  const bool run_tasks_by_batches_;
  std::optional<ScopedHangDeadline> hang_deadline_;
  std::unique_ptr<MessagePump> pump_;
  const bool is_main_thread_;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_THREAD_CONTROLLER_IMPL_H_
