/*
 * Implements a task queue: posting from any thread, moving tasks between its incoming queues and
 * work queues on the bound thread, fences, wake-ups and unregistration, plus the owning handle and
 * the name table. Immediate posts go under any_thread_lock_ into a TaskDeque that the bound thread
 * later swaps out whole. Delayed posts go into a heap that only the bound thread touches, and
 * posts from other threads reach it through an immediate task. A QueueTaskPoster shared by every
 * task runner counts posts in flight, so unregistration can stop new posts and wait for running
 * ones. any_thread_ holds copies of main-thread state that posters read under the lock.
 */
#include "base/task/sequence_manager/task_queue_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/metrics_hashes.h"
#include "base/rand_util.h"
#include "base/sequence_token.h"
#include "base/task/deferred_posting_scope.h"
#include "base/task/lazy_now.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/wake_up_queue.h"
#include "base/task/sequence_manager/work_queue_selector.h"
#include "base/task/sequence_manager/work_queue_sets.h"
#include "base/task/sequence_manager/work_tracker.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

// Entry i is the text of name number i, and there are exactly kTaskQueueNameCount (68) entries.
// For example kNonWakingTq (42) maps to NON_WAKING_TQ, and the last entry, 67, matches
// kNetworkServiceThreadHighestTq.
constexpr const char* kTaskQueueNames[kTaskQueueNameCount] = {
    "UNKNOWN_TQ",
    "DEFAULT_TQ",
    "TASK_ENVIRONMENT_DEFAULT_TQ",
    "TEST2_TQ",
    "TEST_TQ",
    "CONTROL_TQ",
    "SUBTHREAD_CONTROL_TQ",
    "SUBTHREAD_DEFAULT_TQ",
    "SUBTHREAD_INPUT_TQ",
    "UI_BEST_EFFORT_TQ",
    "UI_BOOTSTRAP_TQ",
    "UI_CONTROL_TQ",
    "UI_DEFAULT_TQ",
    "UI_NAVIGATION_NETWORK_RESPONSE_TQ",
    "UI_RUN_ALL_PENDING_TQ",
    "UI_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "UI_THREAD_TQ",
    "UI_USER_BLOCKING_TQ",
    "UI_USER_INPUT_TQ",
    "UI_USER_VISIBLE_TQ",
    "IO_BEST_EFFORT_TQ",
    "IO_BOOTSTRAP_TQ",
    "IO_CONTROL_TQ",
    "IO_DEFAULT_TQ",
    "IO_NAVIGATION_NETWORK_RESPONSE_TQ",
    "IO_RUN_ALL_PENDING_TQ",
    "IO_SERVICE_WORKER_STORAGE_CONTROL_RESPONSE_TQ",
    "IO_THREAD_TQ",
    "IO_USER_BLOCKING_TQ",
    "IO_USER_INPUT_TQ",
    "IO_USER_VISIBLE_TQ",
    "COMPOSITOR_TQ",
    "DETACHED_TQ",
    "FRAME_DEFERRABLE_TQ",
    "FRAME_LOADING_CONTROL_TQ",
    "FRAME_LOADING_TQ",
    "FRAME_PAUSABLE_TQ",
    "FRAME_THROTTLEABLE_TQ",
    "FRAME_UNPAUSABLE_TQ",
    "IDLE_TQ",
    "INPUT_TQ",
    "IPC_TRACKING_FOR_CACHED_PAGES_TQ",
    "NON_WAKING_TQ",
    "OTHER_TQ",
    "OSTREL_TQ",
    "WEB_SCHEDULING_TQ",
    "WORKER_IDLE_TQ",
    "WORKER_PAUSABLE_TQ",
    "WORKER_THREAD_INTERNAL_TQ",
    "WORKER_THROTTLEABLE_TQ",
    "WORKER_UNPAUSABLE_TQ",
    "WORKER_WEB_SCHEDULING_TQ",
    "UI_USER_BLOCKING_DEFERRABLE_TQ",
    "IO_USER_BLOCKING_DEFERRABLE_TQ",
    "UI_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "IO_BEFORE_UNLOAD_BROWSER_RESPONSE_TQ",
    "OSTREL_USER_VISIBLE_TQ",
    "OSTREL_BEST_EFFORT_TQ",
    "NETWORK_SERVICE_THREAD_HIGH_TQ",
    "NETWORK_SERVICE_THREAD_DEFAULT_TQ",
    "UI_STARTUP_TQ",
    "IO_STARTUP_TQ",
    "NETWORK_SERVICE_THREAD_THROTTLED_TQ",
    "NETWORK_SERVICE_THREAD_IDLE_TQ",
    "NETWORK_SERVICE_THREAD_LOWEST_TQ",
    "NETWORK_SERVICE_THREAD_LOW_TQ",
    "NETWORK_SERVICE_THREAD_MEDIUM_TQ",
    "NETWORK_SERVICE_THREAD_HIGHEST_TQ",
};

// A delay this long is recorded (sampled) by where it was posted from.
constexpr TimeDelta kLongDelay = Microseconds(int64_t{1500000000});

}  // namespace

// The bounds check keeps -1 or 68 from reading outside the table; those get the fallback text
// instead.
const char* TaskQueueNameToString(int32_t name) {
  if (name < 0 || name >= kTaskQueueNameCount)
    return "PBZERO_UNKNOWN_ENUM_VALUE";
  return kTaskQueueNames[name];
}

TaskQueueHandle::TaskQueueHandle() = default;

TaskQueueHandle::TaskQueueHandle(
    std::unique_ptr<internal::TaskQueueImpl> queue,
    WeakPtr<internal::SequenceManagerImpl> sequence_manager)
    : queue_(std::move(queue)), sequence_manager_(std::move(sequence_manager)) {
}

TaskQueueHandle::TaskQueueHandle(TaskQueueHandle&&) noexcept = default;

// reset() runs first, so a queue this handle already owns is unregistered through its own manager
// before the other handle's queue and manager replace them. Self-assignment is skipped, since
// reset would otherwise drop the queue being assigned.
TaskQueueHandle& TaskQueueHandle::operator=(TaskQueueHandle&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
    sequence_manager_ = std::move(other.sequence_manager_);
  }
  return *this;
}

TaskQueueHandle::~TaskQueueHandle() { reset(); }

// An already unregistered queue is deleted here directly. A registered queue is handed to its
// manager, which owns its deletion from then on. A registered queue whose manager weak pointer no
// longer resolves fails the CHECK.
void TaskQueueHandle::reset() {
  if (!queue_) return;
  if (queue_->IsUnregistered()) {
    queue_.reset();
    return;
  }
  internal::SequenceManagerImpl* manager = sequence_manager_.get();
  CHECK(manager != nullptr)
      << "A registered task queue outlived its sequence manager";
  manager->UnregisterTaskQueueImpl(std::move(queue_));
}

