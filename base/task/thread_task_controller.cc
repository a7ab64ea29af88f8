/*
 * Posting threads append tasks to a locked incoming deque in the shared state, which the runner
 * holds and which may outlive the controller. On its bound thread the controller swaps that deque
 * out in DoWork, keeps immediate tasks in a FIFO and delayed ones in a heap, and runs up to 64
 * tasks per call. While a nested run is active, non-nestable tasks wait in a deferred queue.
 * BindToMessagePump must come before Run, Quit or EnsureWorkScheduled, since they use the pump.
 * The destructor first refuses new posts and only then destroys the queued tasks.
 */
#include "base/task/thread_task_controller.h"

#include <atomic>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/threading/platform_thread.h"

namespace base::internal {

// The part of the controller that posting threads touch. It outlives the
// controller as long as a runner does, so late posts are refused rather
// than reaching freed memory.
struct ThreadTaskController::Shared
    : public RefCountedThreadSafe<ThreadTaskController::Shared> {
  Lock lock;
  // Guarded by |lock|.
  bool accepting = true;
  std::deque<PendingTask> incoming;
  MessagePump* pump = nullptr;
  // Stamped under the lock, so each number matches the task's place in |incoming|; the delayed
  // heap uses it to order tasks that share a run time.
  int32_t next_sequence_num = 0;

  // A wake-up was asked of the pump since the controller last looked at
  // the queue: later posts need not ask again.
  std::atomic<bool> wake_pending{false};
  // Zero while unbound and again after destruction, so a runner then reports false on every
  // thread.
  std::atomic<PlatformThreadId> thread_id{0};
  TaskAnnotator annotator;
};

class ThreadTaskController::Runner : public SingleThreadTaskRunner {
 public:
  explicit Runner(scoped_refptr<Shared> shared) : shared_(std::move(shared)) {}

  bool PostDelayedTask(const Location& from_here, OnceClosure task,
                       int64_t delay_microseconds) override {
    return Post(from_here, std::move(task), delay_microseconds, true);
  }
  bool PostNonNestableDelayedTask(const Location& from_here, OnceClosure task,
                                  int64_t delay_microseconds) override {
    return Post(from_here, std::move(task), delay_microseconds, false);
  }
  bool RunsTasksInCurrentSequence() const override {
    const PlatformThreadId id =
        shared_->thread_id.load(std::memory_order_acquire);
    return id != 0 && id == PlatformThread::CurrentId();
  }

 private:
  ~Runner() override = default;

  bool Post(const Location& from_here, OnceClosure task,
            int64_t delay_microseconds, bool nestable) {
    CHECK(task) << "A null task was posted";
    PendingTask pending(from_here, std::move(task));
    pending.nestable = nestable;
    // A delay of zero or less leaves delayed_run_time null, and the task joins the plain FIFO. A
    // delay of 1500 gives a run time 1.5 ms after queue_time.
    if (delay_microseconds > 0) {
      pending.queue_time = TimeTicks::Now();
      pending.delayed_run_time =
          pending.queue_time + Microseconds(delay_microseconds);
    }
    shared_->annotator.AnnotatePostedTask("SequenceManager PostTask", pending);
    {
      AutoLock lock(shared_->lock);
      if (shared_->accepting) {
        pending.sequence_num = shared_->next_sequence_num++;
        // Only a post that finds the queue empty may ask for a wake-up, and the exchange lets just
        // one of them do it until DoWork clears the flag. While the pump is null,
        // BindToMessagePump schedules work for the backlog instead.
        const bool was_empty = shared_->incoming.empty();
        shared_->incoming.push_back(std::move(pending));
        // One wake-up per batch: the controller takes the whole queue.
        if (was_empty && shared_->pump != nullptr &&
            !shared_->wake_pending.exchange(true, std::memory_order_acq_rel)) {
          shared_->pump->ScheduleWork();
        }
        return true;
      }
    }
    // Refused: |pending| and its callback die here, outside the lock.
    return false;
  }

