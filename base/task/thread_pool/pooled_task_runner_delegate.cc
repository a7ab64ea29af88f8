/*
 * Keeps the process-wide current delegate in one atomic pointer; runners check against it before
 * every post, so a post through a delegate that is no longer current is refused.
 */
#include "base/task/thread_pool/pooled_task_runner_delegate.h"

#include <atomic>

#include "base/debug/stack_trace.h"
#include "base/logging.h"

namespace base {

namespace {
// Written with release in SetCurrent and read with acquire, so a thread that loads a delegate's
// pointer also sees the writes made before it was installed.
std::atomic<PooledTaskRunnerDelegate*> g_current_delegate{nullptr};
}  // namespace

bool PooledTaskRunnerDelegate::MatchesCurrentDelegate(
    const PooledTaskRunnerDelegate* delegate, const Location&) {
  PooledTaskRunnerDelegate* current =
      g_current_delegate.load(std::memory_order_acquire);
  // A null delegate never matches, even while no delegate is current.
  if (current == delegate && current != nullptr) return true;
  // Only a mismatch against another installed delegate is logged; with none installed the post is
  // refused quietly.
  if (current != nullptr) {
    LOG(ERROR) << "Stale pooled_task_runner_delegate_ - task not posted. This "
                  "is\nalmost certainly caused by a previous test leaving a "
                  "stale task\nrunner in a global object, and a subsequent "
                  "test triggering the\n global object to post a task to the "
                  "stale task runner.\n"
               << debug::StackTrace().ToString();
  }
  return false;
}

PooledTaskRunnerDelegate* PooledTaskRunnerDelegate::GetCurrent() {
  return g_current_delegate.load(std::memory_order_acquire);
}

void PooledTaskRunnerDelegate::SetCurrent(PooledTaskRunnerDelegate* delegate) {
  g_current_delegate.store(delegate, std::memory_order_release);
}

}  // namespace base
