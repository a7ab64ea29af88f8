/*
 * Decides which posts and sources the thread pool accepts, runs each source's next task under its
 * traits and per-thread environment, and counts what still holds shutdown open. Posts pass
 * AcceptPostedTask and CheckShutdownBeforeQueue, and sources enter through AdmitSequence. A worker
 * hands an admitted source to RunNextTaskOfSequence, which runs or clears one task and returns the
 * source when it must be queued again. One atomic word holds the shutdown bit and the blocking
 * items; the event is signalled once the bit is set and the last item is released. A second
 * counter of admitted sources drives the flush helpers.
 */
#include "base/task/thread_pool/task_tracker.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/sequence_token.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/threading/thread_blocking_flags.h"
#include "base/threading/thread_restrictions.h"
#include "base/threading/thread_type.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// Bit 0 is the shutdown bit and each blocking item adds 2, so a state of 5 means shutdown started
// with two items left.
constexpr int32_t kShutdownStartedBit = 1;
constexpr int32_t kBlockingItem = 2;

// |present| tells an installed scope from the default, since any int32_t may be a real priority.
struct PostingPrioritySlot {
  int32_t value = 0;
  bool present = false;
};
thread_local PostingPrioritySlot t_posting_priority;

// Keeps a replaced callback alive until the task record goes.
void DoNothingWith(OnceClosure) {}

}  // namespace

int32_t CurrentPostingPriority() {
  if (t_posting_priority.present) return t_posting_priority.value;
  return static_cast<int32_t>(CurrentThreadType());
}

PostingPriorityScope::PostingPriorityScope(int32_t priority)
    : previous_value_(t_posting_priority.value),
      previous_present_(t_posting_priority.present) {
  // Clamped to the thread's own type, not to the enclosing scope: on a thread of type 2, a nested
  // scope of 5 yields 2 even inside a scope of 0.
  t_posting_priority.value =
      std::min(static_cast<int32_t>(CurrentThreadType()), priority);
  t_posting_priority.present = true;
}

PostingPriorityScope::~PostingPriorityScope() {
  t_posting_priority.value = previous_value_;
  t_posting_priority.present = previous_present_;
}

TaskTracker::TaskTracker(bool log_background_postings)
    : log_background_postings_(log_background_postings) {}

// Blocks until every reference handed out by MakeBackRef is dropped.
TaskTracker::~TaskTracker() { back_refs_.WaitForNoReferences(); }

bool TaskTracker::AcceptPostedTask(ThreadPoolTask& task, ShutdownMode mode) {
  // The number is taken before the shutdown check, so refused posts use up numbers too and the
  // stamps keep rising across threads.
  task.sequence_num = posting_sequence_.fetch_add(1);
  if (ShutdownStarted()) {
    // After shutdown started, only non-delayed blocking posts get through, and not while the
    // thread is inside an abandonable task, for which RunTask raises the posting scope count.
    if (mode != ShutdownMode::kBlocking || task.is_delayed() ||
        ThreadPool::GetPostingScopeCount() != 0) {
      return false;
    }
  }
  annotator_.AnnotatePostedTask("ThreadPool_PostTask", task);
  return true;
}

bool TaskTracker::CheckShutdownBeforeQueue(const ThreadPoolTask& task,
                                           int32_t priority) {
  // A delayed task that reaches its queue after shutdown started is dropped in every mode.
  if (task.is_delayed() && ShutdownStarted()) return false;
  if (log_background_postings_ && priority == 0)
    LOG(INFO) << task.posted_from.ToString();
  return true;
}

AdmittedSource
TaskTracker::AdmitSequence(scoped_refptr<PoolTaskSource> source) {
  // Blocking sources are counted even after shutdown started, which pushes completion back until
  // they are released; other modes are refused once the bit is set, and the unused |source|
  // reference goes with the parameter.
  if (source->shutdown_mode() == ShutdownMode::kBlocking) {
    state_.fetch_add(kBlockingItem);
  } else if (ShutdownStarted()) {
    return AdmittedSource();
  }
  incomplete_sources_.fetch_add(1);
  return AdmittedSource(std::move(source), this);
}

void TaskTracker::ReleaseAdmission(PoolTaskSource* source) {
  if (source->shutdown_mode() == ShutdownMode::kBlocking)
    AddToState(-kBlockingItem);
  // fetch_sub returns the old count, so 1 means this release left no admitted source.
  if (incomplete_sources_.fetch_sub(1) == 1) {
    // The pool drains often under load: only actual waiters and callbacks
    // are worth the system calls of a broadcast and a second lock.
    bool has_callbacks;
    {
      AutoLock lock(flush_lock_);
      if (flush_waiters_ > 0) flush_cv_.Broadcast();
      has_callbacks = !flush_callbacks_.empty();
    }
    // Called outside flush_lock_, because RunFlushCallbacks takes that lock itself.
    if (has_callbacks) RunFlushCallbacks();
  }
}

