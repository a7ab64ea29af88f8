/*
 * A group of worker threads that run admitted task sources from a priority queue, with every count
 * and limit guarded by one lock. Workers call FetchWork or ReturnAndFetchWork, which take a source
 * through GetWorkLocked and, once the task ends, requeue the source here or in another group. Each
 * change to the queue or to a count calls WakeOrCreateWorkers, which compares the desired number
 * of awake workers with the actual number. Wakes, thread starts, releases and adjustment requests
 * are gathered in DeferredActions and carried out after the lock is dropped. Blocking scopes raise
 * max_tasks_ at once (will-block) or, once AdjustMaxTasks finds them blocked long enough, later
 * (may-block). A packed key lets running tasks decide without the lock whether to yield.
 */
#include "base/task/thread_pool/thread_group.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/metrics/histogram.h"
#include "base/profiler/thread_group_profiler.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group_worker_delegate.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call_internal.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

thread_local ThreadGroup* t_current_thread_group = nullptr;

// Priority sits above the low 8 bits and the worker count in them. For example, priority 2 with 3
// workers packs to 2*256+3 = 515. The cast through uint32 lets ShouldYield's shift and int32 cast
// recover negative priorities too.
uint64_t PackYieldKey(int32_t priority, uint8_t worker_count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(priority)) << 8) |
         worker_count;
}

}  // namespace

// The delegate of one worker of the group. Its fields are guarded by the
// group lock; the worker's own thread alone writes the current task's
// priority, so it may read it without the lock.
class ThreadGroup::WorkerDelegate final : public WorkerThreadDelegate,
                                          public ThreadGroupWorkerDelegate {
 public:
  // The back reference counts toward back_refs_, which the group's destructor waits to drain.
  // Excess workers may be reclaimed once idle.
  WorkerDelegate(CountedBackRef<ThreadGroup> group, bool excess)
      : group_(std::move(group)), excess_(excess) {}

  // WorkerThreadDelegate:
  int ThreadLabel() const override { return 0; }
  void OnThreadStart(WorkerThread* worker) override;
  AdmittedSource FetchWork(WorkerThread* worker) override;
  AdmittedSource ReturnAndFetchWork(AdmittedSource source,
                                    WorkerThread* worker) override;
  TimeDelta SleepTimeout() override;
  void OnThreadExit(WorkerThread* worker) override;
  void RecordUnnecessaryWakeup() override;

  // ThreadGroupWorkerDelegate:
  void BlockingStarted(BlockingType blocking_type) override;
  void BlockingTypeUpgraded() override;
  void BlockingEnded() override;

  ThreadGroup* group() const { return group_.get(); }

  // Tells the group's profiler when the worker turns busy or idle.
  void ReportActivity(WorkerThread* worker, bool busy) {
    ThreadGroupProfiler* profiler = group()->profiler_;
    // Only a change of state is reported, so repeated fetches that yield work report busy once.
    if (!profiler || busy == profiled_busy_) return;
    profiled_busy_ = busy;
    if (busy) {
      profiler->OnWorkerThreadActive(worker);
    } else {
      profiler->OnWorkerThreadIdle(worker);
    }
  }

  CountedBackRef<ThreadGroup> group_;
  WorkerThread* worker_ = nullptr;
  std::optional<int32_t> current_priority_;
  std::optional<ShutdownMode> current_shutdown_mode_;
  TimeTicks blocking_start_time_;
  const bool excess_;
  bool incremented_since_blocked_ = false;
  bool incremented_background_since_blocked_ = false;
  bool incremented_for_shutdown_ = false;
  // A worker starts idle for the profiler.
  bool profiled_busy_ = false;
};

ThreadGroup::DeferredActions::~DeferredActions() = default;

ThreadGroup::ThreadGroup(std::string histogram_label, std::string group_label,
                         ThreadType hint, CountedBackRef<TaskTracker> tracker,
                         ThreadGroupChooser* chooser)
    : tracker_(std::move(tracker)), chooser_(chooser),
      histogram_label_(std::move(histogram_label)),
      group_label_(std::move(group_label)), hint_(hint) {}

