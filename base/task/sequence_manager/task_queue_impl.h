// One ordered stream of tasks of a sequence manager. Any thread posts to it
// through its task runners (into the incoming queue, under a lock); only
// the manager's thread moves tasks into the two work queues, holds delayed
// tasks in a heap until due, keeps fences and priority, and publishes the
// queue's next wake-up.
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task/intrusive_heap.h"
#include "base/task/operations_controller.h"
#include "base/task/sequence_manager/associated_thread_id.h"
#include "base/task/sequence_manager/atomic_flag_set.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/task/sequence_manager/work_queue.h"
#include "base/task/single_thread_task_runner.h"
#include "base/values.h"
#include "win32/thread_annotations.h"

namespace base {

class LazyNow;

namespace sequence_manager::internal {

class SequenceManagerImpl;
class TaskQueueImpl;
class WakeUpQueue;

// The cancelable-post handle's delegate: finds the task in the delayed
// heap through the index the heap keeps up to date.
class QueueTaskHandleDelegate : public CancelableTaskHandleDelegate {
 public:
  QueueTaskHandleDelegate(TaskQueueImpl* outer,
                          scoped_refptr<AssociatedThreadId> associated_thread);
  ~QueueTaskHandleDelegate() override;

  bool IsValid() const override;
  // Only on the queue's sequence; elsewhere the process stops, since the
  // removal works on the owning thread's heap.
  void CancelTask() override;

  void WillRunTask();
  WeakPtr<QueueTaskHandleDelegate> GetWeakPtr() {
    return weak_factory_.MakeWeakPtr();
  }
  void SetHeapIndex(int64_t index) { heap_index_ = index; }
  int64_t heap_index() const { return heap_index_; }

 private:
  void Invalidate();

  TaskQueueImpl* const outer_;
  scoped_refptr<AssociatedThreadId> associated_thread_;
  int64_t heap_index_ = -1;
  WeakPtrFactory<QueueTaskHandleDelegate> weak_factory_;
};

class TaskQueueImpl {
 public:
  enum class InsertFencePosition : int32_t { kNow = 0, kBeginningOfTime = 1 };

  using OnTaskStartedHandler =
      RepeatingCallback<void(const Task&, const TaskTiming&)>;
  using OnTaskCompletedHandler =
      RepeatingCallback<void(const Task&, TaskTiming*, LazyNow*)>;
  using OnTaskPostedHandler = RepeatingCallback<void(const Task&)>;
  using TaskExecutionTraceLogger = RepeatingCallback<void(const Task&)>;

  // Shared by the queue and its on-task-posted handles. Unregistration
  // clears |queue| under |lock|, so a handle released on any thread later
  // never reaches a queue that may already be gone.
  struct HandlerLink : public RefCountedThreadSafe<HandlerLink> {
    Lock lock;
    TaskQueueImpl* queue TSA_GUARDED_BY(lock) = nullptr;

   private:
    friend class RefCountedThreadSafe<HandlerLink>;
    friend struct DefaultRefCountedThreadSafeTraits<HandlerLink>;
    ~HandlerLink() = default;
  };

  // Unregisters its handler when destroyed (any thread).
  class OnTaskPostedHandle {
   public:
    OnTaskPostedHandle(scoped_refptr<HandlerLink> link,
                       scoped_refptr<AssociatedThreadId> associated_thread);
    OnTaskPostedHandle(const OnTaskPostedHandle&) = delete;
    OnTaskPostedHandle& operator=(const OnTaskPostedHandle&) = delete;
    ~OnTaskPostedHandle();

   private:
    scoped_refptr<HandlerLink> link_;
    scoped_refptr<AssociatedThreadId> associated_thread_;
  };

  // Holds a vote on whether the queue is enabled. Nothing in this system
  // changes a vote.
  class QueueEnabledVoter {
   public:
    explicit QueueEnabledVoter(WeakPtr<TaskQueueImpl> queue)
        : queue_(std::move(queue)) {}
    bool IsVotingToEnable() const { return enabled_; }

   private:
    WeakPtr<TaskQueueImpl> queue_;
    bool enabled_ = true;
  };