namespace internal {

// --- Cancelable-post delegate -------------------------------------------

QueueTaskHandleDelegate::QueueTaskHandleDelegate(
    TaskQueueImpl* outer, scoped_refptr<AssociatedThreadId> associated_thread)
    : outer_(outer), associated_thread_(std::move(associated_thread)),
      weak_factory_(this) {}

QueueTaskHandleDelegate::~QueueTaskHandleDelegate() = default;

// Becomes true once PostCancelableTask hands a weak pointer to the task, and false after
// Invalidate.
bool QueueTaskHandleDelegate::IsValid() const {
  return weak_factory_.HasWeakPtrs();
}

// ShouldDropWeakFlagOnInvalidate() picks between the two factory calls; either way the weak
// pointers already handed out stop resolving.
void QueueTaskHandleDelegate::Invalidate() {
  if (ShouldDropWeakFlagOnInvalidate()) {
    weak_factory_.InvalidateAndRelease();
  } else {
    weak_factory_.InvalidateAll();
  }
}

// Off the sequence this stops in NOTREACHED. A second cancel, or a cancel after WillRunTask, finds
// the delegate invalid and returns. The heap index is read before invalidating. An index of -1
// skips the heap; any other index is erased from the queue's delayed heap, which CHECKs the range.
void QueueTaskHandleDelegate::CancelTask() {
  // The delayed heap belongs to the queue's thread: cancelling elsewhere
  // would race with it.
  const bool on_sequence = associated_thread_->IsBoundToCurrentThread() ||
                           (associated_thread_->sequence_token().IsValid() &&
                            associated_thread_->sequence_token() ==
                                SequenceToken::GetForCurrentThread());
  if (!on_sequence) {
    NOTREACHED() << "A task was cancelled off its queue's sequence";
  }
  if (!IsValid()) return;
  const int64_t index = heap_index_;
  Invalidate();
  if (index != -1) outer_->RemoveCancelableTask(index);
}

// Once the task starts running, a later CancelTask sees an invalid delegate and leaves the heap
// alone.
void QueueTaskHandleDelegate::WillRunTask() { Invalidate(); }

// --- Poster ----------------------------------------------------------------

TaskQueueImpl::QueueTaskPoster::~QueueTaskPoster() = default;

void TaskQueueImpl::QueueTaskPoster::StartAcceptingOperations() {
  operations_controller_.StartAcceptingOperations();
}

// Waits for every post that already holds a token. After that TryBeginOperation yields no token,
// so clearing outer_ cannot race with a poster still dereferencing it.
void TaskQueueImpl::QueueTaskPoster::ShutdownAndWaitForZeroOperations() {
  operations_controller_.ShutdownAndWaitForZeroOperations();
  outer_ = nullptr;
}

// The token is held for the whole post, which is what ShutdownAndWaitForZeroOperations waits on,
// so outer_ stays valid until this returns. False means no token was granted and nothing was
// queued.
bool TaskQueueImpl::QueueTaskPoster::PostTask(PostedTask&& task) {
  DeferredPostingScope deferred_posting;
  OperationsController::OperationToken token =
      operations_controller_.TryBeginOperation();
  if (!token) return false;
  outer_->PostTask(std::move(task));
  return true;
}

// The caller's handle owns the delegate, while the queued task holds only a weak pointer to it,
// with has_handle_delegate marking that one is attached. A queue that grants no token returns an
// empty handle.
CancelableTaskHandle
TaskQueueImpl::QueueTaskPoster::PostCancelableTask(PostedTask&& task) {
  DeferredPostingScope deferred_posting;
  OperationsController::OperationToken token =
      operations_controller_.TryBeginOperation();
  if (!token) return CancelableTaskHandle();
  auto delegate = std::make_unique<QueueTaskHandleDelegate>(
      outer_, outer_->associated_thread_);
  task.handle_delegate = delegate->GetWeakPtr();
  task.has_handle_delegate = true;
  outer_->PostTask(std::move(task));
  return CancelableTaskHandle(std::move(delegate));
}

// Runs the callback here, on the calling thread, only when the work tracker grants synchronous
// work and the queue is enabled; otherwise it posts normally. Either way it returns true once a
// token is held. While the callback runs, the thread carries the queue's sequence token and
// default sequenced runner, with no single-thread default runner. That makes
// RunsTasksInCurrentSequence true for code inside it.
bool TaskQueueImpl::QueueTaskPoster::RunOrPostTask(PostedTask&& task) {
  OperationsController::OperationToken token =
      operations_controller_.TryBeginOperation();
  if (!token) return false;
  TaskQueueImpl* queue = outer_;
  SyncWorkAuthorization authorization = queue->sequence_manager_->work_tracker()
                                            ->TryAcquireSyncWorkAuthorization();
  bool enabled;
  {
    // is_enabled is read from the any_thread_ copy, which is the state guarded by this lock,
    // because this may run off the bound thread.
    AutoLock lock(queue->any_thread_lock_);
    enabled = queue->any_thread_.is_enabled;
  }
  if (authorization.IsValid() && enabled) {
    OnceClosure callback = std::move(task.callback);
    CHECK(callback) << "A null task was run";
    {
      TaskScope task_scope(queue->associated_thread_->sequence_token(),
                           /*is_thread_bound=*/false,
                           /*is_running_synchronously=*/true);
      ScopedDefaultSingleThreadRunnerOverride no_single_thread_runner(nullptr);
      ScopedDefaultSequencedRunner sequenced_runner(
          ScopedDefaultSequencedRunner::Unchecked(),
          queue->sequence_manager_->GetDefaultTaskRunner());
      queue->associated_thread_->StartInSequenceWithCurrentThread();
      std::move(callback).Run();
      queue->associated_thread_->StopInSequenceWithCurrentThread();
    }
    return true;
  }
  // The fallback path takes the same route as PostTask, including the immediate or delayed choice.
  DeferredPostingScope deferred_posting;
  queue->PostTask(std::move(task));
  return true;
}

// --- Task runner -------------------------------------------------------------

TaskQueueImpl::TaskRunner::TaskRunner(
    scoped_refptr<QueueTaskPoster> poster,
    scoped_refptr<AssociatedThreadId> associated_thread, uint8_t task_type)
    : task_poster_(std::move(poster)),
      associated_thread_(std::move(associated_thread)), task_type_(task_type) {}

TaskQueueImpl::TaskRunner::~TaskRunner() = default;

// The nestable flag is true here; PostNonNestableDelayedTask passes false. In both, the delay
// becomes a run time only in MakeDelayedTask, against the queue's clock.
bool TaskQueueImpl::TaskRunner::PostDelayedTask(const Location& from_here,
                                                OnceClosure task,
                                                int64_t delay_microseconds) {
  return task_poster_->PostTask(PostedTask(this, std::move(task), from_here,
                                           Microseconds(delay_microseconds),
                                           true, task_type_));
}

bool TaskQueueImpl::TaskRunner::PostNonNestableDelayedTask(
    const Location& from_here, OnceClosure task, int64_t delay_microseconds) {
  return task_poster_->PostTask(PostedTask(this, std::move(task), from_here,
                                           Microseconds(delay_microseconds),
                                           false, task_type_));
}

// Posts with an absolute run time and a delay policy; MakeDelayedTask then derives the delay from
// that time rather than the other way round.
bool TaskQueueImpl::TaskRunner::PostDelayedTaskAt(TaskRunnerRestrictionTag,
                                                  const Location& from_here,
                                                  OnceClosure task,
                                                  TimeTicks run_time,
                                                  DelayPolicy policy) {
  return task_poster_->PostTask(PostedTask(this, std::move(task), from_here,
                                           run_time, policy, true, task_type_));
}

CancelableTaskHandle TaskQueueImpl::TaskRunner::PostCancelableDelayedTask(
    TaskRunnerRestrictionTag, const Location& from_here, OnceClosure task,
    int64_t delay_microseconds) {
  return task_poster_->PostCancelableTask(
      PostedTask(this, std::move(task), from_here,
                 Microseconds(delay_microseconds), true, task_type_));
}

CancelableTaskHandle TaskQueueImpl::TaskRunner::PostCancelableDelayedTaskAt(
    TaskRunnerRestrictionTag, const Location& from_here, OnceClosure task,
    TimeTicks run_time, DelayPolicy policy) {
  return task_poster_->PostCancelableTask(PostedTask(
      this, std::move(task), from_here, run_time, policy, true, task_type_));
}

// Always posted as an immediate nestable task with zero delay, which RunOrPostTask may instead run
// synchronously.
bool TaskQueueImpl::TaskRunner::RunNowOrPostTask(TaskRunnerRestrictionTag,
                                                 const Location& from_here,
                                                 OnceClosure task) {
  return task_poster_->RunOrPostTask(PostedTask(
      this, std::move(task), from_here, TimeDelta(), true, task_type_));
}

// True on the bound thread. Elsewhere it is true only while the current thread carries this
// sequence's token, as it does inside RunOrPostTask's synchronous run. An unbound thread id fails
// the first test, and IsBound() then returns false before any token is compared.
bool TaskQueueImpl::TaskRunner::RunsTasksInCurrentSequence() const {
  if (associated_thread_->thread_id() == PlatformThread::CurrentId())
    return true;
  if (!associated_thread_->IsBound()) return false;
  // True while a task of the sequence runs synchronously on this thread.
  const SequenceToken current = SequenceToken::GetForCurrentThread();
  return current.IsValid() && current == associated_thread_->sequence_token();
}

bool TaskQueueImpl::TaskRunner::RunsOnCurrentThread() const {
  return associated_thread_->thread_id() == PlatformThread::CurrentId();
}

// --- On-task-posted handles ----------------------------------------------

TaskQueueImpl::OnTaskPostedHandle::OnTaskPostedHandle(
    scoped_refptr<HandlerLink> link,
    scoped_refptr<AssociatedThreadId> associated_thread)
    : link_(std::move(link)), associated_thread_(std::move(associated_thread)) {
}

// Runs under the link's lock, so it cannot race with the destructor or UnregisterTaskQueue
// clearing link_->queue; once that is cleared there is nothing to erase. The lock order is the
// link lock, then any_thread_lock_, taken inside EraseOnTaskPostedHandler.
TaskQueueImpl::OnTaskPostedHandle::~OnTaskPostedHandle() {
  AutoLock lock(link_->lock);
  if (link_->queue != nullptr) link_->queue->EraseOnTaskPostedHandler(this);
}

// --- Queue -------------------------------------------------------------------

bool TaskQueueImpl::DelayedEntry::operator>(const DelayedEntry& other) const {
  // Orders the delayed heap by latest run time, with ties broken by sequence number so that tasks
  // due together keep their post order. For example, two tasks due at 10 ms with sequence numbers
  // 5 and 7: the one numbered 7 compares greater.
  const TimeTicks mine = task.latest_delayed_run_time();
  const TimeTicks theirs = other.task.latest_delayed_run_time();
  if (mine != theirs) return mine > theirs;
  return task.sequence_num > other.task.sequence_num;
}

TaskQueueImpl::MainThreadOnly::MainThreadOnly(TaskQueueImpl* queue,
                                              WakeUpQueue* wake_up_queue)
    : wake_up_queue(wake_up_queue),
      delayed_work_queue(std::make_unique<WorkQueue>(
          queue, "delayed", WorkQueue::QueueType::kDelayed)),
      immediate_work_queue(std::make_unique<WorkQueue>(
          queue, "immediate", WorkQueue::QueueType::kImmediate)) {}

TaskQueueImpl::MainThreadOnly::~MainThreadOnly() = default;

// Queue time is always recorded when delayed fences are allowed, since a fence at a time compares
// against it, or when the manager asks for it. A queue without a sequence manager gets a fresh
// bound AssociatedThreadId, and its poster is never started.
TaskQueueImpl::TaskQueueImpl(SequenceManagerImpl* sequence_manager,
                             WakeUpQueue* wake_up_queue,
                             const TaskQueueSpec& spec)
    : name_(spec.name), sequence_manager_(sequence_manager),
      associated_thread_(sequence_manager != nullptr
                             ? sequence_manager->associated_thread()
                             : AssociatedThreadId::CreateBound()),
      task_poster_(MakeRefCounted<QueueTaskPoster>(this)),
      handler_link_(MakeRefCounted<HandlerLink>()),
      always_record_queue_time_(
          spec.delayed_fences_allowed ||
          (sequence_manager != nullptr &&
           sequence_manager->GetAddQueueTimeToTasks())),
      main_thread_only_(this, wake_up_queue),
      monitor_quiescence_(spec.monitor_quiescence),
      notify_observers_(spec.notify_observers),
      delayed_fences_allowed_(spec.delayed_fences_allowed),
      reserved_flag_(spec.reserved_flag) {
  // The incoming deque and both work queues are given block_pool_, so blocks drained on the bound
  // thread can be reused by posters.
  handler_link_->queue = this;
  any_thread_.immediate_incoming_queue.set_pool(&block_pool_);
  main_thread_only_.immediate_work_queue->SetBlockPool(&block_pool_);
  main_thread_only_.delayed_work_queue->SetBlockPool(&block_pool_);
  // Only with a manager is a reload flag obtained; PostImmediateTaskImpl sets it when the first
  // task arrives into an empty queue.
  if (sequence_manager_ != nullptr)
    reload_flag_ = sequence_manager_->GetFlagToRequestReloadForEmptyQueue(this);
  default_task_runner_ = CreateTaskRunner(0);
  // Nothing else can see the queue yet: no lock needed for the mirrors.
  RefreshAnyThreadMirrorsLocked();
  if (sequence_manager_ != nullptr) task_poster_->StartAcceptingOperations();
}

// handler_link_ is cleared first under its lock, so a live OnTaskPostedHandle destroyed later
// cannot reach this queue. Every task is then moved into a local (the delayed heap's tasks, both
// work queues, the incoming deque) and destroyed when the body ends. Locals die in reverse order:
// incoming first, then the immediate work queue, then the delayed work queue, then the delayed
// tasks.
TaskQueueImpl::~TaskQueueImpl() {
  {
    AutoLock lock(handler_link_->lock);
    handler_link_->queue = nullptr;
  }
  voter_weak_factory_.InvalidateAll();
  default_task_runner_ = nullptr;
  reload_flag_.ReleaseAtomicFlag();
  // Detach every task first: a task's destructor may post.
  std::vector<Task> delayed = TakeAllDelayedTasks();
  std::unique_ptr<WorkQueue> delayed_work_queue =
      std::move(main_thread_only_.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_only_.immediate_work_queue);
  TaskDeque incoming;
  {
    AutoLock lock(any_thread_lock_);
    incoming.swap(any_thread_.immediate_incoming_queue);
  }
}

scoped_refptr<SingleThreadTaskRunner>
TaskQueueImpl::CreateTaskRunner(uint8_t task_type) {
  return MakeRefCounted<TaskRunner>(task_poster_, associated_thread_,
                                    task_type);
}

// A queue without a manager reads the real clock.
TimeTicks TaskQueueImpl::NowTicks() const {
  return sequence_manager_ != nullptr ? sequence_manager_->NowTicks()
                                      : TimeTicks::Now();
}

// handler_thread_ holds a thread id only while on-task-posted handlers run under any_thread_lock_.
// A match here means a handler posted back to this queue and would block on that lock.
void TaskQueueImpl::PostTask(PostedTask&& task) {
  // The handlers run under the queue's lock: a post from one to this queue
  // would wait for itself.
  if (handler_thread_.load(std::memory_order_acquire) ==
      PlatformThread::CurrentId()) {
    NOTREACHED() << "An on-task-posted handler posted to its own queue";
  }
  if (!task.is_delayed()) {
    PostImmediateTaskImpl(std::move(task));
  } else {
    PostDelayedTaskImpl(std::move(task));
  }
}

void TaskQueueImpl::PostImmediateTaskImpl(PostedTask&& task) {
  CHECK(task.callback) << "A null task was posted";
  // Set under the lock and acted on only after it is released.
  bool should_schedule_work = false;
  // Decided before the lock: it reads nothing the lock guards. The time
  // itself is read under it, so that queue times rise along the queue.
  const bool record_queue_time =
      always_record_queue_time_ ||
      TRACE_EVENT_CATEGORY_ENABLED("config.scheduler.record_task_post_time");
  {
    // Everything below, up to the end of the block, runs under one lock: number, deque position,
    // WillQueueTask and handlers stay in the same order.
    AutoLock lock(any_thread_lock_);
    TaskDeque& incoming = any_thread_.immediate_incoming_queue;
    // was_empty together with the mirrored immediate_work_queue_empty decides whether this post
    // must request a reload. Only the first post into an empty incoming queue, while the work
    // queue is empty too, does so.
    const bool was_empty = incoming.empty();
    // The slot's lines come in while the counter's does.
    incoming.PrepareBack();
    // Taken under the lock, so sequence numbers rise along the deque. The same value serves as
    // both sequence number and enqueue order.
    const EnqueueOrder sequence_number =
        sequence_manager_->GetNextSequenceNumber();
    TimeTicks queue_time;
    // With recording off, queue_time stays a null TimeTicks.
    if (record_queue_time) queue_time = sequence_manager_->NowTicks();
    Task& added = incoming.emplace_back(std::move(task), sequence_number,
                                        sequence_number, queue_time);
    // WillQueueTask sees the task in its final place in the deque, still under the lock.
    sequence_manager_->WillQueueTask(&added);
    // Traced only for a tagged task posted to a disabled queue that has a recorded disable time
    // and whose report_posted_tasks_when_disabled copy is off.
    if (added.tag_value != 0 && any_thread_.disabled_time &&
        !any_thread_.is_enabled &&
        !any_thread_.report_posted_tasks_when_disabled) {
      const int64_t since_disabled_ms =
          (sequence_manager_->NowTicks() - *any_thread_.disabled_time)
              .InMilliseconds();
      TRACE_EVENT_INSTANT(
          "disabled-by-default-lifecycles", "task_posted_to_disabled_queue",
          [&](perfetto::EventArgs& args) {
            args.Annotate("time_since_disabled_ms", since_disabled_ms);
            args.Annotate("tag_value", uint64_t{added.tag_value});
          });
    }
    // Handlers see the added task by reference, under the lock. handler_thread_ marks this thread
    // for the whole loop and is reset to 0 afterwards.
    if (!any_thread_.on_task_posted_handlers.empty()) {
      handler_thread_.store(PlatformThread::CurrentId(),
                            std::memory_order_release);
      for (auto& entry : any_thread_.on_task_posted_handlers)
        entry.second.Run(added);
      handler_thread_.store(0, std::memory_order_release);
    }
    // When this post requests a reload, schedule_work_on_post still decides whether the pump is
    // woken. That copy is false for a disabled queue, and also for a fenced one without a
    // throttler.
    if (was_empty && any_thread_.immediate_work_queue_empty) {
      sequence_manager_->work_tracker()->WillRequestReloadImmediateWorkQueue();
      reload_flag_.SetActive(true);
      should_schedule_work = any_thread_.schedule_work_on_post;
    }
  }
  // Never under the lock: the pump's wake-up may need it.
  if (should_schedule_work) sequence_manager_->ScheduleWork();
  // Called after the lock is released, because TraceQueueSize takes any_thread_lock_ itself.
  TraceQueueSize();
}

// Fixes the run time. A task with only a delay gets now + delay; a task given a run time keeps it,
// and the delay is derived from it, so a past time gives a zero or negative delay. For example,
// now at 100 ms with a delay of 30 ms gives a run time of 130 ms.
Task TaskQueueImpl::MakeDelayedTask(PostedTask&& task, LazyNow* lazy_now) {
  const EnqueueOrder sequence_number =
      sequence_manager_->GetNextSequenceNumber();
  TimeDelta delay;
  if (!task.has_run_time()) {
    delay = task.delay();
    task.SetRunTime(lazy_now->Now() + delay);
  } else {
    delay = task.delayed_run_time() - lazy_now->Now();
  }
  // A delay of kMaxPreciseDelay or more loses its precise policy and becomes kFlexibleNoSooner.
  if (task.delay_policy == DelayPolicy::kPrecise && delay >= kMaxPreciseDelay)
    task.delay_policy = DelayPolicy::kFlexibleNoSooner;
  // Only delays of at least kLongDelay (25 minutes) are considered, and only when
  // ShouldRecordSubsampledMetric(0.001) agrees. The sample is a 32-bit hash of "file:function", or
  // 0 when either name is missing.
  if (delay >= kLongDelay && ShouldRecordSubsampledMetric(0.001)) {
    int sample = 0;
    if (task.location.file_name() != nullptr &&
        task.location.function_name() != nullptr) {
      const std::string where = std::string(task.location.file_name()) + ":" +
                                task.location.function_name();
      sample = static_cast<int>(HashHistogramName32(where));
    }
    RecordSparseHistogram(
        "Scheduling.DelayedTask.LongDelayedTaskPostedLocation", sample);
  }
  // Enqueue order stays unset: MoveReadyDelayedTasksToWorkQueue assigns it when the task leaves
  // the heap.
  return Task(std::move(task), sequence_number, kNoEnqueueOrder,
              lazy_now->Now(), TimeDelta());
}

// On the bound thread the task goes straight into the heap. Elsewhere it is wrapped in a
// non-nestable immediate task that calls ScheduleDelayedWorkTask on the bound thread, since only
// that thread touches the heap. Both paths fix the run time here, against the poster's LazyNow.
void TaskQueueImpl::PostDelayedTaskImpl(PostedTask&& task) {
  CHECK(task.callback) << "A null task was posted";
  LazyNow lazy_now(sequence_manager_->GetTickClock());
  Task pending = MakeDelayedTask(std::move(task), &lazy_now);
  if (associated_thread_->IsBoundToCurrentThread()) {
    sequence_manager_->MaybeAddLeewayToTask(pending);
    PushOntoDelayedIncomingQueueFromMainThread(std::move(pending), &lazy_now,
                                               /*notify=*/true);
    return;
  }
  // WillQueueTask runs here for the cross-thread path, so ScheduleDelayedWorkTask later passes
  // notify=false and the task is not reported twice.
  sequence_manager_->WillQueueTask(&pending);
  // The heap belongs to the queue's thread: hand the task over in an
  // immediate task that files it there.
  scoped_refptr<SequencedTaskRunner> runner = pending.task_runner;
  // The runner and type are copied out before pending is moved into the bound callback.
  const uint8_t task_type = pending.task_type;
  PostImmediateTaskImpl(
      PostedTask(std::move(runner),
                 BindOnce(&TaskQueueImpl::ScheduleDelayedWorkTask,
                          Unretained(this), std::move(pending)),
                 Location::Current("PushOntoDelayedIncomingQueue",
                                   "task_queue_impl.cc", 531),
                 TimeDelta(), /*nestable=*/false, task_type));
}

void TaskQueueImpl::PushOntoDelayedIncomingQueueFromMainThread(
    Task task, LazyNow* lazy_now, bool notify) {
  // notify is false when WillQueueTask already ran at post time.
  if (notify) sequence_manager_->WillQueueTask(&task);
  CHECK(task.task) << "A delayed task lost its callback";
  main_thread_only_.delayed_incoming_queue.Insert(
      DelayedEntry{std::move(task)});
  // A new task can become the earliest, so the wake-up is recomputed after each insert.
  UpdateWakeUp(lazy_now);
  TraceQueueSize();
}

// By the time the wrapper runs, the task may already be due. In that case its run time is set to
// now, and it moves straight to the delayed work queue with every other ready task under a fresh
// enqueue order, rather than waiting for a wake-up.
void TaskQueueImpl::ScheduleDelayedWorkTask(Task task) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  sequence_manager_->MaybeAddLeewayToTask(task);
  const TimeTicks now = sequence_manager_->NowTicks();
  LazyNow lazy_now(now);
  if (task.earliest_delayed_run_time() > now) {
    PushOntoDelayedIncomingQueueFromMainThread(std::move(task), &lazy_now,
                                               /*notify=*/false);
  } else {
    // Already due: run it as soon as the tasks now ready.
    task.delayed_run_time = now;
    main_thread_only_.delayed_incoming_queue.Insert(
        DelayedEntry{std::move(task)});
    MoveReadyDelayedTasksToWorkQueue(
        &lazy_now, sequence_manager_->GetNextSequenceNumber());
  }
  TraceQueueSize();
}