// Workers and queued sources are taken out under the lock but released after it is dropped.
// Waiting for the back references then keeps any worker delegate from outliving the group.
ThreadGroup::~ThreadGroup() {
  std::vector<scoped_refptr<WorkerThread>> workers;
  std::vector<AdmittedSource> sources;
  {
    AutoLock lock(lock_);
    workers.swap(workers_);
    while (!idle_set_.IsEmpty()) idle_set_.Take();
    while (!queue_.IsEmpty()) sources.push_back(queue_.PopTop());
  }
  workers.clear();
  sources.clear();
  back_refs_.WaitForNoReferences();
}

ThreadGroup* ThreadGroup::CurrentThreadGroup() {
  return t_current_thread_group;
}

// A task yields when the queue's top outranks it, or when it has the same priority and already
// more workers than the top. For example, with key (2,1) a priority-2 task with 2 workers yields,
// and a priority-3 task never does.
bool ThreadGroup::ShouldYield(int32_t priority, uint8_t worker_count) const {
  const uint64_t key = max_allowed_sort_key_.load(std::memory_order_relaxed);
  const int32_t max_priority = static_cast<int32_t>(key >> 8);
  const uint8_t max_count = static_cast<uint8_t>(key & 0xff);
  if (priority != max_priority) return priority < max_priority;
  return worker_count > max_count;
}

// The CHECK allows a single start. Until max_tasks_ is nonzero, WakeOrCreateWorkers does nothing,
// so sources pushed before start wait here.
void ThreadGroup::StartImpl(const StartParams& params) {
  DeferredActions actions;
  {
    AutoLock lock(lock_);
    CHECK(max_tasks_ == 0);
    max_tasks_ = std::max<size_t>(1, params.max_tasks);
    max_background_tasks_ = params.max_background_tasks;
    suggested_reclaim_time_ = params.suggested_reclaim_time;
    permanent_workers_ = params.permanent_workers;
    observer_ = params.observer;
    WakeOrCreateWorkers(actions);
  }
  RunDeferredActions(actions);
}

// Workers are joined outside the lock, because each exiting worker takes it in OnThreadExit.
// join_called_ stops new wakes, and worker_cleanup_disallowed_ keeps workers_ from shrinking
// during the join.
void ThreadGroup::JoinImpl() {
  std::vector<scoped_refptr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    join_called_ = true;
    worker_cleanup_disallowed_ = true;
    workers = workers_;
  }
  for (const scoped_refptr<WorkerThread>& worker : workers)
    worker->JoinForTesting();
}

void ThreadGroup::OnShutdownStarted() {
  DeferredActions actions;
  {
    AutoLock lock(lock_);
    // Only workers running an abandonable task that has not already been counted for shutdown get
    // a raised limit.
    for (const scoped_refptr<WorkerThread>& worker : workers_) {
      auto* delegate = static_cast<WorkerDelegate*>(worker->delegate());
      if (delegate->current_shutdown_mode_ != ShutdownMode::kAbandonable ||
          delegate->incremented_for_shutdown_) {
        continue;
      }
      // The task may run on past shutdown: it holds a raised limit of its
      // own until it ends. What its blocking scope had counted is settled
      // now, since the scope's end skips its own settling from here on.
      const bool blocked = !delegate->blocking_start_time_.is_null();
      if (delegate->incremented_since_blocked_) {
        LowerTaskLimit();
      } else if (blocked) {
        --unresolved_may_block_;
      }
      const bool background = delegate->current_priority_ == 0;
      if (background) {
        if (delegate->incremented_background_since_blocked_) {
          LowerBackgroundLimit();
        } else if (blocked) {
          --unresolved_background_may_block_;
        }
      }
      delegate->incremented_since_blocked_ = false;
      delegate->incremented_background_since_blocked_ = false;
      delegate->incremented_for_shutdown_ = true;
      RaiseTaskLimit();
      if (background) RaiseBackgroundLimit();
    }
    WakeOrCreateWorkers(actions);
  }
  RunDeferredActions(actions);
}

