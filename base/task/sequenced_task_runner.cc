#include "base/task/sequenced_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/thread_pool.h"

namespace base {

namespace {

// The innermost default-runner handle of this thread.
thread_local ScopedDefaultSequencedRunner* g_current_default = nullptr;

}  // namespace

bool SequencedTaskRunner::PostObjectDeletion(const Location& from_here,
                                             void (*deleter)(const void*),
                                             const void* object) {
  ScopedTaskRunnerPostingScope posting_scope;
  return PostNonNestableDelayedTask(from_here, BindOnce(deleter, object), 0);
}

bool SequencedTaskRunner::HasThreadDefault() {
  return g_current_default != nullptr && g_current_default->runner_;
}

const scoped_refptr<SequencedTaskRunner>&
SequencedTaskRunner::GetThreadDefault() {
  CHECK(HasThreadDefault());
  return g_current_default->runner_;
}

ScopedDefaultSequencedRunner::ScopedDefaultSequencedRunner(
    scoped_refptr<SequencedTaskRunner> runner)
    : runner_(std::move(runner)), previous_(g_current_default) {
  g_current_default = this;
  CHECK(previous_ == nullptr || !previous_->runner_)
      << "The thread already has a default sequenced runner";
}

ScopedDefaultSequencedRunner::~ScopedDefaultSequencedRunner() {
  CHECK(g_current_default == this);
  g_current_default = previous_;
}

}  // namespace base
