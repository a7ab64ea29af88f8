// How a thread-pool task is to be run: its priority, what happens to it at
// shutdown, which thread group serves it and whether it may block.
#ifndef BASE_TASK_TASK_TRAITS_H_
#define BASE_TASK_TASK_TRAITS_H_

#include <cstdint>

namespace base {

enum class TaskPriorityLevel : uint8_t {
  kBackground = 0,
  kNormal = 1,
  kUrgent = 2,
};

enum class ShutdownMode : uint8_t {
  // Never started once shutdown has begun; a running one does not delay it.
  kAbandonable = 0,
  // Never started once shutdown has begun; a running one delays it.
  kSkippable = 1,
  // Every queued task runs before shutdown completes.
  kBlocking = 2,
};

// Passed by value. The defaults are priority kUrgent, shutdown mode
// kSkippable, thread policy 0, nothing set explicitly, no cap.
struct PoolTaskTraits {
  TaskPriorityLevel priority = TaskPriorityLevel::kUrgent;
  bool priority_set_explicitly = false;
  uint8_t priority_cap = 0;
  bool has_priority_cap = false;
  ShutdownMode shutdown_mode = ShutdownMode::kSkippable;
  bool shutdown_mode_set_explicitly = false;
  uint8_t thread_policy = 0;
  bool thread_policy_set_explicitly = false;
  bool may_block = false;
  bool with_base_sync_primitives = false;
};

}  // namespace base

#endif  // BASE_TASK_TASK_TRAITS_H_