// The posted flag is cleared first, so that any later RequestLimitAdjustment in this same pass, or
// after it, may schedule another run.
void ThreadGroup::AdjustMaxTasks(TimeDelta may_block_threshold) {
  DeferredActions actions;
  {
    AutoLock lock(lock_);
    adjust_max_tasks_posted_ = false;
    const TimeTicks now = TimeTicks::Now();
    // A worker counts only if it has been blocked for at least the threshold and is not covered by
    // a shutdown raise. For example, a threshold of 10 ms and a block starting 12 ms ago raises
    // max_tasks_ from 4 to 5 and moves one may-block count into that raise, once per blocking
    // scope.
    for (const scoped_refptr<WorkerThread>& worker : workers_) {
      auto* delegate = static_cast<WorkerDelegate*>(worker->delegate());
      if (delegate->blocking_start_time_.is_null() ||
          delegate->incremented_for_shutdown_ ||
          now - delegate->blocking_start_time_ < may_block_threshold) {
        continue;
      }
      if (!delegate->incremented_since_blocked_) {
        delegate->incremented_since_blocked_ = true;
        --unresolved_may_block_;
        RaiseTaskLimit();
      }
      if (delegate->current_priority_ == 0 &&
          !delegate->incremented_background_since_blocked_) {
        delegate->incremented_background_since_blocked_ = true;
        --unresolved_background_may_block_;
        RaiseBackgroundLimit();
      }
    }
    WakeOrCreateWorkers(actions);
  }
  RunDeferredActions(actions);
}

void ThreadGroup::PushSourceAndWakeUpWorkers(
    TransactionWithAdmittedSource source) {
  DeferredActions actions;
  {
    // The key is read and the source unlocked before the group lock is
    // taken: posts to the same sequence need not wait for the group, and
    // a source that is in no queue yet can change nothing the key reads.
    const SourceSortKey key = source.source->SortKeyForQueue();
    source.transaction.Release();
    AutoLock lock(lock_);
    queue_.Push(std::move(source.source), key);
    WakeOrCreateWorkers(actions);
  }
  RunDeferredActions(actions);
}

// Removes a worker whose thread could not start, from both the idle set and the list, so it is not
// counted as a worker.
void ThreadGroup::OnWorkerStartFailed(WorkerThread* worker) {
  AutoLock lock(lock_);
  idle_set_.Remove(worker);
  auto it = std::find(workers_.begin(), workers_.end(), worker);
  if (it != workers_.end()) workers_.erase(it);
}

// Runs with the lock released. Start failure takes the lock again, and sources are released last,
// after every wake and start.
void ThreadGroup::RunDeferredActions(DeferredActions& actions) {
  for (size_t i = 0; i < actions.to_wake.size(); ++i)
    actions.to_wake[i]->WakeUp();
  for (size_t i = 0; i < actions.to_start.size(); ++i) {
    WorkerThread* worker = actions.to_start[i].get();
    if (!worker->Start(observer_)) OnWorkerStartFailed(worker);
  }
  if (actions.must_schedule_adjustment) ScheduleAdjustMaxTasks();
  actions.to_release.Clear();
}

// Pushing into another group happens after this group's lock is dropped, so one worker never holds
// two group locks at once.
void ThreadGroup::RunReenqueueAction(ReenqueueAction& action) {
  if (action.destination != nullptr) {
    action.destination->PushSourceAndWakeUpWorkers(std::move(action.source));
  }
  action.source = TransactionWithAdmittedSource();
}

// With a background source on top, that one source may use several workers. For example, 3
// background sources with the top having 4 remaining concurrency gives 3+4-1 = 6. Otherwise each
// background source is counted once.
size_t ThreadGroup::AdditionalWorkersForBackground() const {
  const size_t count = queue_.CountBackground();
  if (count == 0 || !tracker_->PriorityAllowed(0)) return 0;
  if (queue_.TopKey().priority == 0) {
    return std::max<size_t>(
        1, count + queue_.TopSource()->RemainingConcurrency() - 1);
  }
  return count;
}

// Same as for background, for foreground sources. The max with 1 keeps a single top source with no
// remaining concurrency at 1 worker.
size_t ThreadGroup::AdditionalWorkersForForeground() const {
  const size_t count = queue_.CountForeground();
  if (count == 0 || !tracker_->PriorityAllowed(2)) return 0;
  if (queue_.TopKey().priority != 0) {
    return std::max<size_t>(
        1, count + queue_.TopSource()->RemainingConcurrency() - 1);
  }
  return count;
}

