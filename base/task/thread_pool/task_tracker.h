// The thread pool's authority on shutdown and on running tasks: whether a
// task may be posted, which sources are admitted, running a source's next
// task with the right per-thread environment, and what still blocks
// shutdown. One tracker serves every thread group of a pool.
#ifndef BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
#define BASE_TASK_THREAD_POOL_TASK_TRACKER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_annotator.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/counted_back_ref.h"
#include "base/task/thread_pool/task.h"
#include "base/task/thread_pool/task_source.h"

namespace base {

// The priority the current thread posts at: the innermost scope's, else the
// thread's type.
int32_t CurrentPostingPriority();

// Makes the current thread post at no more than |priority| (and no more
// than its type) for the scope's life.
class [[nodiscard]] PostingPriorityScope {
 public:
  explicit PostingPriorityScope(int32_t priority);
  PostingPriorityScope(const PostingPriorityScope&) = delete;
  PostingPriorityScope& operator=(const PostingPriorityScope&) = delete;
  ~PostingPriorityScope();

 private:
  const int32_t previous_value_;
  const bool previous_present_;
};

class TaskTracker {
 public:
  enum class CanRunPolicy : int32_t {
    kAll = 0,
    kForegroundOnly = 1,
    kNone = 2,
  };

  explicit TaskTracker(bool log_background_postings = false);
  TaskTracker(const TaskTracker&) = delete;
  TaskTracker& operator=(const TaskTracker&) = delete;
  // Waits until no worker or delegate refers to the tracker any more.
  ~TaskTracker();

  // Stamps the posting order; false when the post is refused for shutdown.
  bool AcceptPostedTask(ThreadPoolTask& task, ShutdownMode mode);
  // Asked again when a task is about to be queued, after any delay.
  bool CheckShutdownBeforeQueue(const ThreadPoolTask& task, int32_t priority);
  // Empty when refused; a refused source reference is released.
  AdmittedSource AdmitSequence(scoped_refptr<PoolTaskSource> source);
  // The release half of an admission; called by AdmittedSource.
  void ReleaseAdmission(PoolTaskSource* source);

  // Runs the next task of |admitted| (or clears it when tasks may no longer
  // run); returns the source when it must be queued again.
  AdmittedSource RunNextTaskOfSequence(AdmittedSource admitted);

  bool ShutdownStarted() const;
  bool ShutdownCompleted();
  bool PriorityAllowed(int32_t priority) const;
  void SetCanRunPolicy(CanRunPolicy policy);

  // Starts shutdown; from then on only blocking work is accepted and run.
  void StartShutdown();
  // Waits until every item blocking shutdown is done.
  void CompleteShutdown();
  void Shutdown() {
    StartShutdown();
    CompleteShutdown();
  }

  // Waits until every admitted source was released.
  void FlushForTesting();
  // Runs |callback| once no admitted source is left (at once when none).
  void FlushAsyncForTesting(OnceClosure callback);
  void RunFlushCallbacks();

  int32_t NumIncompleteSourcesForTesting() const {
    return incomplete_sources_.load();
  }
  int32_t ShutdownStateForTesting() const { return state_.load(); }

  CountedBackRef<TaskTracker> MakeBackRef() {
    return CountedBackRef<TaskTracker>(this, &back_refs_);
  }

 private:
  // Adds |delta| to the shutdown state and signals completion when the last
  // blocking item went after shutdown started.
  void AddToState(int32_t delta);
  void SignalShutdownEvent();
  void RunTask(ThreadPoolTask task, PoolTaskSource* source,
               const PoolTaskTraits& traits, int32_t effective_priority);
  // One per shutdown mode, so that a stack trace tells the mode.
  [[gnu::noinline]] void RunTaskBehavior0(ThreadPoolTask& task);
  [[gnu::noinline]] void RunTaskBehavior1(ThreadPoolTask& task);
  [[gnu::noinline]] void RunTaskBehavior2(ThreadPoolTask& task);
  void RunTaskWithAnnotator(ThreadPoolTask& task);

  TaskAnnotator annotator_;
  const bool log_background_postings_;
  // The counters that every post and every task changes sit on cache lines
  // of their own, away from each other and from the policy that the thread
  // groups read under their locks.
  // Bit 0: shutdown started; the rest: twice the items blocking shutdown.
  alignas(64) std::atomic<int32_t> state_{0};
  alignas(64) std::atomic<int32_t> incomplete_sources_{0};
  alignas(64) std::atomic<int32_t> can_run_policy_{0};
  Lock flush_lock_;
  ConditionVariable flush_cv_{&flush_lock_};
  // Threads waiting on |flush_cv_|, under |flush_lock_|.
  int flush_waiters_ = 0;
  CircularDeque<OnceClosure> flush_callbacks_;
  Lock shutdown_lock_;
  std::unique_ptr<WaitableEvent> shutdown_event_;
  alignas(64) std::atomic<int32_t> posting_sequence_{0};
  CountedBackRefCounter back_refs_;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TASK_TRACKER_H_
