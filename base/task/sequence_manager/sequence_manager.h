// The scheduler of one thread: its task queues, the selection of the next
// task and the thread controller that makes the thread ask for work.
//
//   std::unique_ptr<SequenceManager> manager =
//       SequenceManager::CreateUnbound(std::move(settings));
//   TaskQueueHandle queue =
//   manager->CreateTaskQueue(TaskQueueSpec(kDefaultTq));
//   manager->SetDefaultTaskQueue(queue.get());
//   // On the thread that will run it:
//   manager->BindToMessagePump(MessagePump::Create(MessagePumpType::kDefault));
#ifndef BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
#define BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/task/sequence_manager/tasks.h"
#include "base/time/tick_clock.h"

namespace base {

class SingleThreadTaskRunner;

namespace sequence_manager {

namespace internal {
class SequenceManagerImpl;
class TaskQueueImpl;
}  // namespace internal

struct SequenceManagerSettings {
  SequenceManagerSettings();
  SequenceManagerSettings(SequenceManagerSettings&&) noexcept;
  SequenceManagerSettings& operator=(SequenceManagerSettings&&) noexcept;
  ~SequenceManagerSettings();

  MessagePumpType message_loop_type = MessagePumpType::kDefault;
  bool randomised_sampling_enabled = false;
  const TickClock* clock;
  bool add_queue_time_to_tasks = false;
  bool run_tasks_by_batches = false;
  uint8_t priority_count = 1;
  uint8_t default_priority = 0;
  RepeatingCallback<int32_t(uint8_t)> trace_priority_converter;
  RepeatingCallback<int32_t(uint8_t)> posting_priority_converter;
  bool is_main_thread = false;
  bool add_to_execution_fence = false;
};

// A clock that may stand in for the manager's own and fast-forward to the
// next wake-up when the thread would otherwise sleep.
class TimeDomain : public TickClock {
 public:
  // True when it produced work by advancing its time.
  virtual bool MaybeFastForwardToWakeUp(std::optional<WakeUp> next_wake_up,
                                        bool quit_when_idle_requested) = 0;
  virtual const char* GetName() const = 0;
  void OnAssignedToSequenceManager(internal::SequenceManagerImpl* manager) {
    sequence_manager_ = manager;
  }

 protected:
  internal::SequenceManagerImpl* sequence_manager_ = nullptr;
};

class TaskTimingObserver {
 public:
  virtual ~TaskTimingObserver() = default;
  virtual void WillProcessTask(TimeTicks start_time) = 0;
  virtual void DidProcessTask(TimeTicks start_time, TimeTicks end_time,
                              TimeTicks desired_execution_time) = 0;
};

class TaskRunObserver {
 public:
  virtual void WillProcessTask(const PendingTask& task,
                               bool was_blocked_or_low_priority) = 0;
  virtual void DidProcessTask(const PendingTask& task) = 0;

 protected:
  virtual ~TaskRunObserver() = default;
};

class SequenceManagerObserver {
 public:
  virtual ~SequenceManagerObserver() = default;
  virtual void OnBeginNestedRunLoop() = 0;
  virtual void OnExitNestedRunLoop() = 0;
};

class DestructionObserver {
 public:
  virtual void OnSequenceManagerDestroyed() = 0;

 protected:
  virtual ~DestructionObserver() = default;
};

class SequenceManager {
 public:
  virtual ~SequenceManager() = default;

  // A manager with its thread controller, not yet bound to a thread.
  static std::unique_ptr<SequenceManager>
  CreateUnbound(SequenceManagerSettings settings);

  virtual void BindToThread() = 0;
  virtual void BindToMessagePump(std::unique_ptr<MessagePump> pump) = 0;
  virtual MessagePump* GetMessagePump() = 0;
  virtual TaskQueueHandle CreateTaskQueue(const TaskQueueSpec& spec) = 0;
  virtual void SetDefaultTaskQueue(internal::TaskQueueImpl* queue) = 0;
  virtual scoped_refptr<SingleThreadTaskRunner> GetDefaultTaskRunner() = 0;
  virtual void SetManagerObserver(SequenceManagerObserver* observer) = 0;
  virtual void AddTaskRunObserver(TaskRunObserver* observer) = 0;
  virtual void RemoveTaskRunObserver(TaskRunObserver* observer) = 0;
  virtual void AddTaskTimingObserver(TaskTimingObserver* observer) = 0;
  virtual void RemoveTaskTimingObserver(TaskTimingObserver* observer) = 0;
  virtual void SetTimeDomain(TimeDomain* time_domain) = 0;
  virtual void ResetTimeDomain() = 0;
  virtual const TickClock* GetTickClock() const = 0;
  virtual TimeTicks NowTicks() const = 0;
  virtual void ReclaimMemory() = 0;
  virtual bool TakeQuiescence() = 0;
  virtual void SetWorkBatchSize(int32_t work_batch_size) = 0;
  virtual void EnableCrashKeys(const char* async_stack_crash_key) = 0;
  virtual uint8_t GetPriorityCount() const = 0;
  virtual bool IsIdle() = 0;
  virtual size_t GetPendingTaskCount() const = 0;
  virtual std::string DescribeAllPendingTasks() const = 0;
};

}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_SEQUENCE_MANAGER_H_