// Empties the heap in the order it yields its top. Each entry is moved out through const_cast just
// before Pop removes it, so the moved-from entry never stays in the heap. Heap handles are cleared
// because the tasks no longer sit in it.
std::vector<Task> TaskQueueImpl::TakeAllDelayedTasks() {
  std::vector<Task> tasks;
  DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  tasks.reserve(heap.size());
  while (!heap.empty()) {
    Task task = std::move(const_cast<DelayedEntry&>(heap.Top()).task);
    heap.Pop();
    task.ClearHeapHandle();
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// The order matters. Posting stops first and in-flight posts are waited for. Then the handler link
// is cut. Then, under the lock, the queue is marked unregistered and the incoming deque and
// handlers are taken. Then main-thread state is cleared. Only at the end are tasks destroyed,
// because a dying task may release the last reference to something that calls back into this
// queue.
void TaskQueueImpl::UnregisterTaskQueue() {
  TRACE_EVENT("base", "TaskQueueImpl::UnregisterTaskQueue");
  voter_weak_factory_.InvalidateAll();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        Location::Current("UnregisterTaskQueue", "task_queue_impl.cc", 319));
    // A blocking wait on a thread that may not otherwise allow one, hence the explicit allowance.
    task_poster_->ShutdownAndWaitForZeroOperations();
  }
  {
    AutoLock lock(handler_link_->lock);
    handler_link_->queue = nullptr;
  }
  TaskDeque incoming;
  std::vector<std::pair<OnTaskPostedHandle*, OnTaskPostedHandler>> handlers;
  {
    AutoLock lock(any_thread_lock_);
    any_thread_.unregistered = true;
    incoming.swap(any_thread_.immediate_incoming_queue);
    handlers.swap(any_thread_.on_task_posted_handlers);
  }
  // Set without the lock. From here RemoveCancelableTask, ReloadEmptyImmediateWorkQueue,
  // RequeueDeferredNonNestableTask and ReclaimMemory's wake-up update all return early.
  main_thread_only_.unregistered = true;
  if (main_thread_only_.wake_up_queue != nullptr)
    main_thread_only_.wake_up_queue->UnregisterQueue(this);
  main_thread_only_.on_task_started_handler = OnTaskStartedHandler();
  main_thread_only_.on_task_completed_handler = OnTaskCompletedHandler();
  main_thread_only_.wake_up_queue = nullptr;
  main_thread_only_.throttler = nullptr;
  // Released so the manager no longer reloads this queue through the flag.
  reload_flag_.ReleaseAtomicFlag();

  // Every field is cleared before any task dies: a task's destruction may
  // release the last reference to something that reaches back in here.
  std::unique_ptr<WorkQueue> delayed_work_queue =
      std::move(main_thread_only_.delayed_work_queue);
  std::unique_ptr<WorkQueue> immediate_work_queue =
      std::move(main_thread_only_.immediate_work_queue);
  std::vector<Task> delayed = TakeAllDelayedTasks();
  // The work queues go first, then the delayed tasks, then the handlers, then the incoming tasks.
  delayed_work_queue.reset();
  immediate_work_queue.reset();
  delayed.clear();
  handlers.clear();
  incoming.clear();
}