size_t ThreadGroup::DesiredAwakeWorkers() const {
  // Background demand is capped by max_background_tasks_ but never drops below the background
  // tasks already running. For example, max_tasks_ 4, 1 foreground task running and 5 foreground
  // sources queued gives 1+4 = 5 on the fast path, so the result is 4.
  const size_t limit = std::min(max_tasks_, kMaxWorkers);
  {
    // A source on top adds at least one worker and its remaining
    // concurrency less one: a queue deep enough reaches the limit without
    // the top source's count, whose read is a cache miss on another
    // thread's source under the group lock.
    auto at_least = [](size_t count, bool allowed) -> size_t {
      return count == 0 || !allowed ? 0 : std::max<size_t>(1, count - 1);
    };
    size_t background = std::min(
        max_background_tasks_,
        running_background_tasks_ +
            at_least(queue_.CountBackground(), tracker_->PriorityAllowed(0)));
    background = std::max(background, running_background_tasks_);
    const size_t foreground =
        (running_tasks_ - running_background_tasks_) +
        at_least(queue_.CountForeground(), tracker_->PriorityAllowed(2));
    if (background + foreground >= limit) return limit;
  }
  size_t background =
      std::min(max_background_tasks_,
               running_background_tasks_ + AdditionalWorkersForBackground());
  background = std::max(background, running_background_tasks_);
  const size_t foreground = (running_tasks_ - running_background_tasks_) +
                            AdditionalWorkersForForeground();
  return std::min({background + foreground, max_tasks_, kMaxWorkers});
}

// Background asks for adjustment when its demand exceeds its own cap. Otherwise it depends on
// total demand plus one exceeding max_tasks_. For example, max_tasks_ 4 with 4 running and an
// empty queue gives 0+4+0+1 = 5 > 4, which is true if a may-block task is unresolved.
bool ThreadGroup::NeedsLimitAdjustment() const {
  // Only a blocked task can call for an adjustment; checked first, as the
  // counts below cost more.
  if (unresolved_background_may_block_ <= 0 && unresolved_may_block_ <= 0)
    return false;
  const size_t additional_background = AdditionalWorkersForBackground();
  if (running_background_tasks_ + additional_background >
          max_background_tasks_ &&
      unresolved_background_may_block_ > 0) {
    return true;
  }
  return running_tasks_ + additional_background +
                 AdditionalWorkersForForeground() + 1 >
             max_tasks_ &&
         unresolved_may_block_ > 0;
}

void ThreadGroup::RequestLimitAdjustment(DeferredActions& actions) {
  // adjust_max_tasks_posted_ keeps at most one adjustment pending until AdjustMaxTasks runs.
  if (!adjust_max_tasks_posted_ && NeedsLimitAdjustment()) {
    actions.must_schedule_adjustment = true;
    adjust_max_tasks_posted_ = true;
  }
}

// The top key is published only while the group is at its task limit. Below the limit, and when
// the queue is empty, the key is (0,0).
void ThreadGroup::RefreshYieldKey() {
  uint64_t key = PackYieldKey(0, 0);
  if (!queue_.IsEmpty() && running_tasks_ >= max_tasks_) {
    key = PackYieldKey(queue_.TopKey().priority, queue_.TopKey().worker_count);
  }
  max_allowed_sort_key_.store(key, std::memory_order_relaxed);
}

void ThreadGroup::AddRunningTask(int32_t priority) {
  ++running_tasks_;
  if (priority == 0) ++running_background_tasks_;
  RefreshYieldKey();
}

void ThreadGroup::RemoveRunningTask(int32_t priority) {
  CHECK(running_tasks_ > 0);
  --running_tasks_;
  if (priority == 0) {
    CHECK(running_background_tasks_ > 0);
    --running_background_tasks_;
  }
  RefreshYieldKey();
}

void ThreadGroup::RaiseTaskLimit() {
  ++max_tasks_;
  RefreshYieldKey();
}

void ThreadGroup::LowerTaskLimit() {
  CHECK(max_tasks_ > 0);
  --max_tasks_;
  RefreshYieldKey();
}

void ThreadGroup::RaiseBackgroundLimit() {
  ++max_background_tasks_;
  RefreshYieldKey();
}

