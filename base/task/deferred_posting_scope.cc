#include "base/task/deferred_posting_scope.h"

#include <utility>

#include "base/task/task_runner.h"

namespace base {

namespace {
thread_local DeferredPostingScope* g_active_scope = nullptr;
}  // namespace

DeferredPostingScope::DeferredPostingScope() {
  if (g_active_scope == nullptr) {
    g_active_scope = this;
    outermost_ = true;
  }
}

DeferredPostingScope::~DeferredPostingScope() {
  if (!outermost_) return;
  g_active_scope = nullptr;
  if (deferred_.empty()) return;
  // Posting may open new scopes (and even defer into them); this one is no
  // longer the active scope, so its array is stable while it is walked.
  for (Deferred& entry : deferred_) {
    entry.runner->PostDelayedTask(entry.from_here, std::move(entry.task),
                                  entry.delay_microseconds);
  }
  // Tasks first, then the runner references: a task's destructor may post.
  std::vector<Deferred> entries = std::move(deferred_);
  for (Deferred& entry : entries) entry.task = OnceClosure();
}

bool DeferredPostingScope::PostOrDefer(scoped_refptr<TaskRunner> runner,
                                       const Location& from_here,
                                       OnceClosure task,
                                       int64_t delay_microseconds) {
  if (g_active_scope == nullptr) {
    return runner->PostDelayedTask(from_here, std::move(task),
                                   delay_microseconds);
  }
  g_active_scope->deferred_.push_back(
      {std::move(runner), from_here, std::move(task), delay_microseconds});
  return true;
}

bool DeferredPostingScope::IsActiveOnCurrentThread() {
  return g_active_scope != nullptr;
}

}  // namespace base