  // Any thread posts through this; unregistration shuts it down and waits
  // for posts in flight.
  // Every post writes its operation count: on a cache line of its own, so
  // that the bound thread's writes nearby do not take the line away.
  class alignas(64) QueueTaskPoster
      : public RefCountedThreadSafe<QueueTaskPoster> {
   public:
    explicit QueueTaskPoster(TaskQueueImpl* outer) : outer_(outer) {}

    bool PostTask(PostedTask&& task);
    CancelableTaskHandle PostCancelableTask(PostedTask&& task);
    bool RunOrPostTask(PostedTask&& task);
    void StartAcceptingOperations();
    void ShutdownAndWaitForZeroOperations();

   private:
    friend class RefCountedThreadSafe<QueueTaskPoster>;
    friend struct DefaultRefCountedThreadSafeTraits<QueueTaskPoster>;
    ~QueueTaskPoster();

    OperationsController operations_controller_;
    // Cleared at unregistration, once no post is in flight.
    TaskQueueImpl* outer_;
  };

  // Each task holds a reference: posters add them, the bound thread drops
  // them. A line of its own keeps the bounce to the count itself.
  class alignas(64) TaskRunner : public SingleThreadTaskRunner {
   public:
    TaskRunner(scoped_refptr<QueueTaskPoster> poster,
               scoped_refptr<AssociatedThreadId> associated_thread,
               uint8_t task_type);

    bool PostDelayedTask(const Location& from_here, OnceClosure task,
                         int64_t delay_microseconds) override;
    bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                    int64_t delay_microseconds) override;
    bool PostDelayedTaskAt(TaskRunnerRestrictionTag tag,
                           const Location& from_here, OnceClosure task,
                           TimeTicks run_time, DelayPolicy policy) override;
    CancelableTaskHandle
    PostCancelableDelayedTask(TaskRunnerRestrictionTag tag,
                              const Location& from_here, OnceClosure task,
                              int64_t delay_microseconds) override;
    CancelableTaskHandle PostCancelableDelayedTaskAt(
        TaskRunnerRestrictionTag tag, const Location& from_here,
        OnceClosure task, TimeTicks run_time, DelayPolicy policy) override;
    bool RunNowOrPostTask(TaskRunnerRestrictionTag tag,
                          const Location& from_here, OnceClosure task) override;
    bool RunsTasksInCurrentSequence() const override;
    bool RunsOnCurrentThread() const override;

   private:
    ~TaskRunner() override;

    scoped_refptr<QueueTaskPoster> task_poster_;
    scoped_refptr<AssociatedThreadId> associated_thread_;
    const uint8_t task_type_;
  };

  // A non-nestable task held back during a nested run loop.
  struct DeferredNonNestableTask {
    Task task;
    TaskQueueImpl* task_queue;
    WorkQueue::QueueType work_queue_type;
  };

  // |sequence_manager| may be null: such a queue never accepts a post.
  TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                WakeUpQueue* wake_up_queue, const TaskQueueSpec& spec);
  TaskQueueImpl(const TaskQueueImpl&) = delete;
  TaskQueueImpl& operator=(const TaskQueueImpl&) = delete;
  ~TaskQueueImpl();

  // Owner-facing operations.
  std::unique_ptr<QueueEnabledVoter> CreateQueueEnabledVoter();
  bool IsQueueEnabled() const { return main_thread_only_.is_enabled; }
  bool IsEmpty() const;
  size_t GetNumberOfPendingTasks() const;
  bool HasTaskToRunImmediatelyOrReadyDelayedTask() const;
  std::optional<WakeUp> GetNextDesiredWakeUp();
  const char* GetName() const { return TaskQueueNameToString(name_); }
  int32_t GetQueueName() const { return name_; }
  void SetQueuePriority(uint8_t priority);
  uint8_t GetQueuePriority() const;
  void AddTaskObserver(TaskObserver* observer);
  void RemoveTaskObserver(TaskObserver* observer);
  void InsertFence(InsertFencePosition position);
  void InsertFence(TaskOrder fence);
  void InsertFenceAt(TimeTicks time);
  void RemoveFence();
  bool HasActiveFence();
  bool BlockedByFence() const;
  void SetThrottler(Throttler* throttler);
  void ResetThrottler();
  void UpdateWakeUp(LazyNow* lazy_now);
  void SetShouldReportPostedTasksWhenDisabled(bool should_report);
  scoped_refptr<SingleThreadTaskRunner> CreateTaskRunner(uint8_t task_type);
  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const {
    return default_task_runner_;
  }
  void SetOnTaskStartedHandler(OnTaskStartedHandler handler);
  void SetOnTaskCompletedHandler(OnTaskCompletedHandler handler);
  // The handler runs under the queue's lock on the posting thread: it must
  // not post to this queue (such a post stops the process).
  std::unique_ptr<OnTaskPostedHandle>
  AddOnTaskPostedHandler(OnTaskPostedHandler handler);
  void SetTaskExecutionTraceLogger(TaskExecutionTraceLogger logger);
  void RemoveCancelledTasks();
  bool GetReservedFlag() const { return reserved_flag_; }

