/*
 * Keeps one tracker per thread, holding the thread's name and a bounded stack of task-context
 * names whose bottom entry is always the root context. A process-wide flag decides whether
 * SetTaskContextThreadName records anything. GetForCurrentThread creates a thread's tracker on
 * first use. While that creation is still running, a sentinel makes any further call on the same
 * thread get nullptr instead of recursing.
 */
#include "base/trace_event/task_context_tracker.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/check.h"

namespace base::trace_event {

namespace {

std::atomic<int32_t> g_tracking_enabled{0};

// The thread's tracker; kCreating while it is being made.
thread_local TaskContextTracker* t_tracker = nullptr;
// Stored in t_tracker while the tracker is being constructed. It differs from nullptr, so the
// first check in GetForCurrentThread can tell a re-entrant call from a first one.
TaskContextTracker* const kCreating =
    reinterpret_cast<TaskContextTracker*>(~uintptr_t{0});
// Frees the tracker when the thread ends.
thread_local std::unique_ptr<TaskContextTracker> t_owned_tracker;

}  // namespace

// static
bool TaskContextTracker::IsTrackingEnabled() {
  return g_tracking_enabled.load(std::memory_order_relaxed) != 0;
}

// static
void TaskContextTracker::SetTrackingEnabledForTesting(bool enabled) {
  g_tracking_enabled.store(enabled ? 1 : 0, std::memory_order_relaxed);
}

TaskContextTracker::TaskContextTracker() {
  // Reserving the full capacity up front means pushes within kMaxContexts never reallocate the
  // vector.
  contexts_.reserve(kMaxContexts);
  contexts_.push_back(kRootContext);
}

// static
TaskContextTracker* TaskContextTracker::GetForCurrentThread() {
  if (t_tracker == kCreating) return nullptr;
  if (t_tracker) return t_tracker;
  t_tracker = kCreating;
  // The thread_local unique_ptr owns the tracker and destroys it when the thread ends; t_tracker
  // is only the pointer that lookups read.
  t_owned_tracker.reset(new TaskContextTracker);
  t_tracker = t_owned_tracker.get();
  return t_tracker;
}

void TaskContextTracker::PushContext(const char* name) {
  CHECK(contexts_.size() < kMaxContexts);
  contexts_.push_back(name);
}

void TaskContextTracker::PopContext() {
  // A pop with only the root left is ignored, so a size of 1 stays 1.
  if (contexts_.size() > 1) contexts_.pop_back();
}

void SetTaskContextThreadName(const char* name) {
  if (!name || !TaskContextTracker::IsTrackingEnabled()) return;
  if (TaskContextTracker* tracker = TaskContextTracker::GetForCurrentThread())
    tracker->set_thread_name(name);
}

}  // namespace base::trace_event