// Read under the lock because other threads ask, for example TaskQueueHandle::reset.
bool TaskQueueImpl::IsUnregistered() const {
  AutoLock lock(any_thread_lock_);
  return any_thread_.unregistered;
}

WeakPtr<SequenceManagerImpl> TaskQueueImpl::GetSequenceManagerWeakPtr() {
  return sequence_manager_ != nullptr ? sequence_manager_->GetWeakPtr()
                                      : WeakPtr<SequenceManagerImpl>();
}

// After unregistration the heap is already empty, so this returns. The task is moved out before
// Erase, so it dies only when this function returns, with the heap already consistent. Only
// removing the top (index 0) can change the next wake-up, and that is recomputed only on the bound
// thread.
void TaskQueueImpl::RemoveCancelableTask(int64_t heap_index) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  if (main_thread_only_.unregistered) return;
  DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  CHECK(heap_index >= 0 && static_cast<size_t>(heap_index) < heap.size());
  Task task = std::move(
      const_cast<DelayedEntry&>(heap.at(static_cast<size_t>(heap_index))).task);
  heap.Erase(static_cast<size_t>(heap_index));
  task.ClearHeapHandle();
  if (heap_index == 0 && associated_thread_->IsBoundToCurrentThread()) {
    LazyNow lazy_now(sequence_manager_->GetTickClock());
    UpdateWakeUp(&lazy_now);
  }
}

