/*
 * A complete, small thread pool for tests, built from a task tracker, a delayed task manager, a
 * service thread, a foreground thread group, an optional background group and a single-thread
 * runner manager. Start() must run before tasks can run. It starts the service thread first,
 * because both groups and the delayed manager are handed its task runner. Posted tasks go through
 * the tracker, wait in the delayed manager if they are delayed, and are then pushed into their
 * sequence. A sequence that was not yet queued is admitted and handed to the group chosen for its
 * priority and thread policy.
 */
#include "base/task/thread_pool/test/test_thread_pool.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/thread_pool/pooled_task_runners.h"
#include "base/task/thread_pool/sequence.h"
#include "base/threading/thread.h"

namespace base {

// Each group's unnecessary-wakeup histogram name is the fixed prefix plus its label, so it is
// never empty.
TestThreadGroup::TestThreadGroup(std::string label, ThreadType hint,
                                 CountedBackRef<TaskTracker> tracker,
                                 ThreadGroupChooser* chooser,
                                 TimeDelta may_block_threshold)
    : ThreadGroup("ThreadPool.UnnecessaryWakeup." + label, label, hint,
                  std::move(tracker), chooser),
      may_block_threshold_(may_block_threshold) {}

TestThreadGroup::~TestThreadGroup() = default;

void TestThreadGroup::Start(const StartParams& params,
                            scoped_refptr<SequencedTaskRunner> service_runner) {
  // Set before StartImpl, which can already ask for a limit adjustment through
  // ScheduleAdjustMaxTasks, and that reads this runner.
  service_runner_ = std::move(service_runner);
  StartImpl(params);
}

void TestThreadGroup::ScheduleAdjustMaxTasks() {
  // Unretained is enough here: the pool's destructor stops the service thread before it destroys
  // the groups, so no adjustment runs on a freed group.
  service_runner_->PostDelayedTask(
      FROM_HERE,
      BindOnce(&TestThreadGroup::RunAdjustMaxTasks, Unretained(this)),
      may_block_threshold_.InMicroseconds());
}

TestThreadPool::TestThreadPool() : TestThreadPool(Options()) {}

// Builds every part but starts no thread. The tracker is created before the groups and the
// single-thread manager, which each take a back reference to it.
TestThreadPool::TestThreadPool(const Options& options)
    : options_(options), tracker_(std::make_unique<TaskTracker>()),
      delayed_(std::make_unique<DelayedTaskManager>()),
      service_thread_(std::make_unique<Thread>("ThreadPoolServiceThread")) {
  task_tracker_ = tracker_.get();
  inherit_priority_ = options.inherit_priority;
  foreground_ = std::make_unique<TestThreadGroup>(
      "Foreground", ThreadType::kDefault, tracker_->MakeBackRef(), this,
      options.may_block_threshold);
  // The foreground group fills slot 0 of groups_. Slot 2 is filled only when background_group is
  // set.
  groups_[0] = foreground_.get();
  if (options.background_group) {
    background_ = std::make_unique<TestThreadGroup>(
        "Background", ThreadType::kBackground, tracker_->MakeBackRef(), this,
        options.may_block_threshold);
    groups_[2] = background_.get();
  }
  single_thread_ = std::make_unique<PooledSingleThreadTaskRunnerManager>(
      tracker_->MakeBackRef(), delayed_.get());
}

// Workers are joined and the service thread stopped before any part is destroyed. Parts are reset
// in the reverse order of their creation, so the tracker, which the others reference, goes last.
TestThreadPool::~TestThreadPool() {
  JoinForTesting();
  service_thread_->Stop();
  // The process-wide instance is cleared only if this pool installed it and it is still current.
  if (installed_ && ThreadPool::GetInstance() == this)
    ThreadPool::SetInstance(nullptr);
  if (PooledTaskRunnerDelegate::GetCurrent() == this)
    PooledTaskRunnerDelegate::SetCurrent(nullptr);
  single_thread_.reset();
  background_.reset();
  foreground_.reset();
  delayed_.reset();
  tracker_.reset();
}

// A failed service-thread start is fatal.
void TestThreadPool::Start(bool install) {
  CHECK(service_thread_->Start());
  PooledTaskRunnerDelegate::SetCurrent(this);
  if (install) {
    ThreadPool::SetInstance(this);
    installed_ = true;
  }
  // All groups share the same limits. A requested max_tasks of 0 becomes 1 inside StartImpl.
  ThreadGroup::StartParams params;
  params.max_tasks = options_.max_tasks;
  params.max_background_tasks = options_.max_background_tasks;
  params.suggested_reclaim_time = options_.reclaim_time;
  params.permanent_workers = options_.permanent_workers;
  foreground_->Start(params, service_thread_->task_runner());
  if (background_) background_->Start(params, service_thread_->task_runner());
  single_thread_->Start();
  delayed_->Start(service_thread_->task_runner());
}

// Groups learn of shutdown between its start and completion, so abandonable tasks that are still
// running get their own raised limit before the tracker waits.
void TestThreadPool::Shutdown() {
  tracker_->StartShutdown();
  foreground_->ShutdownStarted();
  if (background_) background_->ShutdownStarted();
  tracker_->CompleteShutdown();
}

// Safe to call twice: the destructor calls it again after a test has joined.
void TestThreadPool::JoinForTesting() {
  if (joined_) return;
  joined_ = true;
  foreground_->Join();
  if (background_) background_->Join();
  single_thread_->JoinForTesting();
}

scoped_refptr<TaskRunner>
TestThreadPool::CreateTaskRunner(const PoolTaskTraits& traits) {
  return MakeRefCounted<PooledParallelRunner>(traits, this,
                                              options_.inherit_priority);
}

scoped_refptr<SequencedTaskRunner>
TestThreadPool::CreateSequencedTaskRunner(const PoolTaskTraits& traits) {
  return CreateSequencedTaskRunnerWithTraits(traits);
}

scoped_refptr<SingleThreadTaskRunner>
TestThreadPool::CreateSingleThreadTaskRunner(const PoolTaskTraits& traits,
                                             SingleThreadMode mode) {
  return single_thread_->CreateSingleThreadTaskRunner(traits, mode,
                                                      "ThreadPoolSingleThread");
}

scoped_refptr<ParallelJobSource>
TestThreadPool::PostJob(const PoolTaskTraits& traits, RepeatingClosure primary,
                        RepeatingCallback<size_t(size_t)> max_concurrency) {
  // If the tracker refuses admission, the job is still returned, but it is never queued and none
  // of its work runs.
  auto job = MakeRefCounted<ParallelJobSource>(
      FROM_HERE, traits, std::move(primary), std::move(max_concurrency),
      CurrentPostingPriority(), options_.inherit_priority);
  AdmittedSource admitted = tracker_->AdmitSequence(job);
  if (!admitted) return job;
  ThreadGroup* group =
      GetThreadGroupForType(job->effective_priority(), traits.thread_policy);
  PoolTaskSource::Transaction transaction = job->BeginTransaction();
  group->PushSourceAndWakeUpWorkers(TransactionWithAdmittedSource(
      std::move(admitted), std::move(transaction)));
  return job;
}

// A delayed task is accepted now, and PostRipeTask queues it once the delayed manager finds it
// ripe. The return value only reports acceptance.
bool TestThreadPool::PostTaskInSequence(ThreadPoolTask task,
                                        scoped_refptr<Sequence> sequence) {
  if (!tracker_->AcceptPostedTask(task, sequence->shutdown_mode()))
    return false;
  // The sequence is bound into the callback, which keeps it alive until the task is ripe.
  if (task.is_delayed()) {
    delayed_->AddDelayedTask(std::move(task),
                             BindOnce(&TestThreadPool::PostRipeTask,
                                      Unretained(this), std::move(sequence)));
    return true;
  }
  return PostTaskNow(std::move(sequence), std::move(task));
}

// static
void TestThreadPool::PostRipeTask(TestThreadPool* pool,
                                  scoped_refptr<Sequence> sequence,
                                  ThreadPoolTask task) {
  pool->PostTaskNow(std::move(sequence), std::move(task));
}

// Runs for immediate posts and for ripe delayed tasks. It returns false if shutdown forbids
// queuing or if a newly queued sequence is not admitted; in both cases the task is dropped.
bool TestThreadPool::PostTaskNow(scoped_refptr<Sequence> sequence,
                                 ThreadPoolTask task) {
  if (!tracker_->CheckShutdownBeforeQueue(task,
                                          sequence->effective_priority())) {
    return false;
  }
  PoolTaskSource::Transaction transaction = sequence->BeginTransaction();
  AdmittedSource admitted;
  // Only the post that marks an idle sequence as queued admits it and hands it to a group. Later
  // posts only add tasks behind it while it waits or runs.
  if (sequence->MarkQueuedImmediate()) {
    admitted = tracker_->AdmitSequence(sequence);
    if (!admitted) return false;
  }
  sequence->PushTask(std::move(task));
  if (admitted) {
    ThreadGroup* group = GetThreadGroupForType(
        sequence->effective_priority(), sequence->traits().thread_policy);
    group->PushSourceAndWakeUpWorkers(TransactionWithAdmittedSource(
        std::move(admitted), std::move(transaction)));
  }
  return true;
}

}  // namespace base
