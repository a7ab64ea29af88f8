// The task controller that a Thread runs on: one queue of posted tasks
// (immediate and delayed) behind a single-thread task runner, driven by the
// thread's message pump and its RunLoops. It is the thread's sequence
// manager until the full one, with its task queues, takes its place.
#ifndef BASE_TASK_THREAD_TASK_CONTROLLER_H_
#define BASE_TASK_THREAD_TASK_CONTROLLER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/run_loop.h"
#include "base/task/current_sequence_manager.h"
#include "base/task/intrusive_heap.h"
#include "base/task/pending_task.h"
#include "base/task/task_annotator.h"

namespace base {

class SingleThreadTaskRunner;
class ScopedDefaultSingleThreadRunner;

namespace internal {

class ThreadTaskController : public MessagePump::Delegate,
                             public RunLoopDriver,
                             public CurrentSequenceManager::Manager {
 public:
  explicit ThreadTaskController(MessagePumpType pump_type);
  ThreadTaskController(const ThreadTaskController&) = delete;
  ThreadTaskController& operator=(const ThreadTaskController&) = delete;
  // On the bound thread (or any thread when never bound): refuses further
  // posts and destroys the queued tasks.
  ~ThreadTaskController() override;

  // Any thread: posts reach the thread once it is bound.
  scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() const;

  // On the thread that will run the tasks.
  void BindToMessagePump(std::unique_ptr<MessagePump> pump);

  // MessagePump::Delegate:
  MessagePump::NextWorkInfo DoWork() override;
  void DoIdleWork() override;
  int32_t RunDepth() override { return run_depth_; }

  // RunLoopDriver:
  void Run(bool application_tasks_allowed, TimeDelta timeout) override;
  void Quit() override;
  void EnsureWorkScheduled() override;

  // CurrentSequenceManager::Manager:
  MessagePumpType GetPumpType() const override { return pump_type_; }
  MessagePump* GetBoundPump() override { return pump_.get(); }

 private:
  class Runner;
  struct Shared;

  // A delayed task in the heap, ordered by run time, then posting order.
  struct DelayedEntry {
    PendingTask task;
    bool operator>(const DelayedEntry& other) const;
    void SetHeapIndex(size_t) {}
    void ClearHeapIndex() {}
  };

  // Moves what was posted into the controller's own queues.
  void ReloadIncoming();
  // The next task that may run now, when there is one.
  std::optional<PendingTask> TakeRunnableTask(TimeTicks now);

  const MessagePumpType pump_type_;
  scoped_refptr<Shared> shared_;
  scoped_refptr<Runner> runner_;
  std::unique_ptr<MessagePump> pump_;
  std::unique_ptr<ScopedDefaultSingleThreadRunner> default_runner_;
  TaskAnnotator annotator_;

  std::deque<PendingTask> work_queue_;
  // Non-nestable tasks met while a nested run forbade them.
  std::deque<PendingTask> deferred_non_nestable_;
  IntrusiveHeap<DelayedEntry> delayed_;

  int32_t run_depth_ = 0;
  // Per nesting level: whether application tasks may run.
  std::deque<bool> application_tasks_allowed_;
  bool quit_requested_ = false;
};

}  // namespace internal
}  // namespace base

#endif  // BASE_TASK_THREAD_TASK_CONTROLLER_H_
