// A pool of interchangeable workers serving one priority queue of task
// sources. It keeps as many workers awake as the queued and running work
// justifies, within a task limit that grows while tasks are blocked, keeps
// one idle worker in reserve and reclaims workers idle for too long.
//
// Each worker's delegate is also the worker thread's blocking observer: the
// blocking scopes report to it, and a task blocked in a scope lets another
// worker run in its place.
#ifndef BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
#define BASE_TASK_THREAD_POOL_THREAD_GROUP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool/counted_back_ref.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/task_source.h"
#include "base/task/thread_pool/worker_thread.h"
#include "base/threading/thread_type.h"
#include "base/time/time.h"

namespace base {

class TaskTracker;
class ThreadGroup;
class ThreadGroupProfiler;

// Maps an effective priority and a thread policy to the group that serves
// them (the pool).
class ThreadGroupChooser {
 public:
  virtual ThreadGroup* GetThreadGroupForType(int32_t priority,
                                             uint8_t thread_policy) = 0;

 protected:
  virtual ~ThreadGroupChooser() = default;
};

class ThreadGroup {
 public:
  static constexpr size_t kMaxWorkers = 256;
  static constexpr size_t kMaxWorkersWokenPerCall = 2;

  struct StartParams {
    size_t max_tasks = 1;
    size_t max_background_tasks = 1;
    TimeDelta suggested_reclaim_time = Seconds(30);
    // Workers created beyond this many may be reclaimed.
    int permanent_workers = 1;
    WorkerThreadObserver* observer = nullptr;
  };

  ThreadGroup(std::string histogram_label, std::string group_label,
              ThreadType hint, CountedBackRef<TaskTracker> tracker,
              ThreadGroupChooser* chooser);
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Waits until every worker and delegate has let go of the group; join the
  // group first.
  virtual ~ThreadGroup();

  // Queues an admitted source (its transaction held) and wakes workers.
  virtual void PushSourceAndWakeUpWorkers(TransactionWithAdmittedSource source);

  // The thread group that the current thread works for, or null.
  static ThreadGroup* CurrentThreadGroup();

  const std::string& label() const { return group_label_; }

  // Workers report their start, activity, idleness and exit to |profiler|
  // (not owned), which must outlive them. Set before the group starts.
  void SetProfiler(ThreadGroupProfiler* profiler) { profiler_ = profiler; }

  // Whether a running task of |priority| should give way to queued work.
  bool ShouldYield(int32_t priority, uint8_t worker_count) const;

  size_t MaxTasksForTesting();
  size_t MaxBackgroundTasksForTesting();
  int32_t UnresolvedMayBlockForTesting();
  size_t NumberOfWorkersForTesting();
  size_t NumberOfIdleWorkersForTesting();
  // Waits until at least |count| workers are idle.
  void WaitForIdleWorkersForTesting(size_t count);
  // Waits until |count| workers have exited in total.
  void WaitForExitedWorkersForTesting(int64_t count);

 protected:
  class WorkerDelegate;

  // A list whose first |N| elements need no allocation: the deferred
  // actions of one lock hold rarely hold more, and a post or a task ends
  // with one such hold.
  template <typename T, size_t N>
  class SmallList {
   public:
    SmallList() = default;
    SmallList(const SmallList&) = delete;
    SmallList& operator=(const SmallList&) = delete;
    // The elements go last first.
    ~SmallList() { Clear(); }

    void push_back(T value) {
      if (inline_size_ < N) {
        inline_[inline_size_++] = std::move(value);
      } else {
        overflow_.push_back(std::move(value));
      }
    }
    bool empty() const { return inline_size_ == 0; }
    size_t size() const { return inline_size_ + overflow_.size(); }
    T& operator[](size_t i) { return i < N ? inline_[i] : overflow_[i - N]; }
    void Clear() {
      while (!overflow_.empty()) overflow_.pop_back();
      while (inline_size_ > 0) inline_[--inline_size_] = T();
    }

   private:
    T inline_[N];
    size_t inline_size_ = 0;
    std::vector<T> overflow_;
  };

  // Filled under the group lock, carried out after its release.
  struct DeferredActions {
    DeferredActions() = default;
    DeferredActions(const DeferredActions&) = delete;
    DeferredActions& operator=(const DeferredActions&) = delete;
    ~DeferredActions();

