/*
 * Keeps a per-thread priority byte that starts at 2. Each scope object overrides it and restores
 * the value it saved on destruction, so nested scopes unwind in order. It also exposes a
 * process-wide switch that is always true.
 */
#include "base/threading/thread_blocking_flags.h"

namespace base {

namespace {

constexpr uint8_t kDefaultTaskPriority = 2;
thread_local uint8_t g_task_priority = kDefaultTaskPriority;

}  // namespace

uint8_t GetCurrentThreadBlockingFlag() { return g_task_priority; }

ScopedCurrentThreadTaskPriority::ScopedCurrentThreadTaskPriority(
    uint8_t priority)
    : previous_(g_task_priority) {
  g_task_priority = priority;
}

ScopedCurrentThreadTaskPriority::~ScopedCurrentThreadTaskPriority() {
  g_task_priority = previous_;
}

bool GetCachedBlockingFeatureFlag() {
  static const bool enabled = true;
  return enabled;
}

}  // namespace base
