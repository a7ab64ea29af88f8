// A per-thread scope during which posts must not reach a task runner
// directly (the poster holds a lock the runner may need). Deferred posts
// are made, in order of arrival, when the outermost scope ends.
#ifndef BASE_TASK_DEFERRED_POSTING_SCOPE_H_
#define BASE_TASK_DEFERRED_POSTING_SCOPE_H_

#include <cstdint>
#include <vector>

#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/scoped_refptr.h"

namespace base {

class TaskRunner;

class DeferredPostingScope {
 public:
  DeferredPostingScope();
  DeferredPostingScope(const DeferredPostingScope&) = delete;
  DeferredPostingScope& operator=(const DeferredPostingScope&) = delete;
  ~DeferredPostingScope();

  // When a scope is active on this thread, queues the post in it and
  // returns true (the post is then made when the scope ends); otherwise
  // posts at once and returns the runner's answer.
  static bool PostOrDefer(scoped_refptr<TaskRunner> runner,
                          const Location& from_here, OnceClosure task,
                          int64_t delay_microseconds);

  static bool IsActiveOnCurrentThread();

 private:
  struct Deferred {
    scoped_refptr<TaskRunner> runner;
    Location from_here;
    OnceClosure task;
    int64_t delay_microseconds;
  };

  std::vector<Deferred> deferred_;
  bool outermost_ = false;
};

}  // namespace base

#endif  // BASE_TASK_DEFERRED_POSTING_SCOPE_H_
