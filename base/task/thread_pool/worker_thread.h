// One operating-system thread of the thread pool. Its delegate decides where
// work comes from (a thread group or a single-thread runner manager); the
// worker runs one task at a time through the task tracker and sleeps on the
// delegate's event when there is nothing to do.
#ifndef BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
#define BASE_TASK_THREAD_POOL_WORKER_THREAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"
#include "base/synchronization/atomic_flag.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/counted_back_ref.h"
#include "base/task/thread_pool/task_source.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_thread_type_boost.h"
#include "base/threading/thread_type.h"
#include "base/time/time.h"

namespace base {

class TaskTracker;
class WorkerThread;

// Told when pool workers start and exit (for instance to set up COM).
class WorkerThreadObserver {
 public:
  virtual ~WorkerThreadObserver() = default;
  virtual void OnWorkerThreadMainEntry() = 0;
  virtual void OnWorkerThreadMainExit() = 0;
};

class WorkerThreadDelegate {
 public:
  WorkerThreadDelegate();
  WorkerThreadDelegate(const WorkerThreadDelegate&) = delete;
  WorkerThreadDelegate& operator=(const WorkerThreadDelegate&) = delete;
  virtual ~WorkerThreadDelegate();

  // 0 for thread-group workers; 1 to 4 for single-thread runner workers.
  virtual int ThreadLabel() const;
  virtual void OnThreadStart(WorkerThread* worker) = 0;
  virtual AdmittedSource FetchWork(WorkerThread* worker) = 0;
  virtual AdmittedSource ReturnAndFetchWork(AdmittedSource source,
                                            WorkerThread* worker) = 0;
  virtual TimeDelta SleepTimeout() = 0;
  // Waits for a wake-up or the sleep timeout, purging the thread's
  // allocator cache on the way when the purge time comes first.
  virtual void SleepUntilWoken();
  virtual void OnThreadExit(WorkerThread* worker);
  virtual void RecordUnnecessaryWakeup();
  // True when woken.
  virtual bool TimedWait(TimeDelta timeout);
  // How long until the next purge of the thread's allocator cache: up to 60 s
  // early in the process, then up to 1 s, ending on a whole second.
  virtual TimeDelta PurgeDelay(TimeTicks now);

  WaitableEvent& wake_up_event() { return wake_up_event_; }
  // Signals the wake-up event.
  void SignalWakeUp();
  // Clears a wake-up that is still pending. The event call is skipped when
  // no signal came since the last reset: most returns from a task find
  // nothing to clear, and each event call goes through process-wide locks.
  void ResetWakeUp();
  void set_first_sleep_time_for_testing(TimeTicks time) {
    first_sleep_override_ = time;
  }

 private:
  TimeTicks first_sleep_override_;
  WaitableEvent wake_up_event_;
  // Set after each signal and cleared by ResetWakeUp. Set after the signal,
  // so a signaled event always has it set once the signal returns; a reset
  // that finds it clear overlaps any signal it misses, which may as well
  // come after the reset.
  std::atomic<bool> maybe_signaled_{false};
};

class WorkerThread : public RefCountedThreadSafe<WorkerThread>,
                     public PlatformThread::Delegate {
 public:
  WorkerThread(ThreadType hint, std::unique_ptr<WorkerThreadDelegate> delegate,
               CountedBackRef<TaskTracker> tracker, int64_t creation_number,
               const void* flow_terminator = nullptr);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Creates the thread unless the worker was told to exit already (true
  // then too); false when no thread could be created.
  bool Start(WorkerThreadObserver* observer = nullptr);
  void WakeUp();
  // The worker leaves its loop at its next check.
  void RequestExit();
  bool ShouldExit() const;
  // Joins the thread (when started). Only for owners that stop the pool.
  void JoinForTesting();

  // The start of the worker's current idle period; null when not idle.
  void MarkIdleSince();
  void ClearIdleSince();
  TimeTicks IdleSince();

  // Called on the worker's thread from its blocking observer: a background
  // or utility worker runs at the default type once shutdown started.
  void RaiseTypeIfShuttingDown();

  WorkerThreadDelegate* delegate() const { return delegate_.get(); }
  int64_t creation_number() const { return creation_number_; }
  ThreadType hint() const { return hint_; }

 private:
  friend class RefCountedThreadSafe<WorkerThread>;
  friend struct DefaultRefCountedThreadSafeTraits<WorkerThread>;
  ~WorkerThread() override;

  void ThreadMain() override;
  void RunWorker();
  void UpdateThreadType();
  [[gnu::noinline]] void RunPooledWorker();
  [[gnu::noinline]] void RunBackgroundPooledWorker();
  [[gnu::noinline]] void RunSharedWorker();
  [[gnu::noinline]] void RunBackgroundSharedWorker();
  [[gnu::noinline]] void RunDedicatedWorker();
  [[gnu::noinline]] void RunBackgroundDedicatedWorker();
  [[gnu::noinline]] void RunSharedCOMWorker();
  [[gnu::noinline]] void RunBackgroundSharedCOMWorker();
  [[gnu::noinline]] void RunDedicatedCOMWorker();
  [[gnu::noinline]] void RunBackgroundDedicatedCOMWorker();

  scoped_refptr<WorkerThread> self_;
  Lock thread_lock_;
  PlatformThreadHandle thread_handle_;
  TimeTicks last_used_time_;
  AtomicFlag should_exit_;
  CountedBackRef<TaskTracker> tracker_;
  WorkerThreadObserver* observer_ = nullptr;
  const ThreadType hint_;
  std::optional<ThreadTypeVote> shutdown_vote_;
  std::unique_ptr<ScopedBoostableThreadType> boostable_;
  const int64_t creation_number_;
  const void* const flow_terminator_;
  const std::unique_ptr<WorkerThreadDelegate> delegate_;
  AtomicFlag join_called_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_WORKER_THREAD_H_
