// The per-thread task priority that the blocking scopes read to skip jank
// accounting for best-effort tasks, and the process-wide switch that enables
// that skipping.
#ifndef BASE_THREADING_THREAD_BLOCKING_FLAGS_H_
#define BASE_THREADING_THREAD_BLOCKING_FLAGS_H_

#include <cstdint>

namespace base {

// The current thread's task priority: 2 unless a thread-pool task of
// another priority is running on it.
uint8_t GetCurrentThreadBlockingFlag();

// Sets the current thread's task priority for the life of the object.
class ScopedCurrentThreadTaskPriority {
 public:
  explicit ScopedCurrentThreadTaskPriority(uint8_t priority);
  ScopedCurrentThreadTaskPriority(const ScopedCurrentThreadTaskPriority&) =
      delete;
  ScopedCurrentThreadTaskPriority& operator=(
      const ScopedCurrentThreadTaskPriority&) = delete;
  ~ScopedCurrentThreadTaskPriority();

 private:
  const uint8_t previous_;
};

// Evaluated once per process; true in this program.
bool GetCachedBlockingFeatureFlag();

}  // namespace base

#endif  // BASE_THREADING_THREAD_BLOCKING_FLAGS_H_
