/*
 * Runs tasks on worker threads that serve only their own runners: one shared worker made on the
 * first request, or a dedicated worker per runner that is told to exit when that runner goes away.
 * A runner feeds its own Sequence, and its posts must pass the tracker. Delayed posts go through
 * the delayed task manager first, and QueueNow admits the sequence into the worker delegate's
 * priority queue, waking the worker only when it is marked asleep. The manager owns and starts the
 * workers, and a process-wide flag makes runners that outlive it refuse posts without touching it.
 */
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/message_loop/message_pump.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/priority_queue.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace {

// Set while a manager exists; every runner operation checks it.
std::atomic<bool> g_manager_alive{false};

// A task refused at posting is never destroyed: its bound arguments may
// belong to the runner's thread. It stays reachable here so that leak
// checkers do not report it.
void KeepRefusedTask(ThreadPoolTask task) {
  // Allocated on first call and never freed, so no destructor runs for them at process exit.
  static Lock* lock = new Lock;
  static auto* kept = new std::vector<std::unique_ptr<ThreadPoolTask>>;
  AutoLock hold(*lock);
  kept->push_back(std::make_unique<ThreadPoolTask>(std::move(task)));
}

}  // namespace

// The delegate of a single-thread worker: a small queue of the sequences
// bound to the worker, under the delegate's own lock.
class SingleThreadWorkerDelegate : public WorkerThreadDelegate {
 public:
  SingleThreadWorkerDelegate(CountedBackRef<TaskTracker> tracker,
                             std::string name, int label)
      : tracker_(std::move(tracker)), name_(std::move(name)), label_(label) {}

  int ThreadLabel() const override { return label_; }

  void OnThreadStart(WorkerThread* worker) override {
    // The id is stored before thread_bound_ is set, and RunsTasksInCurrentSequence reads the flag
    // before the id.
    bound_thread_id_.store(PlatformThread::CurrentId());
    worker_ = worker;
    thread_bound_.Set();
    PlatformThread::SetName(name_);
  }

  AdmittedSource FetchWork(WorkerThread*) override {
    AutoLock lock(lock_);
    return FetchLocked();
  }

  AdmittedSource ReturnAndFetchWork(AdmittedSource source,
                                    WorkerThread*) override {
    // The source's transaction is begun before lock_ is taken and stays held until EnqueueLocked
    // has read the sort key.
    PoolTaskSource::Transaction transaction;
    if (source) {
      transaction = source->BeginTransaction();
      // The tracker returned it: it goes back whatever this says.
      source.ShouldRequeue(TimeTicks::Now(), &transaction);
    }
    ResetWakeUp();
    AutoLock lock(lock_);
    // The returned source is queued before the fetch, so it competes by priority with the other
    // queued sources.
    if (source) EnqueueLocked(std::move(source), std::move(transaction));
    return FetchLocked();
  }

  // The worker sleeps until WakeUp, which QueueNow calls when Enqueue returns true.
  TimeDelta SleepTimeout() override { return TimeDelta::Max(); }

  // Queues a newly admitted source; true when the worker must be woken.
  bool Enqueue(AdmittedSource source, PoolTaskSource::Transaction transaction) {
    AutoLock lock(lock_);
    return EnqueueLocked(std::move(source), std::move(transaction));
  }

  bool RunsTasksInCurrentSequence() const {
    return thread_bound_.IsSet() &&
           bound_thread_id_.load() == PlatformThread::CurrentId();
  }

 private:
  bool EnqueueLocked(AdmittedSource source,
                     PoolTaskSource::Transaction transaction) {
    // The key is read while the transaction still holds the source, and the transaction is
    // released before the push.
    const SourceSortKey key = source->SortKeyForQueue();
    transaction.Release();
    queue_.Push(std::move(source), key);
    // worker_awake_ stops a second wake-up while the worker is already due to fetch, and
    // FetchLocked clears it when it finds nothing it may run. A top priority that the tracker does
    // not allow leaves the worker asleep.
    if (!worker_awake_ && !queue_.IsEmpty() &&
        tracker_->PriorityAllowed(queue_.TopKey().priority)) {
      worker_awake_ = true;
      return true;
    }
    return false;
  }

  AdmittedSource FetchLocked() {
    if (!queue_.IsEmpty() &&
        tracker_->PriorityAllowed(queue_.TopKey().priority)) {
      AdmittedSource source = queue_.PopTop();
      source.BeginRun();
      return source;
    }
    worker_awake_ = false;
    return AdmittedSource();
  }