// --- Main-thread queries ---------------------------------------------------

bool TaskQueueImpl::IsEmpty() const {
  // The main-thread checks run first without the lock; the lock is taken only when all three are
  // empty.
  if (!main_thread_only_.delayed_work_queue->Empty() ||
      !main_thread_only_.delayed_incoming_queue.empty() ||
      !main_thread_only_.immediate_work_queue->Empty()) {
    return false;
  }
  AutoLock lock(any_thread_lock_);
  return any_thread_.immediate_incoming_queue.empty();
}

size_t TaskQueueImpl::GetNumberOfPendingTasks() const {
  // The main-thread parts are summed without the lock and only the incoming count is read under
  // it, so the total is a snapshot that posters may already have outgrown.
  size_t count = main_thread_only_.delayed_work_queue->Size() +
                 main_thread_only_.delayed_incoming_queue.size() +
                 main_thread_only_.immediate_work_queue->Size();
  AutoLock lock(any_thread_lock_);
  return count + any_thread_.immediate_incoming_queue.size();
}

bool TaskQueueImpl::HasTaskToRunImmediatelyOrReadyDelayedTask() const {
  if (!main_thread_only_.delayed_work_queue->Empty() ||
      !main_thread_only_.immediate_work_queue->Empty()) {
    return true;
  }
  const DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  // The heap counts only once its top is due. For example, a top at 100 ms with now at 100 ms
  // counts, because the comparison is <=.
  if (!heap.empty() && heap.Top().task.delayed_run_time <= NowTicks())
    return true;
  AutoLock lock(any_thread_lock_);
  return !any_thread_.immediate_incoming_queue.empty();
}

uint8_t TaskQueueImpl::GetQueuePriority() const {
  // The priority is the immediate work queue's set index in the selector. A larger number is
  // treated as less important throughout this file.
  return static_cast<uint8_t>(
      main_thread_only_.immediate_work_queue->work_queue_set_index());
}

// Blocked only if a fence exists, both work queues report blocked, and the incoming queue is empty
// or its front comes after the fence. For example, with a fence at order 10, a front at 12 keeps
// the queue blocked, but a front at 8 does not, since it would run ahead of the fence.
bool TaskQueueImpl::BlockedByFence() const {
  if (!main_thread_only_.current_fence) return false;
  if (!main_thread_only_.immediate_work_queue->BlockedByFence() ||
      !main_thread_only_.delayed_work_queue->BlockedByFence()) {
    return false;
  }
  AutoLock lock(any_thread_lock_);
  if (any_thread_.immediate_incoming_queue.empty()) return true;
  return any_thread_.immediate_incoming_queue.front().task_order() >
         *main_thread_only_.current_fence;
}

bool TaskQueueImpl::HasActiveFence() {
  // A delayed fence counts as active once its time has strictly passed, even before any task
  // turned it into a real fence.
  if (main_thread_only_.delayed_fence &&
      *main_thread_only_.delayed_fence < NowTicks()) {
    return true;
  }
  return main_thread_only_.current_fence.has_value();
}

bool TaskQueueImpl::WasBlockedOrLowPriority(EnqueueOrder enqueue_order) const {
  // Tasks enqueued before the last normal-priority unblock count as blocked or low priority. While
  // the priority number is above default, SetQueuePriority sets the threshold to the maximum
  // order, so every task counts.
  return enqueue_order <
         main_thread_only_.unblocked_normal_priority_enqueue_order;
}

std::optional<WakeUp> TaskQueueImpl::GetNextDesiredWakeUp() {
  const DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  // There is no wake-up for an empty heap or a disabled queue.
  if (heap.empty() || !main_thread_only_.is_enabled) return std::nullopt;
  const Task& top = heap.Top().task;
  DelayPolicy policy = top.delay_policy;
  // A less important queue does not get a precise wake-up.
  if (policy == DelayPolicy::kPrecise && sequence_manager_ != nullptr &&
      GetQueuePriority() > sequence_manager_->default_priority()) {
    policy = DelayPolicy::kFlexibleNoSooner;
  }
  return WakeUp{top.delayed_run_time, top.leeway, policy};
}

// --- Main-thread scheduling ------------------------------------------------

void TaskQueueImpl::RefreshAnyThreadMirrorsLocked() {
  // Copies what posters need into any_thread_: whether the immediate work queue is empty (also
  // true once it has been moved out), whether the queue is enabled, and whether a post should
  // schedule work. With a throttler only enabled matters; without one the queue must also be
  // unfenced. Callers hold any_thread_lock_, except the constructor, before anything else can see
  // the queue.
  any_thread_.immediate_work_queue_empty =
      main_thread_only_.immediate_work_queue == nullptr ||
      main_thread_only_.immediate_work_queue->Empty();
  any_thread_.is_enabled = main_thread_only_.is_enabled;
  if (main_thread_only_.throttler != nullptr) {
    any_thread_.schedule_work_on_post = main_thread_only_.is_enabled;
  } else {
    any_thread_.schedule_work_on_post =
        main_thread_only_.is_enabled && !main_thread_only_.current_fence;
  }
}

void TaskQueueImpl::OnQueueUnblocked() {
  // Records the order at which the queue became runnable again. Only a queue at the default or a
  // more important priority also moves the normal-priority threshold.
  main_thread_only_.unblocked_enqueue_order =
      sequence_manager_->GetNextSequenceNumber();
  if (sequence_manager_->default_priority() >= GetQueuePriority()) {
    main_thread_only_.unblocked_normal_priority_enqueue_order =
        main_thread_only_.unblocked_enqueue_order;
  }
}

