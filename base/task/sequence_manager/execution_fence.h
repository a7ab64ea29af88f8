// The process-wide registry of sequence managers that opted in to a
// process-wide execution fence.
#ifndef BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_

#include <cstddef>

namespace base::sequence_manager {

namespace internal {
class SequenceManagerImpl;
}  // namespace internal

class ExecutionFence {
 public:
  ExecutionFence() = delete;

  // Registering twice, or unregistering a manager that is not registered,
  // stops the process. Managers may come and go on any threads.
  static void RegisterSequenceManager(internal::SequenceManagerImpl* manager);
  static void UnregisterSequenceManager(internal::SequenceManagerImpl* manager);

  static bool IsRegisteredForTesting(internal::SequenceManagerImpl* manager);
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_
