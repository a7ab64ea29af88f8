// The sequence manager of one thread: owns its task queues, the selector,
// the two wake-up queues and the thread controller; picks the next task,
// holds back non-nestable tasks while nested, keeps the stack of running
// tasks and deletes unregistered queues once none of their tasks can run.
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/memory/weak_ptr.h"
#include "base/observer_list.h"
#include "base/run_loop.h"
#include "base/task/current_sequence_manager.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue_selector.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/values.h"

namespace base {

namespace debug {
struct CrashKey;
}  // namespace debug

namespace sequence_manager::internal {

class SequenceManagerImpl : public SequenceManager,
                            public WorkSource,
                            public WorkQueueSelector::Observer,
                            public RunLoopDriver::NestingObserver,
                            public CurrentSequenceManager::Manager {
 public:
  using SelectTaskOption = WorkSource::SelectTaskOption;

  // Tests: a manager around a controller of their own.
  static std::unique_ptr<SequenceManagerImpl>
  CreateUnboundWithController(std::unique_ptr<ThreadController> controller,
                              SequenceManagerSettings settings);

  SequenceManagerImpl(const SequenceManagerImpl&) = delete;
  SequenceManagerImpl& operator=(const SequenceManagerImpl&) = delete;
  ~SequenceManagerImpl() override;

  // SequenceManager:
  void BindToThread() override;
  void BindToMessagePump(std::unique_ptr<MessagePump> pump) override;
  MessagePump* GetMessagePump() override;
  TaskQueueHandle CreateTaskQueue(const TaskQueueSpec& spec) override;
  void SetDefaultTaskQueue(TaskQueueImpl* queue) override;
  scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() override;
  void SetManagerObserver(SequenceManagerObserver* observer) override;
  void AddTaskRunObserver(TaskRunObserver* observer) override;
  void RemoveTaskRunObserver(TaskRunObserver* observer) override;
  void AddTaskTimingObserver(TaskTimingObserver* observer) override;
  void RemoveTaskTimingObserver(TaskTimingObserver* observer) override;
  void SetTimeDomain(TimeDomain* time_domain) override;
  void ResetTimeDomain() override;
  const TickClock* GetTickClock() const override;
  TimeTicks NowTicks() const override;
  void ReclaimMemory() override;
  bool TakeQuiescence() override;
  void SetWorkBatchSize(int32_t work_batch_size) override;
  void EnableCrashKeys(const char* async_stack_crash_key) override;
  uint8_t GetPriorityCount() const override;
  bool IsIdle() override;
  size_t GetPendingTaskCount() const override;
  std::string DescribeAllPendingTasks() const override;

  void SetDefaultTaskRunner(scoped_refptr<SingleThreadTaskRunner> runner,
                            uint8_t priority);
  std::optional<WakeUp> GetNextDelayedWakeUp() const;
  std::vector<TaskQueueImpl*> ListLowestPostingPriorityQueues() const;
  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);
  void AddOnNextIdleCallback(OnceClosure callback);
  Value::Dict DumpState(const WorkQueue* selected, bool verbose) const;

  // WorkSource:
  void SetRunTaskSynchronouslyAllowed(bool allowed) override;
  std::optional<SelectedTask> SelectNextTask(LazyNow* lazy_now,
                                             SelectTaskOption option) override;
  void DidRunTask(LazyNow* lazy_now) override;
  std::optional<WakeUp> GetPendingWakeUp(LazyNow* lazy_now,
                                         SelectTaskOption option) override;
  bool HasPendingHighResolutionTasks() override;
  void OnBeginWork() override;
  bool OnIdle() override;
  void EmitTaskDetails(perfetto::EventArgs* args,
                       const SelectedTask& task) override;

  // WorkQueueSelector::Observer:
  void OnTaskQueueEnabled(TaskQueueImpl* queue) override;
  void OnWorkAvailable() override;

  // RunLoopDriver::NestingObserver:
  void OnBeginNestedRunLoop() override;
  void OnExitNestedRunLoop() override;

