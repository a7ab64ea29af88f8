/*
 * Implements the runner's atomic reference count and its two posting shortcuts. PostTask forwards
 * to the concrete runner's PostDelayedTask with zero delay. PostTaskAndReply wraps both callbacks
 * in one relay and posts that relay through the same PostTask.
 */
#include "base/task/task_runner.h"

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/location.h"
#include "base/task/task_reply_pair.h"

namespace base {

void TaskRunner::AddRef() const {
  // fetch_add returns the count from before the add, so a prior value of the maximum means this
  // add wrapped the count; the check stops the process then.
  const int32_t before = ref_count_.value.fetch_add(1);
  CHECK(before != std::numeric_limits<int32_t>::max());
}

void TaskRunner::Release() const {
  // fetch_sub returns the prior value, so only the release that takes the count from 1 to 0
  // destroys the runner, even when threads release concurrently.
  if (ref_count_.value.fetch_sub(1) == 1) DestroyAtZero(this);
}

void TaskRunner::ReleaseMany(int32_t count) const {
  CHECK(count > 0);
  // With 3 references and count 3, fetch_sub yields 3 and the runner is destroyed. With count 2 it
  // yields 3, which leaves 1, and nothing is destroyed.
  if (ref_count_.value.fetch_sub(count) == count) DestroyAtZero(this);
}

void TaskRunner::DestroyAtZero(const TaskRunner* runner) {
  runner->DestroySelf();
}

TaskRunner::~TaskRunner() = default;

void TaskRunner::DestroySelf() const { delete this; }

bool TaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), 0);
}

bool TaskRunner::PostTaskAndReply(const Location& from_here, OnceClosure task,
                                  OnceClosure reply) {
  return internal::PostTaskAndReplyRelay(
      from_here, std::move(task), std::move(reply),
      [](void* runner, const Location& location, OnceClosure relay) {
        return static_cast<TaskRunner*>(runner)->PostTask(location,
                                                          std::move(relay));
      },
      this);
}

}  // namespace base