void TaskTracker::AddToState(int32_t delta) {
  const int32_t previous = state_.fetch_add(delta);
  // With delta -2, a previous state of 3 means the bit was set and this was the only item, leaving
  // 1. Adding items never signals.
  if (delta < 0 && previous == kShutdownStartedBit - delta) {
    // Shutdown started and this was the last item blocking it.
    SignalShutdownEvent();
  }
}

void TaskTracker::SignalShutdownEvent() {
  // The event must exist here, which StartShutdown ensures by creating it before setting the bit.
  AutoLock lock(shutdown_lock_);
  CHECK(shutdown_event_ != nullptr);
  shutdown_event_->Signal();
}

AdmittedSource TaskTracker::RunNextTaskOfSequence(AdmittedSource admitted) {
  const ShutdownMode mode = admitted->shutdown_mode();
  bool can_run = false;
  switch (mode) {
  case ShutdownMode::kAbandonable:
    can_run = !ShutdownStarted();
    break;
  case ShutdownMode::kSkippable: {
    // Entering and checking happen in one fetch_add: either the item is counted before shutdown
    // starts, so completion waits for this task, or the bit is seen and the item is taken back
    // out.
    const int32_t previous = state_.fetch_add(kBlockingItem);
    can_run = (previous & kShutdownStartedBit) == 0;
    if (!can_run) AddToState(-kBlockingItem);
    break;
  }
  case ShutdownMode::kBlocking:
    can_run = true;
    break;
  default:
    CHECK(false);
  }

  std::optional<ThreadPoolTask> task;
  PoolTaskTraits traits;
  int32_t effective_priority = 0;
  {
    PoolTaskSource::Transaction transaction = admitted->BeginTransaction();
    // When tasks may no longer run, Clear still yields a task whose running destroys the removed
    // ones, so it goes through RunTask like any other.
    task = can_run ? admitted.TakeNextTask(&transaction)
                   : admitted.Clear(&transaction);
    traits = admitted->traits();
    effective_priority = ComputeEffectivePriority(
        traits, admitted->posting_priority(), admitted->inherits_priority());
  }

  if (task) {
    // The original closure becomes a bound argument of a no-op, so RunTask destroys it inside the
    // task's environment without running it.
    if (task->is_delayed() && ShutdownStarted()) {
      // Due after shutdown started: destroyed, never run.
      task->task = BindOnce(&DoNothingWith, std::move(task->task));
    }
    RunTask(std::move(*task), admitted.get(), traits, effective_priority);
  }

  // Released only after the task ran, so shutdown completion waits for a skippable task that had
  // already started.
  if (can_run && mode == ShutdownMode::kSkippable) AddToState(-kBlockingItem);

  // EndRun locks the source itself; when no requeue is needed the admission is dropped on return,
  // which reaches ReleaseAdmission.
  if (admitted.EndRun(nullptr)) return admitted;
  return AdmittedSource();
}

void TaskTracker::RunTask(ThreadPoolTask task, PoolTaskSource* source,
                          const PoolTaskTraits& traits,
                          int32_t effective_priority) {
  const ShutdownMode mode = source->shutdown_mode();
  std::optional<ScopedDisallowSingleton> disallow_singleton;
  // Singletons are barred, and the raised posting scope count makes AcceptPostedTask refuse this
  // task's blocking posts after shutdown started.
  if (mode == ShutdownMode::kAbandonable) {
    disallow_singleton.emplace();
    ThreadPool::IncrementPostingScopeCount();
  }
  {
    std::optional<ScopedDisallowBlocking> disallow_blocking;
    if (!traits.may_block) disallow_blocking.emplace();
    std::optional<ScopedDisallowBaseSyncPrimitives> disallow_sync;
    if (!traits.with_base_sync_primitives) disallow_sync.emplace();

    const SourceEnvironment environment = source->GetRunEnvironment();
    TaskScope task_scope(environment.token,
                         source->mode() == SourceMode::kOneThread);
    ScopedCurrentThreadTaskPriority priority_scope(
        static_cast<uint8_t>(traits.priority));
    PostingPriorityScope posting_priority(effective_priority);

    std::optional<SequenceLocalValueMap> fresh_values;
    SequenceLocalValueMap* values = environment.values;
    // A source without its own value map gets a fresh one that lives only for this task.
    if (values == nullptr) values = &fresh_values.emplace();
    ScopedSequenceLocalValueMap values_scope(values);

    std::optional<ScopedDefaultSequencedRunner> sequenced_default;
    std::optional<ScopedDefaultSingleThreadRunner> single_thread_default;
    // When both runners are set, the sequenced one wins.
    if (environment.sequenced_runner != nullptr) {
      sequenced_default.emplace(
          scoped_refptr<SequencedTaskRunner>(environment.sequenced_runner));
    } else if (environment.single_thread_runner != nullptr) {
      single_thread_default.emplace(scoped_refptr<SingleThreadTaskRunner>(
          environment.single_thread_runner));
    }

    switch (mode) {
    case ShutdownMode::kAbandonable:
      RunTaskBehavior0(task);
      break;
    case ShutdownMode::kSkippable:
      RunTaskBehavior1(task);
      break;
    case ShutdownMode::kBlocking:
      RunTaskBehavior2(task);
      break;
    }
    // The bound arguments go while the task's environment still stands.
    task.task.Reset();
  }
  if (mode == ShutdownMode::kAbandonable)
    ThreadPool::DecrementPostingScopeCount();
}