  // CurrentSequenceManager::Manager:
  MessagePumpType GetPumpType() const override {
    return settings_.message_loop_type;
  }
  MessagePump* GetBoundPump() override { return GetMessagePump(); }

  // For task queues and wake-up queues.
  EnqueueOrder GetNextSequenceNumber() {
    return enqueue_order_generator_.fetch_add(1);
  }
  bool GetAddQueueTimeToTasks() const { return add_queue_time_to_tasks_; }
  void WillQueueTask(Task* task);
  void MaybeAddLeewayToTask(Task& task) const;
  void ScheduleWork();
  AtomicFlagSet::Flag GetFlagToRequestReloadForEmptyQueue(TaskQueueImpl* queue);
  void SetNextWakeUp(LazyNow* lazy_now, std::optional<WakeUp> wake_up);
  void UnregisterTaskQueueImpl(std::unique_ptr<TaskQueueImpl> queue);
  WeakPtr<SequenceManagerImpl> GetWeakPtr() {
    return weak_factory_.MakeWeakPtr();
  }
  WorkTracker* work_tracker() { return &work_tracker_; }
  WorkQueueSelector& selector() { return main_thread_only_.selector; }
  uint8_t default_priority() const { return settings_.default_priority; }
  const scoped_refptr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }
  ThreadController* controller() { return controller_.get(); }
  int32_t nesting_depth() const { return main_thread_only_.nesting_depth; }
  // The duration of the last task that counted as long (tests).
  TimeDelta last_long_task_duration_for_testing() const {
    return last_long_task_duration_for_testing_;
  }

 private:
  friend class SequenceManager;

  struct RunningTaskRecord {
    RunningTaskRecord(Task&& task, TaskQueueImpl* queue, bool wall_time,
                      bool thread_time, uint8_t priority)
        : task(std::move(task)), task_queue(queue),
          queue_name(queue->GetQueueName()), timing(wall_time, thread_time),
          priority(priority), task_type(this->task.task_type) {}
    // Takes the front task of |work_queue| straight into the record: one
    // move of the task instead of two.
    RunningTaskRecord(WorkQueue* work_queue, TaskQueueImpl* queue,
                      bool wall_time, bool thread_time, uint8_t priority)
        : task(work_queue->TakeTaskFromWorkQueue()), task_queue(queue),
          queue_name(queue->GetQueueName()), timing(wall_time, thread_time),
          priority(priority), task_type(this->task.task_type) {}
    Task task;
    TaskQueueImpl* task_queue;
    int32_t queue_name;
    TaskTiming timing;
    uint8_t priority;
    uint8_t task_type;
  };

  struct MainThreadOnly {
    MainThreadOnly(SequenceManagerImpl* manager,
                   scoped_refptr<AssociatedThreadId> associated_thread,
                   const SequenceManagerSettings& settings);
    ~MainThreadOnly();

    int32_t nesting_depth = 0;
    std::deque<TaskQueueImpl::DeferredNonNestableTask> non_nestable_task_queue;
    debug::CrashKey* async_stack_crash_key = nullptr;
    std::array<char, 64> async_stack_buffer{};
    WorkQueueSelector selector;
    ObserverList<TaskRunObserver> task_run_observers;
    std::vector<TaskTimingObserver*> task_timing_observers;
    const TickClock* default_clock;
    TimeDomain* time_domain = nullptr;
    std::unique_ptr<WakeUpQueue> wake_up_queue;
    std::unique_ptr<WakeUpQueue> non_waking_wake_up_queue;
    bool memory_reclaim_scheduled = false;
    TimeTicks next_time_to_reclaim_memory;
    std::set<TaskQueueImpl*> active_queues;
    std::map<TaskQueueImpl*, std::unique_ptr<TaskQueueImpl>> queues_to_delete;
    bool task_was_run_on_quiescence_monitored_queue = false;
    bool nesting_observer_registered = false;
    // Blocks of records: an address stays valid while nested loops push.
    std::deque<RunningTaskRecord> task_execution_stack;
    SequenceManagerObserver* observer = nullptr;
    ObserverList<DestructionObserver> destruction_observers;
    std::vector<OnceClosure> on_next_idle_callbacks;
    bool notifying_idle_callbacks = false;
    // References to the runner of tasks that ran, dropped together (see
    // HoldRunnerReference).
    const SequencedTaskRunner* held_runner = nullptr;
    int32_t held_runner_references = 0;
  };