void ThreadGroup::LowerBackgroundLimit() {
  CHECK(max_background_tasks_ > 0);
  --max_background_tasks_;
  RefreshYieldKey();
}

// A refused source is popped and handed to to_release, and the empty result makes GetWorkLocked
// try the next one. A source that can take more workers is admitted once more and stays queued
// under a fresh key, while the popped admission is returned to run.
AdmittedSource ThreadGroup::TakeAdmittedSource(DeferredActions& actions) {
  PoolTaskSource* top = queue_.TopSource();
  switch (top->BeginRun()) {
  case SourceRunStatus::kRefused:
    actions.to_release.push_back(queue_.PopTop());
    return AdmittedSource();
  case SourceRunStatus::kAllowedFull:
    return queue_.PopTop();
  case SourceRunStatus::kAllowedMore: {
    AdmittedSource again =
        tracker_->AdmitSequence(scoped_refptr<PoolTaskSource>(top));
    // If the extra admission fails, the source leaves the queue and runs with the admission it
    // already had.
    if (!again) return queue_.PopTop();
    AdmittedSource running = queue_.SwapTop(std::move(again));
    queue_.Rekey(top, top->SortKeyForQueue());
    return running;
  }
  }
  // Reached only for a run status not handled above.
  CHECK(false);
  return AdmittedSource();
}

ThreadGroup::ReturnedSource::ReturnedSource(ThreadGroupChooser* chooser,
                                            AdmittedSource admitted)
    : source(std::move(admitted)) {
  PoolTaskSource* task_source = source.source.get();
  destination = chooser->GetThreadGroupForType(
      task_source->effective_priority(), task_source->traits().thread_policy);
  // Destination, requeue choice and key are found here, before the caller takes the group lock.
  requeue = source.source.ShouldRequeue(TimeTicks::Now(), &source.transaction);
  key = task_source->SortKeyForQueue();
}

void ThreadGroup::ReEnqueueSource(DeferredActions& actions,
                                  ReenqueueAction& reenqueue,
                                  ReturnedSource returned) {
  TransactionWithAdmittedSource& source = returned.source;
  PoolTaskSource* task_source = source.source.get();
  ThreadGroup* const destination = returned.destination;
  const bool requeue = returned.requeue;
  // A source that stays here is queued only if it requeues and immediate_queue_position() is -1.
  // In every other case it is released outside the lock.
  if (destination == this || destination == nullptr) {
    if (task_source->immediate_queue_position() != -1) {
      source.transaction.Release();
      actions.to_release.push_back(std::move(source.source));
    } else if (requeue) {
      source.transaction.Release();
      queue_.Push(std::move(source.source), returned.key);
    } else {
      source.transaction.Release();
      actions.to_release.push_back(std::move(source.source));
    }
    WakeOrCreateWorkers(actions);
    return;
  }
  // A source bound for another group is only recorded here; RunReenqueueAction pushes it once the
  // lock is dropped.
  reenqueue.source = TransactionWithAdmittedSource();
  reenqueue.source = std::move(source);
  reenqueue.destination = destination;
}

void ThreadGroup::WakeOrCreateWorkers(DeferredActions& actions) {
  // Nothing is woken before start or after a join.
  if (max_tasks_ == 0 || join_called_) return;
  const size_t desired = DesiredAwakeWorkers();
  const size_t awake = AwakeWorkers();
  if (desired > awake) {
    // At most kMaxWorkersWokenPerCall workers are woken per call. Each woken worker that takes
    // work calls this again from GetWorkLocked, so wakes spread from worker to worker.
    const size_t count = std::min(desired - awake, kMaxWorkersWokenPerCall);
    for (size_t i = 0; i < count; ++i) {
      // Makes sure the idle set holds one worker, creating it if needed, before taking one. A null
      // take ends the loop early.
      KeepOneIdleWorker(actions);
      WorkerThread* worker = idle_set_.Take();
      if (worker == nullptr) break;
      actions.to_wake.push_back(scoped_refptr<WorkerThread>(worker));
    }
  } else if (desired == awake) {
    // When demand is just met, a spare idle worker is still kept ready for the next push.
    KeepOneIdleWorker(actions);
  }
  RefreshYieldKey();
  RequestLimitAdjustment(actions);
}

