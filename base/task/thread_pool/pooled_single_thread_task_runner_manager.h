// Single-thread task runners of the thread pool: each runner is bound to one
// worker thread, dedicated to it or shared with other runners. Such a
// worker belongs to no thread group; its delegate keeps its own small
// priority queue of the sequences bound to it.
#ifndef BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
#define BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_

#include <string>
#include <vector>

#include "base/memory/scoped_refptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/task_traits.h"
#include "base/task/thread_pool/counted_back_ref.h"
#include "base/task/thread_pool/worker_thread.h"

namespace base {

class DelayedTaskManager;
class TaskTracker;

enum class SingleThreadMode : int32_t {
  kShared = 0,
  kDedicated = 1,
};

class PooledSingleThreadTaskRunnerManager {
 public:
  PooledSingleThreadTaskRunnerManager(CountedBackRef<TaskTracker> tracker,
                                      DelayedTaskManager* delayed_manager);
  PooledSingleThreadTaskRunnerManager(
      const PooledSingleThreadTaskRunnerManager&) = delete;
  PooledSingleThreadTaskRunnerManager&
  operator=(const PooledSingleThreadTaskRunnerManager&) = delete;
  // Join first.
  ~PooledSingleThreadTaskRunnerManager();

  // Workers created before Start begin with it.
  void Start(WorkerThreadObserver* observer = nullptr);

  // A runner on a worker of its own, or on the shared worker.
  scoped_refptr<SingleThreadTaskRunner>
  CreateSingleThreadTaskRunner(const PoolTaskTraits& traits,
                               SingleThreadMode mode,
                               const std::string& thread_name);

  // Stops and joins every worker; runners refuse posts afterwards.
  void JoinForTesting();

  // Removes a dedicated runner's worker and tells it to exit.
  void UnregisterWorker(WorkerThread* worker);

  size_t NumberOfWorkersForTesting();

 private:
  friend class PooledSingleThreadRunner;

  scoped_refptr<WorkerThread> CreateWorkerLocked(const std::string& name,
                                                 int label);

  CountedBackRef<TaskTracker> tracker_;
  DelayedTaskManager* const delayed_manager_;
  Lock lock_;
  std::vector<scoped_refptr<WorkerThread>> workers_;
  scoped_refptr<WorkerThread> shared_worker_;
  bool started_ = false;
  WorkerThreadObserver* observer_ = nullptr;
  int64_t next_creation_number_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_POOLED_SINGLE_THREAD_TASK_RUNNER_MANAGER_H_