void TaskTracker::RunTaskWithAnnotator(ThreadPoolTask& task) {
  TRACE_EVENT("toplevel", "ThreadPool_RunTask");
  annotator_.RunTask(task);
}

void TaskTracker::RunTaskBehavior0(ThreadPoolTask& task) {
  // The line number differs between the three functions, so each keeps a body of its own and stays
  // a separate frame.
  static const volatile int line = __LINE__;
  (void)&line;
  RunTaskWithAnnotator(task);
}

void TaskTracker::RunTaskBehavior1(ThreadPoolTask& task) {
  static const volatile int line = __LINE__;
  (void)&line;
  RunTaskWithAnnotator(task);
}

void TaskTracker::RunTaskBehavior2(ThreadPoolTask& task) {
  static const volatile int line = __LINE__;
  (void)&line;
  RunTaskWithAnnotator(task);
}

bool TaskTracker::ShutdownStarted() const {
  return (state_.load() & kShutdownStartedBit) != 0;
}

bool TaskTracker::ShutdownCompleted() {
  AutoLock lock(shutdown_lock_);
  return shutdown_event_ != nullptr && shutdown_event_->IsSignaled();
}

bool TaskTracker::PriorityAllowed(int32_t priority) const {
  // kForegroundOnly refuses priority 0 only; a stored value outside the enum refuses everything.
  switch (static_cast<CanRunPolicy>(can_run_policy_.load())) {
  case CanRunPolicy::kAll:
    return true;
  case CanRunPolicy::kForegroundOnly:
    return priority > 0;
  case CanRunPolicy::kNone:
    return false;
  }
  return false;
}

void TaskTracker::SetCanRunPolicy(CanRunPolicy policy) {
  can_run_policy_.store(static_cast<int32_t>(policy));
}

void TaskTracker::StartShutdown() {
  {
    AutoLock lock(shutdown_lock_);
    CHECK(shutdown_event_ == nullptr);
    // Created before the bit is set, so any release that sees the bit finds the event.
    shutdown_event_ = std::make_unique<WaitableEvent>(
        WaitableEvent::ResetPolicy::kManual,
        WaitableEvent::InitialState::kNotSignaled);
  }
  const int32_t previous = state_.fetch_or(kShutdownStartedBit);
  // A previous state of 0 means no blocking item existed, so no release would signal; with items
  // left, the last AddToState does.
  if (previous == 0) SignalShutdownEvent();
}

void TaskTracker::CompleteShutdown() {
  WaitableEvent* event;
  {
    AutoLock lock(shutdown_lock_);
    CHECK(shutdown_event_ != nullptr);
    event = shutdown_event_.get();
  }
  // The event is never destroyed before the tracker.
  event->Wait();
}

void TaskTracker::FlushForTesting() {
  AutoLock lock(flush_lock_);
  // The waiter count makes ReleaseAdmission broadcast; the loop checks again after each wake-up,
  // since new admissions may raise the count.
  ++flush_waiters_;
  while (incomplete_sources_.load() != 0) flush_cv_.Wait();
  --flush_waiters_;
}

void TaskTracker::FlushAsyncForTesting(OnceClosure callback) {
  {
    AutoLock lock(flush_lock_);
    flush_callbacks_.push_back(std::move(callback));
  }
  // Checked after queueing, so a callback added while the last source goes still runs; the queue
  // is moved out before running, so each callback runs once.
  if (incomplete_sources_.load() == 0) RunFlushCallbacks();
}

void TaskTracker::RunFlushCallbacks() {
  CircularDeque<OnceClosure> callbacks;
  {
    AutoLock lock(flush_lock_);
    // Run without the lock, so a callback may queue another flush without deadlocking.
    callbacks = std::move(flush_callbacks_);
  }
  while (!callbacks.empty()) {
    OnceClosure callback = std::move(callbacks.front());
    callbacks.pop_front();
    CHECK(!callback.is_null());
    std::move(callback).Run();
  }
}

}  // namespace base