  SequenceManagerImpl(std::unique_ptr<ThreadController> controller,
                      SequenceManagerSettings settings);

  void CompleteInitializationOnBoundThread();
  void ReloadEmptyWorkQueues();
  void MoveReadyDelayedTasksToWorkQueues(LazyNow* lazy_now);
  std::optional<WakeUp> AdjustWakeUp(std::optional<WakeUp> wake_up,
                                     LazyNow* lazy_now) const;
  bool ShouldRecordTaskTiming(const TaskQueueImpl* queue) const {
    return queue->RequiresTaskTiming() ||
           (main_thread_only_.nesting_depth == 0 && HasTaskTimingObservers());
  }
  // The settings' posting-priority converter applied to |priority|, worked
  // out once per priority: the converter is a fixed mapping, and calling it
  // through its callback for every task costs more than the rest of the
  // step's priority handling.
  int32_t PostingPriority(uint8_t priority) {
    const uint64_t bit = uint64_t{1} << priority;
    if (!(converted_posting_priorities_ & bit)) {
      posting_priorities_[priority] =
          settings_.posting_priority_converter.Run(priority);
      converted_posting_priorities_ |= bit;
    }
    return posting_priorities_[priority];
  }
  void NotifyWillProcessTask(RunningTaskRecord* record, LazyNow* lazy_now);
  void NotifyDidProcessTask(RunningTaskRecord* record, LazyNow* lazy_now);
  void RunOnNextIdleCallbacks();
  void DeleteQueuesToDelete();
  // Takes over the reference a task that ran held to its runner. Each post
  // adds one on the posting thread; dropping each here as its task ends
  // would pull the count's cache line back and forth once per task, so
  // references to one runner are gathered and dropped at once: when
  // another runner's task ends, after kMaxHeldRunnerReferences tasks, when
  // the thread goes idle and when the manager is destroyed. A runner thus
  // lives at most that much longer than its last task.
  void HoldRunnerReference(scoped_refptr<SequencedTaskRunner> runner) {
    if (runner == nullptr) return;
    if (runner.get() != main_thread_only_.held_runner ||
        main_thread_only_.held_runner_references == kMaxHeldRunnerReferences) {
      ReleaseHeldRunnerReferences();
      main_thread_only_.held_runner = runner.get();
    }
    // The reference now belongs to the held count.
    (void)runner.release();
    ++main_thread_only_.held_runner_references;
  }
  void ReleaseHeldRunnerReferences();
  static constexpr int32_t kMaxHeldRunnerReferences = 64;
  void RemoveAllCanceledTasksFromFrontOfWorkQueues();
  bool HasTaskTimingObservers() const {
    return !main_thread_only_.task_timing_observers.empty();
  }

  // Posting threads advance the generator and read the fields after it;
  // the bound thread writes the work tracker on every task. Apart, on
  // cache lines of their own, the two sides do not steal each other's
  // lines on every task.
  alignas(64) std::atomic<EnqueueOrder> enqueue_order_generator_{
      kFirstEnqueueOrder};
  const bool add_queue_time_to_tasks_;
  scoped_refptr<AssociatedThreadId> associated_thread_;
  std::unique_ptr<ThreadController> controller_;
  SequenceManagerSettings settings_;
  alignas(64) WorkTracker work_tracker_;
  AtomicFlagSet empty_queues_to_reload_;
  MainThreadOnly main_thread_only_;
  std::atomic<const TickClock*> clock_;
  TimeDelta last_long_task_duration_for_testing_;
  // PostingPriority's table: bit p of the mask set once entry p is known.
  uint64_t converted_posting_priorities_ = 0;
  std::array<int32_t, 64> posting_priorities_{};
  WeakPtrFactory<SequenceManagerImpl> weak_factory_{this};
};

}  // namespace sequence_manager::internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_IMPL_H_