void ThreadGroup::KeepOneIdleWorker(DeferredActions& actions) {
  // A worker is created only when none is idle and the list is below both kMaxWorkers and
  // max_tasks_.
  if (workers_.size() < kMaxWorkers && idle_set_.IsEmpty() &&
      workers_.size() < max_tasks_) {
    idle_set_.Insert(AddWorker(actions));
  }
}

WorkerThread* ThreadGroup::AddWorker(DeferredActions& actions) {
  const int64_t number = next_creation_number_++;
  // Workers beyond permanent_workers_, treated as 0 if negative, are excess. For example, with 4
  // permanent workers, the fifth one added is excess. Its thread is started later from to_start.
  const bool excess =
      workers_.size() >= static_cast<size_t>(std::max(0, permanent_workers_));
  auto delegate = std::make_unique<WorkerDelegate>(
      CountedBackRef<ThreadGroup>(this, &back_refs_), excess);
  auto worker = MakeRefCounted<WorkerThread>(hint_, std::move(delegate),
                                             tracker_, number);
  workers_.push_back(worker);
  actions.to_start.push_back(worker);
  return worker.get();
}

AdmittedSource ThreadGroup::GetWorkLocked(DeferredActions& actions,
                                          WorkerThread* worker) {
  auto* delegate = static_cast<WorkerDelegate*>(worker->delegate());
  // A worker still in the idle set gets no work, because only WakeOrCreateWorkers takes workers
  // out of it. An idle excess worker may instead be reclaimed once it has been idle for the
  // reclaim time.
  if (!idle_set_.Contains(worker)) {
    // A worker coming off a task goes idle if more workers are awake than max_tasks_ allows, for
    // example after a raised limit is lowered again.
    if (AwakeWorkers() > max_tasks_) {
      idle_set_.Insert(worker);
      NotifyIdleWaiters();
      return AdmittedSource();
    }
  } else {
    if (delegate->excess_ && !worker_cleanup_disallowed_) {
      const TimeTicks idle_since = worker->IdleSince();
      if (!idle_since.is_null() &&
          TimeTicks::Now() - idle_since >= suggested_reclaim_time_) {
        CleanUpWorker(worker);
      }
    }
    return AdmittedSource();
  }

  AdmittedSource source;
  int32_t priority = 0;
  // The search stops at the first priority the tracker disallows, or at background work once its
  // cap is reached. Refused sources are skipped.
  while (!queue_.IsEmpty()) {
    priority = queue_.TopKey().priority;
    if (!tracker_->PriorityAllowed(priority) ||
        (priority == 0 && running_background_tasks_ >= max_background_tasks_)) {
      break;
    }
    source = TakeAdmittedSource(actions);
    if (source) break;
  }
  if (!source) {
    idle_set_.Insert(worker);
    NotifyIdleWaiters();
    return AdmittedSource();
  }
  // The top's priority at take time is recorded in both the count and the delegate, so
  // RemoveRunningTask undoes the same count.
  AddRunningTask(priority);
  delegate->current_priority_ = priority;
  delegate->current_shutdown_mode_ = source->shutdown_mode();
  WakeOrCreateWorkers(actions);
  return source;
}

// Only asks the thread to exit; the thread itself finishes later. It is removed from both sets at
// once, so it is never woken again.
void ThreadGroup::CleanUpWorker(WorkerThread* worker) {
  worker->RequestExit();
  idle_set_.Remove(worker);
  auto it = std::find(workers_.begin(), workers_.end(), worker);
  if (it != workers_.end()) workers_.erase(it);
}

size_t ThreadGroup::MaxTasksForTesting() {
  AutoLock lock(lock_);
  return max_tasks_;
}

size_t ThreadGroup::MaxBackgroundTasksForTesting() {
  AutoLock lock(lock_);
  return max_background_tasks_;
}

int32_t ThreadGroup::UnresolvedMayBlockForTesting() {
  AutoLock lock(lock_);
  return unresolved_may_block_;
}

size_t ThreadGroup::NumberOfWorkersForTesting() {
  AutoLock lock(lock_);
  return workers_.size();
}

