// What the owner of a task queue sees: the queue's creation spec, its name
// numbers, the handle that owns the queue, and the interfaces an embedder
// may implement (task observers, throttler).
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "base/memory/weak_ptr.h"
#include "base/task/pending_task.h"
#include "base/task/sequence_manager/tasks.h"

namespace base {

class LazyNow;

namespace sequence_manager {

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

// The queue names; the numbers are what traces carry.
enum TaskQueueName : int32_t {
  kUnknownTq = 0,
  kDefaultTq = 1,
  kTaskEnvironmentDefaultTq = 2,
  kTest2Tq = 3,
  kTestTq = 4,
  kControlTq = 5,
  kNonWakingTq = 42,
  kNetworkServiceThreadHighestTq = 67,
};
inline constexpr int32_t kTaskQueueNameCount = 68;
// The name's text; "PBZERO_UNKNOWN_ENUM_VALUE" outside the known numbers.
const char* TaskQueueNameToString(int32_t name);

struct TaskQueueSpec {
  explicit TaskQueueSpec(int32_t name = kUnknownTq) : name(name) {}
  TaskQueueSpec SetShouldMonitorQuiescence(bool value) && {
    monitor_quiescence = value;
    return *this;
  }
  TaskQueueSpec SetShouldNotifyObservers(bool value) && {
    notify_observers = value;
    return *this;
  }
  TaskQueueSpec SetDelayedFencesAllowed(bool value) && {
    delayed_fences_allowed = value;
    return *this;
  }
  TaskQueueSpec SetNonWaking(bool value) && {
    non_waking = value;
    return *this;
  }

  int32_t name;
  bool monitor_quiescence = false;
  bool notify_observers = true;
  // Immediate posts record their queue time, which a fence at a time
  // compares against.
  bool delayed_fences_allowed = false;
  bool reserved_flag = false;
  bool non_waking = false;
};

// Told around each task of a queue whose spec asks for notifications.
class TaskObserver {
 public:
  virtual void WillProcessTask(const PendingTask& task,
                               bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const PendingTask& task) = 0;

 protected:
  virtual ~TaskObserver() = default;
};

// Supplied by an embedder that limits when a queue may wake the thread.
class Throttler {
 public:
  virtual void OnWakeUp(LazyNow* lazy_now) = 0;
  virtual void OnHasImmediateTask() = 0;
  virtual std::optional<WakeUp>
  GetNextAllowedWakeUp(LazyNow* lazy_now,
                       std::optional<WakeUp> next_desired_wake_up,
                       bool has_ready_task) = 0;

 protected:
  virtual ~Throttler() = default;
};

// Owns a task queue. Resetting it unregisters the queue through its
// sequence manager, which deletes it once none of its tasks can be running.
class TaskQueueHandle {
 public:
  TaskQueueHandle();
  TaskQueueHandle(std::unique_ptr<internal::TaskQueueImpl> queue,
                  WeakPtr<internal::SequenceManagerImpl> sequence_manager);
  TaskQueueHandle(TaskQueueHandle&&) noexcept;
  TaskQueueHandle& operator=(TaskQueueHandle&&) noexcept;
  ~TaskQueueHandle();

  void reset();
  internal::TaskQueueImpl* get() const { return queue_.get(); }
  internal::TaskQueueImpl* operator->() const { return queue_.get(); }
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::unique_ptr<internal::TaskQueueImpl> queue_;
  WeakPtr<internal::SequenceManagerImpl> sequence_manager_;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_QUEUE_H_
