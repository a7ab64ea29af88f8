// Gives the test's own thread a task loop: a default runner, a RunLoop
// driver and a pump of the chosen type, for the life of the object.
#ifndef BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_
#define BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_

#include "base/memory/scoped_refptr.h"
#include "base/message_loop/message_pump.h"
#include "base/task/single_thread_task_runner.h"
#include "base/task/thread_task_controller.h"

namespace base::test {

class SingleThreadTaskEnvironment {
 public:
  explicit SingleThreadTaskEnvironment(
      MessagePumpType type = MessagePumpType::kDefault)
      : controller_(type) {
    controller_.BindToMessagePump(MessagePump::Create(type));
  }
  SingleThreadTaskEnvironment(const SingleThreadTaskEnvironment&) = delete;
  SingleThreadTaskEnvironment&
  operator=(const SingleThreadTaskEnvironment&) = delete;

  scoped_refptr<SingleThreadTaskRunner> task_runner() const {
    return controller_.GetDefaultTaskRunner();
  }

 private:
  internal::ThreadTaskController controller_;
};

}  // namespace base::test

#endif  // BASE_TEST_SINGLE_THREAD_TASK_ENVIRONMENT_H_