  Lock lock_;
  bool worker_awake_ = false;
  CountedBackRef<TaskTracker> tracker_;
  const std::string name_;
  const int label_;
  WorkerThread* worker_ = nullptr;
  SourcePriorityQueue queue_;
  AtomicFlag thread_bound_;
  // Stays 0 until OnThreadStart stores the worker thread's id.
  std::atomic<PlatformThreadId> bound_thread_id_{0};
};

class PooledSingleThreadRunner : public SingleThreadTaskRunner {
 public:
  PooledSingleThreadRunner(PooledSingleThreadTaskRunnerManager* manager,
                           WorkerThread* worker, SingleThreadMode mode,
                           const PoolTaskTraits& traits)
      : manager_(manager), worker_(worker), mode_(mode),
        sequence_(MakeRefCounted<Sequence>(traits, this, SourceMode::kOneThread,
                                           CurrentPostingPriority(), false)) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       int64_t delay_microseconds) override {
    if (!g_manager_alive.load()) return false;
    // The delay is relative and in microseconds; the queue time is now and the leeway comes from
    // the message pump.
    return PostTask(ThreadPoolTask(from_here, std::move(task), TimeTicks::Now(),
                                   Microseconds(delay_microseconds),
                                   MessagePump::GetLeeway()));
  }

  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay_microseconds) override {
    return PostDelayedTask(from_here, std::move(task), delay_microseconds);
  }

  bool PostDelayedTaskAt(TaskRunnerRestrictionTag, const Location& from_here,
                         OnceClosure task, TimeTicks run_time,
                         DelayPolicy policy) override {
    if (!g_manager_alive.load()) return false;
    return PostTask(ThreadPoolTask(from_here, std::move(task), TimeTicks::Now(),
                                   run_time, MessagePump::GetLeeway(), policy));
  }

  bool RunsTasksInCurrentSequence() const override {
    // manager_ and worker_ are dereferenced only while a manager exists.
    if (!g_manager_alive.load()) return false;
    return static_cast<SingleThreadWorkerDelegate*>(worker_->delegate())
        ->RunsTasksInCurrentSequence();
  }

 private:
  ~PooledSingleThreadRunner() override {
    // A dedicated worker serves only this runner, so it is removed and told to exit. A shared
    // worker stays with the manager.
    if (g_manager_alive.load() && mode_ == SingleThreadMode::kDedicated)
      manager_->UnregisterWorker(worker_);
  }

  bool PostTask(ThreadPoolTask task) {
    TaskTracker* tracker = manager_->tracker_.get();
    if (!tracker->AcceptPostedTask(task, sequence_->shutdown_mode())) {
      KeepRefusedTask(std::move(task));
      return false;
    }
    // Once a delayed task has passed the tracker it is accepted; the checks in QueueNow happen
    // only when the task is due.
    if (task.is_delayed()) {
      manager_->delayed_manager_->AddDelayedTask(
          std::move(task),
          BindOnce(
              [](scoped_refptr<WorkerThread> worker,
                 scoped_refptr<Sequence> sequence,
                 scoped_refptr<PooledSingleThreadRunner>, TaskTracker* tracker,
                 ThreadPoolTask ripe) {
                QueueNow(worker.get(), sequence.get(), tracker,
                         std::move(ripe));
              },
              scoped_refptr<WorkerThread>(worker_), sequence_,
              scoped_refptr<PooledSingleThreadRunner>(this), tracker));
      return true;
    }
    return QueueNow(worker_, sequence_.get(), tracker, std::move(task));
  }

  static bool QueueNow(WorkerThread* worker, Sequence* sequence,
                       TaskTracker* tracker, ThreadPoolTask task) {
    // Asked before the sequence is marked queued, so that a refusal leaves
    // no mark behind that would keep later tasks from being queued.
    if (!tracker->CheckShutdownBeforeQueue(task,
                                           sequence->effective_priority()))
      return false;
    // The transaction spans marking, admission and PushTask, and it is handed to Enqueue, which
    // releases it after reading the sort key.
    PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
    AdmittedSource admitted;
    // When the sequence is not newly marked as queued, the task is only appended; no enqueue or
    // wake-up follows.
    if (sequence->MarkQueuedImmediate()) {
      admitted =
          tracker->AdmitSequence(scoped_refptr<PoolTaskSource>(sequence));
      if (!admitted) return false;
    }
    sequence->PushTask(std::move(task));
    if (admitted) {
      auto* delegate =
          static_cast<SingleThreadWorkerDelegate*>(worker->delegate());
      if (delegate->Enqueue(std::move(admitted), std::move(transaction)))
        worker->WakeUp();
    }
    return true;
  }

  // Both live while the manager does; every use checks that first.
  PooledSingleThreadTaskRunnerManager* const manager_;
  WorkerThread* const worker_;
  const SingleThreadMode mode_;
  scoped_refptr<Sequence> sequence_;
};

