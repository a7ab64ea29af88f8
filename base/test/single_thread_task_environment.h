// Gives the test's own thread a task loop: a default runner, a RunLoop
// driver and a pump of the chosen type, for the life of the object.
#ifndef BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_
#define BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/task_queue_impl.h"
#include "base/task/single_thread_task_runner.h"

namespace base::test {

class SingleThreadTaskEnvironment {
 public:
  // The default queue is set before the manager is bound to a fresh pump of |type|, so tasks
  // posted through task_runner() have a place to go from the start.
  explicit SingleThreadTaskEnvironment(
      MessagePumpType type = MessagePumpType::kDefault) {
    sequence_manager::SequenceManagerSettings settings;
    settings.message_loop_type = type;
    manager_ =
        sequence_manager::SequenceManager::CreateUnbound(std::move(settings));
    queue_ = manager_->CreateTaskQueue(sequence_manager::TaskQueueSpec(
        sequence_manager::kTaskEnvironmentDefaultTq));
    manager_->SetDefaultTaskQueue(queue_.get());
    manager_->BindToMessagePump(MessagePump::Create(type));
  }
  ~SingleThreadTaskEnvironment() {
    // The queue handle is released while the manager it belongs to still exists.
    queue_.reset();
    manager_.reset();
  }
  SingleThreadTaskEnvironment(const SingleThreadTaskEnvironment&) = delete;
  SingleThreadTaskEnvironment&
  operator=(const SingleThreadTaskEnvironment&) = delete;

  // Posts go to the single default queue, and the runner stays usable for the environment's life.
  scoped_refptr<SingleThreadTaskRunner> task_runner() const {
    return queue_->task_runner();
  }
  sequence_manager::SequenceManager* sequence_manager() const {
    return manager_.get();
  }

 private:
  std::unique_ptr<sequence_manager::SequenceManager> manager_;
  sequence_manager::TaskQueueHandle queue_;
};

}  // namespace base::test

#endif  // BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_