  // For the sequence manager, the wake-up queues and the work queues.
  void UnregisterTaskQueue();
  bool IsUnregistered() const;
  WeakPtr<SequenceManagerImpl> GetSequenceManagerWeakPtr();
  Value::Dict AsValue(TimeTicks now, bool force_verbose) const;
  static Value::Dict TaskAsValue(const Task& task, TimeTicks now);
  void TraceQueueSize() const;
  void RemoveCancelableTask(int64_t heap_index);
  void AddQueueEnabledVoter(bool voter_is_enabled);

  bool WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const;
  bool RequiresTaskTiming() const {
    return static_cast<bool>(main_thread_only_.on_task_started_handler) ||
           static_cast<bool>(main_thread_only_.on_task_completed_handler);
  }
  void OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order);
  void MoveReadyDelayedTasksToWorkQueue(LazyNow* lazy_now,
                                        EnqueueOrder enqueue_order);
  bool RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now);
  void ReclaimMemory(TimeTicks now);
  void ReloadEmptyImmediateWorkQueue();
  void TakeImmediateIncomingQueueTasks(TaskDeque* target);
  void RequeueDeferredNonNestableTask(DeferredNonNestableTask task);
  bool HasTaskObservers() const {
    return !main_thread_only_.task_observers.empty();
  }
  void NotifyWillProcessTask(const Task& task,
                             bool was_blocked_or_low_priority);
  void NotifyDidProcessTask(const Task& task);
  void OnTaskStarted(const Task& task, const TaskTiming& timing);
  void OnTaskCompleted(const Task& task, TaskTiming* timing, LazyNow* lazy_now);

  WorkQueue* delayed_work_queue() const {
    return main_thread_only_.delayed_work_queue.get();
  }
  WorkQueue* immediate_work_queue() const {
    return main_thread_only_.immediate_work_queue.get();
  }
  int64_t wake_up_heap_index() const {
    return main_thread_only_.wake_up_heap_index;
  }
  void set_wake_up_heap_index(int64_t index) {
    main_thread_only_.wake_up_heap_index = index;
  }
  bool should_monitor_quiescence() const { return monitor_quiescence_; }
  bool should_notify_observers() const { return notify_observers_; }
  const TaskExecutionTraceLogger& trace_logger() const {
    return main_thread_only_.trace_logger;
  }
  size_t delayed_incoming_queue_size_for_testing() const {
    return main_thread_only_.delayed_incoming_queue.size();
  }
  const scoped_refptr<AssociatedThreadId>& associated_thread() const {
    return associated_thread_;
  }

 private:
  friend class QueueTaskPoster;
  friend class WorkQueue;

  struct DelayedEntry {
    Task task;
    bool operator>(const DelayedEntry& other) const;
    void SetHeapIndex(size_t index) {
      task.SetHeapHandle(static_cast<int64_t>(index));
    }
    void ClearHeapIndex() { task.ClearHeapHandle(); }
  };
  using DelayedIncomingQueue = IntrusiveHeap<DelayedEntry>;

  struct AnyThread {
    TaskDeque immediate_incoming_queue;
    bool immediate_work_queue_empty = true;
    bool schedule_work_on_post = true;
    bool unregistered = false;
    bool is_enabled = true;
    std::vector<std::pair<OnTaskPostedHandle*, OnTaskPostedHandler>>
        on_task_posted_handlers;
    std::optional<TimeTicks> disabled_time;
    bool report_posted_tasks_when_disabled = false;
  };

  struct MainThreadOnly {
    MainThreadOnly(TaskQueueImpl* queue, WakeUpQueue* wake_up_queue);
    ~MainThreadOnly();

    WakeUpQueue* wake_up_queue;
    Throttler* throttler = nullptr;
    std::unique_ptr<WorkQueue> delayed_work_queue;
    std::unique_ptr<WorkQueue> immediate_work_queue;
    DelayedIncomingQueue delayed_incoming_queue;
    ObserverList<TaskObserver> task_observers;
    int64_t wake_up_heap_index = -1;
    bool unregistered = false;
    bool is_enabled = true;
    std::optional<TaskOrder> current_fence;
    std::optional<TimeTicks> delayed_fence;
    EnqueueOrder unblocked_enqueue_order = kNoEnqueueOrder;
    EnqueueOrder unblocked_normal_priority_enqueue_order = kNoEnqueueOrder;
    OnTaskStartedHandler on_task_started_handler;
    OnTaskCompletedHandler on_task_completed_handler;
    TaskExecutionTraceLogger trace_logger;
    std::optional<WakeUp> scheduled_wake_up;
    std::optional<TimeTicks> disabled_time;
    bool report_posted_tasks_when_disabled = false;
    int32_t enabled_voter_count = 0;
    int32_t voter_count = 0;
  };

  // Posting paths (any thread).
  void PostTask(PostedTask&& task);
  void PostImmediateTaskImpl(PostedTask&& task);
  void PostDelayedTaskImpl(PostedTask&& task);
  Task MakeDelayedTask(PostedTask&& task, LazyNow* lazy_now);
  void PushOntoDelayedIncomingQueueFromMainThread(Task task, LazyNow* now,
                                                  bool notify);
  void ScheduleDelayedWorkTask(Task task);
  TimeTicks NowTicks() const;

  // Main thread.
  void RefreshAnyThreadMirrorsLocked() TSA_REQUIRES(any_thread_lock_);
  void OnQueueUnblocked();
  void ActivateDelayedFenceIfNeeded(const Task& task);
  void EraseOnTaskPostedHandler(OnTaskPostedHandle* handle);
  std::vector<Task> TakeAllDelayedTasks();

  const int32_t name_;
  SequenceManagerImpl* const sequence_manager_;
  scoped_refptr<AssociatedThreadId> associated_thread_;
  scoped_refptr<QueueTaskPoster> task_poster_;
  scoped_refptr<HandlerLink> handler_link_;
  // Whether every immediate post records its queue time, whatever the
  // tracing categories say; decided once, so that a post reads nothing of
  // the sequence manager's before it takes the lock.
  const bool always_record_queue_time_;
  // The thread running this queue's on-task-posted handlers, 0 when none.
  // Read by every post, written only around the handlers: it stays with
  // the fields above, which nothing writes after construction.
  std::atomic<PlatformThreadId> handler_thread_{0};

  // Shared by the incoming queue and both work queues, which it outlives;
  // written by both sides about once a block, on a line of its own.
  alignas(64) TaskDeque::BlockPool block_pool_;
  // A post's critical section goes from one posting thread to the next, and
  // each line it touches costs a transfer between cores: the lock word
  // starts the line that holds the incoming queue's ends and the mirrors.
  alignas(64) mutable Lock any_thread_lock_;
  AnyThread any_thread_ TSA_GUARDED_BY(any_thread_lock_);

  alignas(64) MainThreadOnly main_thread_only_;
  AtomicFlagSet::Flag reload_flag_;
  const bool monitor_quiescence_;
  const bool notify_observers_;
  const bool delayed_fences_allowed_;
  const bool reserved_flag_;
  scoped_refptr<SingleThreadTaskRunner> default_task_runner_;
  WeakPtrFactory<TaskQueueImpl> voter_weak_factory_{this};
};

}  // namespace sequence_manager::internal
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_IMPL_H_