size_t ThreadGroup::NumberOfIdleWorkersForTesting() {
  AutoLock lock(lock_);
  return idle_set_.Size();
}

// Loops until the idle set reaches count. idle_waiters_ stays raised for the whole wait.
void ThreadGroup::WaitForIdleWorkersForTesting(size_t count) {
  AutoLock lock(lock_);
  ++idle_waiters_;
  while (idle_set_.Size() < count) idle_cv_.Wait();
  --idle_waiters_;
}

void ThreadGroup::WaitForExitedWorkersForTesting(int64_t count) {
  AutoLock lock(lock_);
  while (exited_workers_ < count) exit_cv_.Wait();
}

// ---- WorkerDelegate

void ThreadGroup::WorkerDelegate::OnThreadStart(WorkerThread* worker) {
  // The thread-local lets CurrentThreadGroup find this group, and worker_ is needed by
  // BlockingStarted.
  PlatformThread::SetName("ThreadPool" + group()->group_label_ + "Worker");
  t_current_thread_group = group();
  worker_ = worker;
  SetBlockingObserverForCurrentThread(this);
  if (group()->profiler_) group()->profiler_->OnWorkerThreadStarted(worker);
}

// Work is taken under the lock, while wakes, starts and releases run after the lock is dropped.
AdmittedSource ThreadGroup::WorkerDelegate::FetchWork(WorkerThread* worker) {
  ThreadGroup* const owner = group();
  DeferredActions actions;
  AdmittedSource source;
  {
    AutoLock lock(owner->lock_);
    source = owner->GetWorkLocked(actions, worker);
  }
  owner->RunDeferredActions(actions);
  ReportActivity(worker, static_cast<bool>(source));
  return source;
}

AdmittedSource
ThreadGroup::WorkerDelegate::ReturnAndFetchWork(AdmittedSource source,
                                                WorkerThread* worker) {
  ThreadGroup* const owner = group();
  // Where the source goes, whether it is ready again and its key depend
  // only on the source, locked meanwhile, and on the time: all are found
  // before the group lock is taken, to keep its hold short. A sequence
  // that stays in this group is unlocked before that lock too: posting
  // threads would otherwise wait on it for as long as this worker waits on
  // the group. No other worker can hold it, and a post that slips in finds
  // it marked queued and only adds a task behind a ready one, which leaves
  // the key as it is. (A job keeps its lock: other workers' ends of run
  // change its key.)
  std::optional<ReturnedSource> returned;
  // Only the source's own state and the time are read here. The group lock is not taken yet.
  if (source) {
    returned.emplace(owner->chooser_, std::move(source));
    const bool stays =
        returned->destination == owner || returned->destination == nullptr;
    if (stays && returned->source.source->mode() != SourceMode::kConcurrentJob)
      returned->source.transaction.Release();
  }
  ResetWakeUp();
  DeferredActions actions;
  ReenqueueAction reenqueue;
  AdmittedSource next;
  {
    AutoLock lock(owner->lock_);
    CHECK(current_priority_.has_value());
    // A shutdown raise ends with the task, and so do any blocking flags it replaced.
    if (incremented_for_shutdown_) {
      owner->LowerTaskLimit();
      if (*current_priority_ == 0) owner->LowerBackgroundLimit();
      incremented_since_blocked_ = false;
      incremented_background_since_blocked_ = false;
      incremented_for_shutdown_ = false;
    }
    // The finished task is taken out of the counts before requeuing and fetching, so the next
    // choice sees this worker as free.
    owner->RemoveRunningTask(*current_priority_);
    current_priority_.reset();
    current_shutdown_mode_.reset();
    if (returned)
      owner->ReEnqueueSource(actions, reenqueue, std::move(*returned));
    next = owner->GetWorkLocked(actions, worker);
  }
  // The move to another group runs before the deferred actions, still without this group's lock.
  owner->RunReenqueueAction(reenqueue);
  owner->RunDeferredActions(actions);
  ReportActivity(worker, static_cast<bool>(next));
  return next;
}