PooledSingleThreadTaskRunnerManager::PooledSingleThreadTaskRunnerManager(
    CountedBackRef<TaskTracker> tracker, DelayedTaskManager* delayed_manager)
    : tracker_(std::move(tracker)), delayed_manager_(delayed_manager) {
  // Only one manager may exist at a time, and runners check this flag before touching it.
  CHECK(!g_manager_alive.exchange(true));
}

PooledSingleThreadTaskRunnerManager::~PooledSingleThreadTaskRunnerManager() {
  // Cleared first, so runners that outlive the manager stop posting, and a runner destroyed from
  // now on skips UnregisterWorker.
  g_manager_alive.store(false);
  std::vector<scoped_refptr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // The workers are taken out under the lock, and their references are dropped after the lock is
    // released, when |workers| goes out of scope.
    workers.swap(workers_);
    shared_worker_ = nullptr;
  }
}

void PooledSingleThreadTaskRunnerManager::Start(
    WorkerThreadObserver* observer) {
  std::vector<scoped_refptr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    // Workers made after this point are started as they are created, with the same observer.
    started_ = true;
    observer_ = observer;
    workers = workers_;
  }
  for (const scoped_refptr<WorkerThread>& worker : workers)
    CHECK(worker->Start(observer));
}

scoped_refptr<WorkerThread>
PooledSingleThreadTaskRunnerManager::CreateWorkerLocked(const std::string& name,
                                                        int label) {
  // The delegate and the worker each take their own copy of the tracker back-reference, so the
  // tracker waits for both. Each worker gets the next creation number.
  auto worker = MakeRefCounted<WorkerThread>(
      ThreadType::kDefault,
      std::make_unique<SingleThreadWorkerDelegate>(tracker_, name, label),
      tracker_, next_creation_number_++);
  workers_.push_back(worker);
  return worker;
}

scoped_refptr<SingleThreadTaskRunner>
PooledSingleThreadTaskRunnerManager::CreateSingleThreadTaskRunner(
    const PoolTaskTraits& traits, SingleThreadMode mode,
    const std::string& thread_name) {
  scoped_refptr<WorkerThread> worker;
  bool start = false;
  WorkerThreadObserver* observer = nullptr;
  {
    AutoLock lock(lock_);
    if (mode == SingleThreadMode::kShared) {
      if (!shared_worker_) {
        // A thread_name of "Foo" gives a shared thread named "FooShared". Later shared requests
        // reuse it, and it is started here only when Start has already run.
        shared_worker_ = CreateWorkerLocked(thread_name + "Shared", 1);
        start = started_;
      }
      worker = shared_worker_;
    } else {
      worker = CreateWorkerLocked(thread_name, 2);
      start = started_;
    }
    observer = observer_;
  }
  if (start) CHECK(worker->Start(observer));
  // The runner keeps only a raw pointer to the worker; workers_ holds the reference until
  // UnregisterWorker or the manager's destructor drops it.
  return MakeRefCounted<PooledSingleThreadRunner>(this, worker.get(), mode,
                                                  traits);
}

void PooledSingleThreadTaskRunnerManager::JoinForTesting() {
  std::vector<scoped_refptr<WorkerThread>> workers;
  {
    AutoLock lock(lock_);
    workers = workers_;
  }
  for (const scoped_refptr<WorkerThread>& worker : workers)
    worker->JoinForTesting();
}

void PooledSingleThreadTaskRunnerManager::UnregisterWorker(
    WorkerThread* worker) {
  scoped_refptr<WorkerThread> removed;
  {
    AutoLock lock(lock_);
    auto it = std::find(workers_.begin(), workers_.end(), worker);
    // A worker that is unregistered twice, or that was never made here, stops the process.
    CHECK(it != workers_.end());
    removed = std::move(*it);
    workers_.erase(it);
  }
  // Called outside lock_, while |removed| still holds the worker.
  removed->RequestExit();
}

size_t PooledSingleThreadTaskRunnerManager::NumberOfWorkersForTesting() {
  AutoLock lock(lock_);
  return workers_.size();
}

}  // namespace base