void TaskQueueImpl::UpdateWakeUp(LazyNow* lazy_now) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  std::optional<WakeUp> wake_up = GetNextDesiredWakeUp();
  // A throttler, when set and the queue is enabled, may move or drop the desired wake-up.
  if (main_thread_only_.throttler != nullptr && IsQueueEnabled()) {
    wake_up = main_thread_only_.throttler->GetNextAllowedWakeUp(
        lazy_now, wake_up, HasTaskToRunImmediatelyOrReadyDelayedTask());
  }
  // The wake-up queue is told only when the result differs from the one last scheduled, so
  // repeated calls with no change stop here.
  if (wake_up == main_thread_only_.scheduled_wake_up) return;
  main_thread_only_.scheduled_wake_up = wake_up;
  if (main_thread_only_.wake_up_queue != nullptr) {
    main_thread_only_.wake_up_queue->SetNextWakeUpForQueue(this, lazy_now,
                                                           wake_up);
  }
}

void TaskQueueImpl::ActivateDelayedFenceIfNeeded(const Task& task) {
  // A delayed fence becomes a real fence at the first task whose run time reaches the fence time;
  // the fence is placed at that task's order.
  if (!main_thread_only_.delayed_fence) return;
  if (task.delayed_run_time < *main_thread_only_.delayed_fence) return;
  InsertFence(task.task_order());
  main_thread_only_.delayed_fence.reset();
}

// Pops the heap top while it is cancelled or its earliest run time has come, and stops at the
// first live task not yet due. Every ready task gets the same enqueue_order. For example, with now
// at 50 and tops at 40 (live), 45 (cancelled) and 60: 40 is pushed, 45 is collected for deletion,
// and the loop stops at 60.
void TaskQueueImpl::MoveReadyDelayedTasksToWorkQueue(
    LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  std::vector<Task> to_delete;
  {
    WorkQueue::TaskPusher pusher(main_thread_only_.delayed_work_queue.get());
    DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
    while (!heap.empty()) {
      const Task& top = heap.Top().task;
      CHECK(top.task) << "A delayed task lost its callback";
      const bool cancelled = top.task.IsCancelled();
      if (!cancelled && top.earliest_delayed_run_time() > lazy_now->Now())
        break;
      Task task = std::move(const_cast<DelayedEntry&>(heap.Top()).task);
      heap.Pop();
      task.ClearHeapHandle();
      if (cancelled) {
        // Cancelled tasks are kept alive in to_delete rather than destroyed mid-loop, while the
        // heap is still being walked.
        to_delete.push_back(std::move(task));
        continue;
      }
      task.enqueue_order = enqueue_order;
      ActivateDelayedFenceIfNeeded(task);
      pusher.Push(std::move(task));
    }
    // The cancelled tasks die here, once the heap is consistent and before the wake-up is
    // recomputed from its new top.
    to_delete.clear();
    UpdateWakeUp(lazy_now);
  }
}

void TaskQueueImpl::OnWakeUp(LazyNow* lazy_now, EnqueueOrder enqueue_order) {
  // Ready delayed tasks move first, so the throttler sees the queue after the move.
  MoveReadyDelayedTasksToWorkQueue(lazy_now, enqueue_order);
  if (main_thread_only_.throttler != nullptr)
    main_thread_only_.throttler->OnWakeUp(lazy_now);
}

// Unlike MoveReadyDelayedTasksToWorkQueue, this stops at the first live top even if it is due, and
// pushes nothing. It returns whether anything was removed, and only then recomputes the wake-up.
bool TaskQueueImpl::RemoveAllCanceledDelayedTasksFromFront(LazyNow* lazy_now) {
  std::vector<Task> removed;
  DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  while (!heap.empty()) {
    const Task& top = heap.Top().task;
    CHECK(top.task) << "A delayed task lost its callback";
    if (!top.task.IsCancelled()) break;
    Task task = std::move(const_cast<DelayedEntry&>(heap.Top()).task);
    heap.Pop();
    task.ClearHeapHandle();
    removed.push_back(std::move(task));
  }
  if (removed.empty()) return false;
  UpdateWakeUp(lazy_now);
  return true;
}

void TaskQueueImpl::ReclaimMemory(TimeTicks now) {
  // The shared pool's blocks are freed first; the deques keep their own spare blocks.
  block_pool_.ReleaseAll();
  DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  // The heap is rebuilt without its cancelled tasks, wherever they sit, not only at the top. Live
  // tasks are reinserted before any removed task dies.
  if (!heap.empty()) {
    std::vector<Task> all = TakeAllDelayedTasks();
    std::vector<Task> removed;
    for (Task& task : all) {
      if (task.task.IsCancelled()) {
        removed.push_back(std::move(task));
      } else {
        heap.Insert(DelayedEntry{std::move(task)});
      }
    }
    all.clear();
    // The heap is consistent before any removed task dies; a dying task
    // may even unregister this queue.
    removed.clear();
  }
  // A dying task may have unregistered the queue, and then no wake-up is computed.
  if (main_thread_only_.unregistered) return;
  LazyNow lazy_now(now);
  UpdateWakeUp(&lazy_now);
}

void TaskQueueImpl::TakeImmediateIncomingQueueTasks(TaskDeque* target) {
  AutoLock lock(any_thread_lock_);
  // The swap hands over every posted task at once, and posters start again on whatever target
  // held.
  target->swap(any_thread_.immediate_incoming_queue);
  // A pending delayed fence is armed at the first taken task whose queue time is at or after the
  // fence time. That task's order becomes the current fence on both work queues. It goes through
  // InsertFenceSilently, not InsertFence, so the unblock check and ScheduleWork of InsertFence are
  // not run.
  if (main_thread_only_.delayed_fence) {
    for (const Task& task : *target) {
      if (task.queue_time < *main_thread_only_.delayed_fence) continue;
      main_thread_only_.delayed_fence.reset();
      main_thread_only_.current_fence = task.task_order();
      main_thread_only_.immediate_work_queue->InsertFenceSilently(
          *main_thread_only_.current_fence);
      WorkQueue* delayed = main_thread_only_.delayed_work_queue.get();
      delayed->InsertFenceSilently(*main_thread_only_.current_fence);
      // The delayed work queue's set must not keep offering a task that
      // the new fence hides.
      if (delayed->heap_index() != -1 && delayed->BlockedByFence() &&
          delayed->work_queue_sets() != nullptr) {
        delayed->work_queue_sets()->OnQueueBlocked(delayed);
      }
      break;
    }
  }
  // The copies, including any fence just set, are refreshed before the lock is released, so the
  // next poster decides on current state.
  RefreshAnyThreadMirrorsLocked();
}

void TaskQueueImpl::ReloadEmptyImmediateWorkQueue() {
  // Does nothing after unregistration or while the immediate work queue still has tasks. Otherwise
  // the work queue takes the incoming tasks, and an enabled queue's throttler is told there is
  // immediate work.
  if (main_thread_only_.unregistered ||
      !main_thread_only_.immediate_work_queue->Empty()) {
    return;
  }
  main_thread_only_.immediate_work_queue->TakeImmediateIncomingQueueTasks();
  if (main_thread_only_.throttler != nullptr && IsQueueEnabled())
    main_thread_only_.throttler->OnHasImmediateTask();
}

void TaskQueueImpl::RequeueDeferredNonNestableTask(
    DeferredNonNestableTask task) {
  // Delayed tasks, and a non-empty immediate work queue, take the task at their front directly.
  // Filling an empty immediate work queue also clears the reload flag and the empty copy under the
  // lock, so posters stop treating the work queue as empty.
  if (main_thread_only_.unregistered) return;  // |task| dies here.
  if (task.work_queue_type == WorkQueue::QueueType::kDelayed) {
    main_thread_only_.delayed_work_queue->PushNonNestableTaskToFront(
        std::move(task.task));
    return;
  }
  if (!main_thread_only_.immediate_work_queue->Empty()) {
    main_thread_only_.immediate_work_queue->PushNonNestableTaskToFront(
        std::move(task.task));
    return;
  }
  // The queue has work again: no poster needs to ask for a reload.
  AutoLock lock(any_thread_lock_);
  reload_flag_.SetActive(false);
  any_thread_.immediate_work_queue_empty = false;
  main_thread_only_.immediate_work_queue->PushNonNestableTaskToFront(
      std::move(task.task));
}