  scoped_refptr<Shared> shared_;
};

// Ties in run time fall back to posting order, so tasks due at the same instant keep the order in
// which they were posted.
bool ThreadTaskController::DelayedEntry::operator>(
    const DelayedEntry& other) const {
  if (task.delayed_run_time != other.task.delayed_run_time)
    return task.delayed_run_time > other.task.delayed_run_time;
  return task.sequence_num > other.task.sequence_num;
}

// |shared_| is declared before |runner_|, so it is already set when the runner is built from it.
ThreadTaskController::ThreadTaskController(MessagePumpType pump_type)
    : pump_type_(pump_type), shared_(MakeRefCounted<Shared>()),
      runner_(MakeRefCounted<Runner>(shared_)) {}

ThreadTaskController::~ThreadTaskController() {
  std::deque<PendingTask> incoming;
  {
    AutoLock lock(shared_->lock);
    // Once this is cleared under the lock, every later post is refused and its task is destroyed
    // on the posting thread. Nulling |pump| keeps any post from reaching the pump this object
    // owns.
    shared_->accepting = false;
    shared_->pump = nullptr;
    incoming.swap(shared_->incoming);
  }
  // Detach every task from the controller before any is destroyed: a
  // task's destructor may post (and be refused).
  std::deque<PendingTask> work = std::move(work_queue_);
  std::deque<PendingTask> deferred = std::move(deferred_non_nestable_);
  std::vector<PendingTask> delayed;
  // Top is const, so each entry is moved out through a const_cast before Pop removes its husk.
  while (!delayed_.empty()) {
    delayed.push_back(
        std::move(const_cast<DelayedEntry&>(delayed_.Top()).task));
    delayed_.Pop();
  }
  incoming.clear();
  work.clear();
  deferred.clear();
  delayed.clear();
  default_runner_.reset();
  if (CurrentSequenceManager::Get() == this) {
    CurrentSequenceManager::SetForCurrentThread(nullptr);
  }
  // Cleared last, so runners that outlive the controller stop claiming this thread.
  shared_->thread_id.store(0, std::memory_order_release);
}

scoped_refptr<SingleThreadTaskRunner>
ThreadTaskController::GetDefaultTaskRunner() const {
  return runner_;
}

void ThreadTaskController::BindToMessagePump(
    std::unique_ptr<MessagePump> pump) {
  CHECK(pump != nullptr);
  pump_ = std::move(pump);
  shared_->thread_id.store(PlatformThread::CurrentId(),
                           std::memory_order_release);
  RunLoopDriver::BindToCurrentThread();
  CurrentSequenceManager::SetForCurrentThread(this);
  default_runner_ = std::make_unique<ScopedDefaultSingleThreadRunner>(runner_);
  // Posts made before binding saw a null pump and asked for no wake-up. One wake-up is scheduled
  // here for all of them, and the pending flag spares concurrent posts from asking again.
  AutoLock lock(shared_->lock);
  shared_->pump = pump_.get();
  if (!shared_->incoming.empty()) {
    shared_->wake_pending.store(true, std::memory_order_release);
    pump_->ScheduleWork();
  }
}

void ThreadTaskController::ReloadIncoming() {
  std::deque<PendingTask> incoming;
  {
    AutoLock lock(shared_->lock);
    incoming.swap(shared_->incoming);
  }
  for (PendingTask& task : incoming) {
    // Delayed tasks go through the heap even when already due, so that
    // they run in the order of their times, not of their posting.
    if (!task.delayed_run_time.is_null()) {
      delayed_.Insert(DelayedEntry{std::move(task)});
    } else {
      work_queue_.push_back(std::move(task));
    }
  }
}

std::optional<PendingTask>
ThreadTaskController::TakeRunnableTask(TimeTicks now) {
  // |now| is fixed for the call: a task due 1 ms after it waits for a later call. Due delayed
  // tasks queue behind the immediate ones that are already waiting.
  while (!delayed_.empty() && delayed_.Top().task.delayed_run_time <= now) {
    work_queue_.push_back(
        std::move(const_cast<DelayedEntry&>(delayed_.Top()).task));
    delayed_.Pop();
  }
  // When the innermost level forbids application tasks, nothing runs, not even deferred tasks.
  const bool nested_forbidden =
      !application_tasks_allowed_.empty() && !application_tasks_allowed_.back();
  if (nested_forbidden) return std::nullopt;
  // Deferred tasks run first once back at the outermost level. For example, at depth 2 with the
  // queue [A non-nestable, B], A is deferred and B is returned.
  const bool nested = run_depth_ > 1;
  if (!nested && !deferred_non_nestable_.empty()) {
    PendingTask task = std::move(deferred_non_nestable_.front());
    deferred_non_nestable_.pop_front();
    return task;
  }
  while (!work_queue_.empty()) {
    PendingTask task = std::move(work_queue_.front());
    work_queue_.pop_front();
    if (nested && !task.nestable) {
      deferred_non_nestable_.push_back(std::move(task));
      continue;
    }
    return task;
  }
  return std::nullopt;
}

MessagePump::NextWorkInfo ThreadTaskController::DoWork() {
  // A batch amortises the queue lock and the pump's wake-up; it ends early
  // when a task asks to quit.
  constexpr int kBatch = 64;
  // Posts from here on must wake the pump again.
  shared_->wake_pending.store(false, std::memory_order_release);
  TimeTicks now = TimeTicks::Now();
  ReloadIncoming();
  for (int i = 0; i < kBatch && !quit_requested_; ++i) {
    std::optional<PendingTask> task = TakeRunnableTask(now);
    if (!task) break;
    annotator_.RunTask(*task);
    // Each task and its callback are destroyed before the next task is taken.
    task.reset();
    // Refilled only once the FIFO is drained, which picks up tasks posted by the tasks just run.
    if (work_queue_.empty()) {
      now = TimeTicks::Now();
      ReloadIncoming();
    }
  }
  MessagePump::NextWorkInfo info;
  now = TimeTicks::Now();
  info.recent_now = now;
  const bool nested_forbidden =
      !application_tasks_allowed_.empty() && !application_tasks_allowed_.back();
  // Mirrors the checks in TakeRunnableTask, without taking anything.
  const bool runnable =
      !nested_forbidden &&
      (!work_queue_.empty() ||
       (run_depth_ <= 1 && !deferred_non_nestable_.empty()) ||
       (!delayed_.empty() && delayed_.Top().task.delayed_run_time <= now));
  // A null time asks the pump to call again at once, and Max means there is no timed work. If only
  // a task due in 5 ms remains, its run time is reported.
  if (runnable && !quit_requested_) {
    info.delayed_run_time = TimeTicks();
  } else if (!delayed_.empty() && !nested_forbidden) {
    info.delayed_run_time = delayed_.Top().task.delayed_run_time;
  } else {
    info.delayed_run_time = TimeTicks::Max();
  }
  {
    // Work posted since the last reload already scheduled a wake-up.
    AutoLock lock(shared_->lock);
    if (!shared_->incoming.empty() && !quit_requested_)
      info.delayed_run_time = TimeTicks();
  }
  return info;
}

void ThreadTaskController::DoIdleWork() {
  // Outside Run there is no loop to quit.
  if (run_depth_ > 0 && RunLoop::QuitsWhenIdle()) Quit();
}

void ThreadTaskController::Run(bool application_tasks_allowed, TimeDelta) {
  CHECK(pump_ != nullptr) << "The controller is not bound to a pump";
  ++run_depth_;
  application_tasks_allowed_.push_back(application_tasks_allowed);
  // Each level starts unquit and restores the outer flag afterwards, so quitting a nested loop
  // does not end the outer one.
  const bool previous_quit = std::exchange(quit_requested_, false);
  pump_->Run(this);
  quit_requested_ = previous_quit;
  application_tasks_allowed_.pop_back();
  --run_depth_;
}

void ThreadTaskController::Quit() {
  // Stops DoWork's batch after the current task and keeps DoWork from reporting immediate work.
  quit_requested_ = true;
  pump_->Quit();
}

void ThreadTaskController::EnsureWorkScheduled() { pump_->ScheduleWork(); }

}  // namespace base::internal