    SmallList<scoped_refptr<WorkerThread>, 2> to_start;
    SmallList<scoped_refptr<WorkerThread>, 4> to_wake;
    SmallList<AdmittedSource, 2> to_release;
    bool must_schedule_adjustment = false;
  };

  // A source a worker hands back, with where it goes, whether it has a task
  // ready and its sort key, all read under its lock (which a sequence that
  // stays in the group no longer holds).
  struct ReturnedSource {
    ReturnedSource(ThreadGroupChooser* chooser, AdmittedSource admitted);

    TransactionWithAdmittedSource source;
    ThreadGroup* destination = nullptr;
    bool requeue = false;
    SourceSortKey key;
  };

  struct ReenqueueAction {
    TransactionWithAdmittedSource source;
    ThreadGroup* destination = nullptr;
  };

  // Sets the limits and lets workers run. Once.
  void StartImpl(const StartParams& params);
  // Stops and joins every worker; no worker starts afterwards.
  void JoinImpl();
  // Called when shutdown starts: a worker running an abandonable task may
  // never finish, so each one raises the task limit for its task's life.
  void OnShutdownStarted();
  // The periodic check: a task blocked in a may-block scope for at least
  // |may_block_threshold| now raises the task limit.
  void AdjustMaxTasks(TimeDelta may_block_threshold);

  // Called when a worker's thread could not be created.
  virtual void OnWorkerStartFailed(WorkerThread* worker);
  // Called (without the lock) when a limit adjustment is due; the concrete
  // group arranges for AdjustMaxTasks to run.
  virtual void ScheduleAdjustMaxTasks() = 0;

  void RunDeferredActions(DeferredActions& actions);
  void RunReenqueueAction(ReenqueueAction& action);

  // Everything below: the group lock held.
  size_t AdditionalWorkersForBackground() const;
  size_t AdditionalWorkersForForeground() const;
  size_t DesiredAwakeWorkers() const;
  bool NeedsLimitAdjustment() const;
  void RequestLimitAdjustment(DeferredActions& actions);
  void RefreshYieldKey();
  void AddRunningTask(int32_t priority);
  void RemoveRunningTask(int32_t priority);
  void RaiseTaskLimit();
  void LowerTaskLimit();
  void RaiseBackgroundLimit();
  void LowerBackgroundLimit();
  AdmittedSource TakeAdmittedSource(DeferredActions& actions);
  void ReEnqueueSource(DeferredActions& actions, ReenqueueAction& reenqueue,
                       ReturnedSource returned);
  void WakeOrCreateWorkers(DeferredActions& actions);
  void KeepOneIdleWorker(DeferredActions& actions);
  WorkerThread* AddWorker(DeferredActions& actions);
  AdmittedSource GetWorkLocked(DeferredActions& actions, WorkerThread* worker);
  void CleanUpWorker(WorkerThread* worker);
  size_t AwakeWorkers() const { return workers_.size() - idle_set_.Size(); }
  // A broadcast costs a system call even when nobody waits; only the
  // waiters counted here can be waiting.
  void NotifyIdleWaiters() {
    if (idle_waiters_ > 0) idle_cv_.Broadcast();
  }

  CountedBackRef<TaskTracker> tracker_;
  ThreadGroupChooser* const chooser_;
  int permanent_workers_ = 1;
  TimeDelta suggested_reclaim_time_;
  WorkerThreadObserver* observer_ = nullptr;
  ThreadGroupProfiler* profiler_ = nullptr;

  Lock lock_;
  ConditionVariable idle_cv_{&lock_};
  int idle_waiters_ = 0;
  SourcePriorityQueue queue_;
  std::atomic<uint64_t> max_allowed_sort_key_{0};
  const std::string histogram_label_;
  const std::string group_label_;
  const ThreadType hint_;
  size_t max_tasks_ = 0;
  size_t max_background_tasks_ = 0;
  size_t running_tasks_ = 0;
  size_t running_background_tasks_ = 0;
  int32_t unresolved_may_block_ = 0;
  int32_t unresolved_background_may_block_ = 0;
  bool adjust_max_tasks_posted_ = false;
  bool worker_cleanup_disallowed_ = false;
  int64_t next_creation_number_ = 0;
  int64_t exited_workers_ = 0;
  ConditionVariable exit_cv_{&lock_};
  std::vector<scoped_refptr<WorkerThread>> workers_;
  bool join_called_ = false;
  IdleWorkerSet idle_set_;
  CountedBackRefCounter back_refs_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_THREAD_GROUP_H_