void TaskQueueImpl::InsertFence(InsertFencePosition position) {
  // kBeginningOfTime maps to TaskOrder::Blocking(). Otherwise the fence sits at the next sequence
  // number, after every task enqueued so far.
  if (position == InsertFencePosition::kBeginningOfTime) {
    InsertFence(TaskOrder::Blocking());
  } else {
    InsertFence(
        TaskOrder::AtEnqueueOrder(sequence_manager_->GetNextSequenceNumber()));
  }
}

// A fence replacing an earlier one may unblock tasks: either work queue can report it, or the
// incoming front may lie strictly between the old and the new fence. For example, old fence 10,
// new fence 20 and incoming front 15 count as unblocked. An enabled queue that is unblocked
// records the unblock order and schedules work.
void TaskQueueImpl::InsertFence(TaskOrder fence) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  main_thread_only_.delayed_fence.reset();
  const std::optional<TaskOrder> previous = main_thread_only_.current_fence;
  main_thread_only_.current_fence = fence;
  bool unblocked = main_thread_only_.immediate_work_queue->InsertFence(fence);
  unblocked |= main_thread_only_.delayed_work_queue->InsertFence(fence);
  {
    AutoLock lock(any_thread_lock_);
    if (!unblocked && previous && *previous < fence &&
        !any_thread_.immediate_incoming_queue.empty()) {
      const TaskOrder front =
          any_thread_.immediate_incoming_queue.front().task_order();
      if (front > *previous && front < fence) unblocked = true;
    }
    RefreshAnyThreadMirrorsLocked();
  }
  if (unblocked && IsQueueEnabled()) {
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

// Only the time is stored. TakeImmediateIncomingQueueTasks and ActivateDelayedFenceIfNeeded later
// turn it into a fence. Removing any current fence first may itself unblock the queue and schedule
// work.
void TaskQueueImpl::InsertFenceAt(TimeTicks time) {
  RemoveFence();
  main_thread_only_.delayed_fence = time;
}

void TaskQueueImpl::RemoveFence() {
  associated_thread_->AssertInSequenceWithCurrentThread();
  const std::optional<TaskOrder> previous = main_thread_only_.current_fence;
  main_thread_only_.current_fence.reset();
  main_thread_only_.delayed_fence.reset();
  bool unblocked = main_thread_only_.immediate_work_queue->RemoveFence();
  unblocked |= main_thread_only_.delayed_work_queue->RemoveFence();
  {
    AutoLock lock(any_thread_lock_);
    // An incoming front after the old fence was being held back by it, so removing the fence
    // unblocks the queue.
    if (!unblocked && previous &&
        !any_thread_.immediate_incoming_queue.empty() &&
        any_thread_.immediate_incoming_queue.front().task_order() > *previous) {
      unblocked = true;
    }
    RefreshAnyThreadMirrorsLocked();
  }
  if (unblocked && IsQueueEnabled()) {
    OnQueueUnblocked();
    sequence_manager_->ScheduleWork();
  }
}

void TaskQueueImpl::SetQueuePriority(uint8_t priority) {
  associated_thread_->AssertInSequenceWithCurrentThread();
  // Compared and returned early, so an unchanged priority leaves the selector and the thresholds
  // alone.
  const uint8_t previous = GetQueuePriority();
  if (priority == previous) return;
  sequence_manager_->selector().SetQueuePriority(this, priority);
  LazyNow lazy_now(sequence_manager_->GetTickClock());
  UpdateWakeUp(&lazy_now);
  const uint8_t default_priority = sequence_manager_->default_priority();
  // Moving to a priority number above default sets the threshold to the maximum order, so every
  // task counts as low priority. Moving back from above default sets it to the next sequence
  // number, so only tasks enqueued before now count.
  if (priority > default_priority) {
    main_thread_only_.unblocked_normal_priority_enqueue_order =
        std::numeric_limits<EnqueueOrder>::max();
  } else if (previous > default_priority) {
    main_thread_only_.unblocked_normal_priority_enqueue_order =
        sequence_manager_->GetNextSequenceNumber();
  }
}

void TaskQueueImpl::SetThrottler(Throttler* throttler) {
  // Unlike ResetThrottler, this does not recompute the wake-up; the next UpdateWakeUp call
  // consults the throttler.
  main_thread_only_.throttler = throttler;
}

void TaskQueueImpl::ResetThrottler() {
  main_thread_only_.throttler = nullptr;
  // Without the throttler, the queue's own desired wake-up is scheduled again.
  LazyNow lazy_now(sequence_manager_->GetTickClock());
  UpdateWakeUp(&lazy_now);
}

void TaskQueueImpl::AddTaskObserver(TaskObserver* observer) {
  main_thread_only_.task_observers.AddObserver(observer);
}

void TaskQueueImpl::RemoveTaskObserver(TaskObserver* observer) {
  main_thread_only_.task_observers.RemoveObserver(observer);
}

void TaskQueueImpl::NotifyWillProcessTask(const Task& task,
                                          bool was_blocked_or_low_priority) {
  for (TaskObserver& observer : main_thread_only_.task_observers)
    observer.WillProcessTask(task, was_blocked_or_low_priority);
}

void TaskQueueImpl::NotifyDidProcessTask(const Task& task) {
  for (TaskObserver& observer : main_thread_only_.task_observers)
    observer.DidProcessTask(task);
}

void TaskQueueImpl::SetOnTaskStartedHandler(OnTaskStartedHandler handler) {
  main_thread_only_.on_task_started_handler = std::move(handler);
}

void TaskQueueImpl::SetOnTaskCompletedHandler(OnTaskCompletedHandler handler) {
  main_thread_only_.on_task_completed_handler = std::move(handler);
}

void TaskQueueImpl::OnTaskStarted(const Task& task, const TaskTiming& timing) {
  if (!main_thread_only_.on_task_started_handler) return;
  // A copy holds the handler's state while it runs.
  OnTaskStartedHandler handler = main_thread_only_.on_task_started_handler;
  handler.Run(task, timing);
}

void TaskQueueImpl::OnTaskCompleted(const Task& task, TaskTiming* timing,
                                    LazyNow* lazy_now) {
  if (!main_thread_only_.on_task_completed_handler) return;
  // Copied for the same reason as the started handler.
  OnTaskCompletedHandler handler = main_thread_only_.on_task_completed_handler;
  handler.Run(task, timing, lazy_now);
}

void TaskQueueImpl::SetTaskExecutionTraceLogger(
    TaskExecutionTraceLogger logger) {
  main_thread_only_.trace_logger = std::move(logger);
}

// --- Names, dump, tracing, handlers, voters -------------------------------

std::unique_ptr<TaskQueueImpl::OnTaskPostedHandle>
TaskQueueImpl::AddOnTaskPostedHandler(OnTaskPostedHandler handler) {
  // Handlers are kept sorted by handle address, so insertion and EraseOnTaskPostedHandler both
  // find the slot by binary search. The handle holds handler_link_ rather than the queue, so it
  // may outlive the queue.
  auto handle =
      std::make_unique<OnTaskPostedHandle>(handler_link_, associated_thread_);
  AutoLock lock(any_thread_lock_);
  auto& handlers = any_thread_.on_task_posted_handlers;
  auto it = std::lower_bound(handlers.begin(), handlers.end(), handle.get(),
                             [](const auto& entry, OnTaskPostedHandle* key) {
                               return std::less<OnTaskPostedHandle*>()(
                                   entry.first, key);
                             });
  // A handle already present keeps its existing handler and the new one is dropped.
  if (it == handlers.end() || it->first != handle.get())
    handlers.emplace(it, handle.get(), std::move(handler));
  return handle;
}

// Reached from the handle's destructor with the link lock held, so any_thread_lock_ is always
// taken after it.
void TaskQueueImpl::EraseOnTaskPostedHandler(OnTaskPostedHandle* handle) {
  AutoLock lock(any_thread_lock_);
  auto& handlers = any_thread_.on_task_posted_handlers;
  auto it = std::lower_bound(handlers.begin(), handlers.end(), handle,
                             [](const auto& entry, OnTaskPostedHandle* key) {
                               return std::less<OnTaskPostedHandle*>()(
                                   entry.first, key);
                             });
  if (it != handlers.end() && it->first == handle) handlers.erase(it);
}

std::unique_ptr<TaskQueueImpl::QueueEnabledVoter>
TaskQueueImpl::CreateQueueEnabledVoter() {
  // The voter gets a weak pointer that UnregisterTaskQueue and the destructor invalidate. A new
  // voter starts enabled and counts in both totals.
  auto voter =
      std::make_unique<QueueEnabledVoter>(voter_weak_factory_.MakeWeakPtr());
  AddQueueEnabledVoter(true);
  return voter;
}

void TaskQueueImpl::AddQueueEnabledVoter(bool voter_is_enabled) {
  ++main_thread_only_.voter_count;
  if (voter_is_enabled) ++main_thread_only_.enabled_voter_count;
}

void TaskQueueImpl::SetShouldReportPostedTasksWhenDisabled(bool should_report) {
  // Turning reporting on is refused unless the lifecycles category is enabled; turning it off
  // always works. The main-thread value is set first, then its any_thread_ copy under the lock.
  if (should_report == main_thread_only_.report_posted_tasks_when_disabled)
    return;
  if (should_report &&
      !TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-lifecycles")) {
    return;
  }
  main_thread_only_.report_posted_tasks_when_disabled = should_report;
  AutoLock lock(any_thread_lock_);
  any_thread_.report_posted_tasks_when_disabled = should_report;
}

void TaskQueueImpl::RemoveCancelledTasks() {
  // Allocated once for the process and reused by every call.
  static debug::CrashKey* const keys[6] = {
      debug::AllocateCrashKey("pre_rct_immediate_incoming_queue_size", 32),
      debug::AllocateCrashKey("post_rct_immediate_incoming_queue_size", 32),
      debug::AllocateCrashKey("pre_rct_immediate_work_queue_size", 32),
      debug::AllocateCrashKey("post_rct_immediate_work_queue_size", 32),
      debug::AllocateCrashKey("pre_rct_delayed_work_queue_size", 32),
      debug::AllocateCrashKey("post_rct_delayed_work_queue_size", 32),
  };
  // Cancelled incoming callbacks are moved here so they are destroyed only at function end, after
  // the lock is released.
  std::vector<OnceClosure> collected;
  collected.reserve(8);
  {
    AutoLock lock(any_thread_lock_);
    TaskDeque& incoming = any_thread_.immediate_incoming_queue;
    debug::SetCrashKeyValue(keys[0], std::to_string(incoming.size()));
    // Live tasks are rebuilt into a fresh deque in their order, and the swap then leaves the old
    // tasks in kept, to die with it inside the lock scope.
    TaskDeque kept;
    for (Task& task : incoming) {
      if (task.task.IsCancelled()) {
        collected.push_back(std::move(task.task));
      } else {
        kept.push_back(std::move(task));
      }
    }
    incoming.swap(kept);
    debug::SetCrashKeyValue(keys[1], std::to_string(incoming.size()));
  }
  WorkQueue* immediate = main_thread_only_.immediate_work_queue.get();
  // Crash keys record each queue's size before and after its filter, in pairs: incoming,
  // immediate, delayed.
  debug::SetCrashKeyValue(keys[2], std::to_string(immediate->Size()));
  immediate->RemoveCancelledTasks(/*all=*/true);
  debug::SetCrashKeyValue(keys[3], std::to_string(immediate->Size()));
  WorkQueue* delayed = main_thread_only_.delayed_work_queue.get();
  debug::SetCrashKeyValue(keys[4], std::to_string(delayed->Size()));
  delayed->RemoveCancelledTasks(/*all=*/true);
  debug::SetCrashKeyValue(keys[5], std::to_string(delayed->Size()));
  // |collected| dies last, outside the lock.
}

Value::Dict TaskQueueImpl::TaskAsValue(const Task& task, TimeTicks now) {
  Value::Dict dict;
  dict.Set("posted_from", task.posted_from.ToString());
  if (task.enqueue_order != kNoEnqueueOrder)
    dict.Set("enqueue_order", static_cast<int>(task.enqueue_order));
  dict.Set("sequence_num", task.sequence_num);
  dict.Set("nestable", task.nestable);
  dict.Set("is_cancelled", task.task.IsCancelled());
  // The run time is reported as its internal value divided by 1000. The offset from now is 0 for a
  // task with a null run time.
  dict.Set("delayed_run_time",
           static_cast<double>(task.delayed_run_time.ToInternalValue()) /
               1000.0);
  const double from_now = task.delayed_run_time.is_null()
                              ? 0.0
                              : (task.delayed_run_time - now).InMillisecondsF();
  dict.Set("delayed_run_time_milliseconds_from_now", from_now);
  return dict;
}

// The whole dump runs under any_thread_lock_. An unregistered queue reports only its name and that
// flag.
Value::Dict TaskQueueImpl::AsValue(TimeTicks now, bool force_verbose) const {
  AutoLock lock(any_thread_lock_);
  Value::Dict state;
  state.Set("name", GetName());
  if (any_thread_.unregistered) {
    state.Set("unregistered", true);
    return state;
  }
  char id[32];
  // The queue's address, in hex, serves as its id.
  std::snprintf(
      id, sizeof(id), "0x%llx",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
  state.Set("task_queue_id", id);
  state.Set("enabled", main_thread_only_.is_enabled);
  state.Set("any_thread_.immediate_incoming_queuesize",
            static_cast<int>(any_thread_.immediate_incoming_queue.size()));
  const DelayedIncomingQueue& heap = main_thread_only_.delayed_incoming_queue;
  state.Set("delayed_incoming_queue_size", static_cast<int>(heap.size()));
  state.Set("immediate_work_queue_size",
            static_cast<int>(main_thread_only_.immediate_work_queue->Size()));
  state.Set("delayed_work_queue_size",
            static_cast<int>(main_thread_only_.delayed_work_queue->Size()));
  if (!heap.empty()) {
    state.Set("delay_to_next_task_ms",
              (heap.Top().task.delayed_run_time - now).InMillisecondsF());
  }
  if (main_thread_only_.current_fence) {
    Value::Dict fence;
    fence.Set(
        "enqueue_order",
        static_cast<int>(main_thread_only_.current_fence->enqueue_order()));
    fence.Set("activated_in_wake_up",
              !main_thread_only_.current_fence->delayed_run_time().is_null());
    state.Set("current_fence", std::move(fence));
  }
  if (main_thread_only_.delayed_fence) {
    state.Set("delayed_fence_seconds_from_now",
              (*main_thread_only_.delayed_fence - now).InSecondsF());
  }
  // Task lists are added only when forced or when the verbose snapshot category is enabled; the
  // delayed heap is listed in storage order, not run order.
  if (force_verbose ||
      TRACE_EVENT_CATEGORY_ENABLED(
          "disabled-by-default-sequence_manager.verbose_snapshots")) {
    Value::List incoming;
    for (const Task& task : any_thread_.immediate_incoming_queue)
      incoming.Append(TaskAsValue(task, now));
    state.Set("immediate_incoming_queue", std::move(incoming));
    state.Set("delayed_work_queue",
              main_thread_only_.delayed_work_queue->AsValue(now));
    state.Set("immediate_work_queue",
              main_thread_only_.immediate_work_queue->AsValue(now));
    Value::List delayed;
    for (size_t i = 0; i < heap.size(); ++i)
      delayed.Append(TaskAsValue(heap.at(i).task, now));
    state.Set("delayed_incoming_queue", std::move(delayed));
  }
  state.Set("priority", static_cast<int>(GetQueuePriority()));
  return state;
}

// Traced only on the bound thread and with the category enabled.
void TaskQueueImpl::TraceQueueSize() const {
  if (!TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-sequence_manager"))
    return;
  if (associated_thread_->thread_id() != PlatformThread::CurrentId()) return;
  int64_t total;
  {
    AutoLock lock(any_thread_lock_);
    total = static_cast<int64_t>(any_thread_.immediate_incoming_queue.size());
  }
  // The main-thread queues are added only while the immediate work queue still exists, so during
  // unregistration only the incoming count is traced.
  if (main_thread_only_.immediate_work_queue != nullptr) {
    total +=
        static_cast<int64_t>(main_thread_only_.immediate_work_queue->Size() +
                             main_thread_only_.delayed_work_queue->Size() +
                             main_thread_only_.delayed_incoming_queue.size());
  }
  TRACE_EVENT_INSTANT(
      "disabled-by-default-sequence_manager", GetName(),
      [&](perfetto::EventArgs& args) { args.Annotate("value", total); });
}

}  // namespace internal
}  // namespace base::sequence_manager
