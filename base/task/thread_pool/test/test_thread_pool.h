// A small, complete thread pool for tests and benchmarks: a task tracker, a
// delayed task manager with its service thread, a foreground thread group
// (and optionally a background one), a single-thread runner manager, and
// the routing of posted tasks between them.
#ifndef BASE_TASK_THREAD_POOL_TEST_TEST_THREAD_POOL_H_
#define BASE_TASK_THREAD_POOL_TEST_TEST_THREAD_POOL_H_

#include <memory>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/delayed_task_manager.h"
#include "base/task/thread_pool/job_task_source.h"
#include "base/task/thread_pool/pooled_single_thread_task_runner_manager.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/time/time.h"

namespace base {

class Thread;

// A thread group whose limit adjustments run on the pool's service thread.
class TestThreadGroup : public ThreadGroup {
 public:
  TestThreadGroup(std::string label, ThreadType hint,
                  CountedBackRef<TaskTracker> tracker,
                  ThreadGroupChooser* chooser, TimeDelta may_block_threshold);
  ~TestThreadGroup() override;

  void Start(const StartParams& params,
             scoped_refptr<SequencedTaskRunner> service_runner);
  void Join() { JoinImpl(); }
  void ShutdownStarted() { OnShutdownStarted(); }
  void RunAdjustMaxTasks() { AdjustMaxTasks(may_block_threshold_); }

 private:
  void ScheduleAdjustMaxTasks() override;

  const TimeDelta may_block_threshold_;
  scoped_refptr<SequencedTaskRunner> service_runner_;
};

class TestThreadPool : public ThreadPoolInstance {
 public:
  struct Options {
    size_t max_tasks = 4;
    size_t max_background_tasks = 2;
    TimeDelta reclaim_time = Seconds(30);
    int permanent_workers = 4;
    // A second group (2) for background work.
    bool background_group = false;
    TimeDelta may_block_threshold = Milliseconds(10);
    bool inherit_priority = false;
  };

  TestThreadPool();
  explicit TestThreadPool(const Options& options);
  TestThreadPool(const TestThreadPool&) = delete;
  TestThreadPool& operator=(const TestThreadPool&) = delete;
  // Joins the workers when the test did not.
  ~TestThreadPool() override;

  // Starts the workers and makes this the current runner delegate; with
  // |install|, also the process-wide instance.
  void Start(bool install = true);
  // Starts shutdown, lets every group know, and waits for blocking work.
  void Shutdown();
  void FlushForTesting() { tracker_->FlushForTesting(); }
  void JoinForTesting();

  scoped_refptr<TaskRunner> CreateTaskRunner(const PoolTaskTraits& traits);
  scoped_refptr<SequencedTaskRunner>
  CreateSequencedTaskRunner(const PoolTaskTraits& traits);
  scoped_refptr<SingleThreadTaskRunner> CreateSingleThreadTaskRunner(
      const PoolTaskTraits& traits,
      SingleThreadMode mode = SingleThreadMode::kDedicated);

  // Queues a parallel job; its owner waits with WaitForNoWorkers.
  scoped_refptr<ParallelJobSource>
  PostJob(const PoolTaskTraits& traits, RepeatingClosure primary,
          RepeatingCallback<size_t(size_t)> max_concurrency);

  bool PostTaskInSequence(ThreadPoolTask task,
                          scoped_refptr<Sequence> sequence) override;

  TaskTracker& tracker() { return *tracker_; }
  TestThreadGroup& foreground_group() { return *foreground_; }
  TestThreadGroup* background_group() { return background_.get(); }
  DelayedTaskManager& delayed_manager() { return *delayed_; }
  PooledSingleThreadTaskRunnerManager& single_thread_manager() {
    return *single_thread_;
  }

 private:
  static void PostRipeTask(TestThreadPool* pool,
                           scoped_refptr<Sequence> sequence,
                           ThreadPoolTask task);
  bool PostTaskNow(scoped_refptr<Sequence> sequence, ThreadPoolTask task);

  const Options options_;
  std::unique_ptr<TaskTracker> tracker_;
  std::unique_ptr<DelayedTaskManager> delayed_;
  std::unique_ptr<Thread> service_thread_;
  std::unique_ptr<TestThreadGroup> foreground_;
  std::unique_ptr<TestThreadGroup> background_;
  std::unique_ptr<PooledSingleThreadTaskRunnerManager> single_thread_;
  bool installed_ = false;
  bool joined_ = false;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_TEST_TEST_THREAD_POOL_H_
