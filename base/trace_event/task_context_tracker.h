// Per-thread record of the thread's name and the stack of task contexts it
// runs, for allocation-context tracking. Tracking is off unless switched on.
#ifndef BASE_TRACE_EVENT_TASK_CONTEXT_TRACKER_H_
#define BASE_TRACE_EVENT_TASK_CONTEXT_TRACKER_H_

#include <cstddef>
#include <vector>

namespace base::trace_event {

class TaskContextTracker {
 public:
  static constexpr size_t kMaxContexts = 16;
  static constexpr const char kRootContext[] = "UntrackedTask";

  // Whether task-context tracking runs in this process (off at start).
  static bool IsTrackingEnabled();
  static void SetTrackingEnabledForTesting(bool enabled);

  // The calling thread's tracker, created on first use; none while it is
  // being created (a re-entrant call, for instance from an allocation).
  static TaskContextTracker* GetForCurrentThread();

  // Stops the process when the stack already holds kMaxContexts entries.
  void PushContext(const char* name);
  // Keeps the root context.
  void PopContext();

  const char* thread_name() const { return thread_name_; }
  void set_thread_name(const char* name) { thread_name_ = name; }
  const std::vector<const char*>& contexts() const { return contexts_; }

 private:
  TaskContextTracker();

  const char* thread_name_ = nullptr;
  std::vector<const char*> contexts_;
};

// Records the thread's name in its tracker while tracking is on.
void SetTaskContextThreadName(const char* name);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TASK_CONTEXT_TRACKER_H_