TimeDelta ThreadGroup::WorkerDelegate::SleepTimeout() {
  // Permanent workers sleep without a timeout. Excess workers sleep 1.1 times the reclaim time,
  // for example 33 s for 30 s, so that when they wake their idle time has passed the threshold.
  // Values past the maximum are clamped.
  if (!excess_) return TimeDelta::Max();
  const double scaled =
      1.1 *
      static_cast<double>(group()->suggested_reclaim_time_.InMicroseconds());
  if (scaled >= static_cast<double>(TimeDelta::Max().InMicroseconds()))
    return TimeDelta::Max();
  return Microseconds(static_cast<int64_t>(scaled));
}

// Undoes the start-time registration, then counts the exit and wakes
// WaitForExitedWorkersForTesting.
void ThreadGroup::WorkerDelegate::OnThreadExit(WorkerThread* worker) {
  if (group()->profiler_) group()->profiler_->OnWorkerThreadExiting(worker);
  SetBlockingObserverForCurrentThread(nullptr);
  t_current_thread_group = nullptr;
  ThreadGroup* const owner = group();
  AutoLock lock(owner->lock_);
  ++owner->exited_workers_;
  owner->exit_cv_.Broadcast();
}

void ThreadGroup::WorkerDelegate::RecordUnnecessaryWakeup() {
  const std::string& name = group()->histogram_label_;
  if (!name.empty()) {
    // An empty label skips the histogram, but the trace event is always emitted.
    if (HistogramBase* histogram = BooleanHistogram::FactoryGet(name, 1))
      histogram->AddBoolean(true);
  }
  TRACE_EVENT_INSTANT("wakeup.flow", "ThreadPool.UnnecessaryWakeup");
}

// Ignored outside a task. The start time is recorded even under a shutdown raise. A will-block
// scope raises the limit at once, while a may-block scope waits for AdjustMaxTasks. Background
// tasks are always counted as unresolved background here.
void ThreadGroup::WorkerDelegate::BlockingStarted(BlockingType blocking_type) {
  if (!current_priority_.has_value()) return;
  worker_->RaiseTypeIfShuttingDown();
  ThreadGroup* const owner = group();
  DeferredActions actions;
  {
    AutoLock lock(owner->lock_);
    blocking_start_time_ = TimeTicks::Now();
    if (incremented_for_shutdown_) return;
    if (*current_priority_ == 0) ++owner->unresolved_background_may_block_;
    if (blocking_type == BlockingType::kWillBlock) {
      incremented_since_blocked_ = true;
      owner->RaiseTaskLimit();
      owner->WakeOrCreateWorkers(actions);
    } else {
      ++owner->unresolved_may_block_;
    }
    owner->RequestLimitAdjustment(actions);
  }
  owner->RunDeferredActions(actions);
}

// Turns an unresolved may-block count into an immediate raise of the task limit.
void ThreadGroup::WorkerDelegate::BlockingTypeUpgraded() {
  if (!current_priority_.has_value()) return;
  ThreadGroup* const owner = group();
  DeferredActions actions;
  {
    AutoLock lock(owner->lock_);
    // The limit raised for shutdown already covers this task; counting
    // here too would take from a may-block count settled at shutdown.
    if (incremented_for_shutdown_ || incremented_since_blocked_) return;
    --owner->unresolved_may_block_;
    incremented_since_blocked_ = true;
    owner->RaiseTaskLimit();
    owner->WakeOrCreateWorkers(actions);
  }
  owner->RunDeferredActions(actions);
}

// Each raise or unresolved count made for this scope is undone. Clearing the start time makes
// AdjustMaxTasks skip the worker.
void ThreadGroup::WorkerDelegate::BlockingEnded() {
  if (!current_priority_.has_value()) return;
  ThreadGroup* const owner = group();
  AutoLock lock(owner->lock_);
  blocking_start_time_ = TimeTicks();
  if (!incremented_for_shutdown_) {
    if (incremented_since_blocked_) {
      owner->LowerTaskLimit();
    } else {
      --owner->unresolved_may_block_;
    }
    if (*current_priority_ == 0) {
      if (incremented_background_since_blocked_) {
        owner->LowerBackgroundLimit();
      } else {
        --owner->unresolved_background_may_block_;
      }
    }
  }
  incremented_since_blocked_ = false;
  incremented_background_since_blocked_ = false;
}

}  // namespace base
