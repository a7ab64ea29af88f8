/*
 * Before Start, posts are stored in queue_ with their delay and nestability, under lock_. Start
 * sets the target, publishes it for lock-free readers and reposts the queue in order. Later posts
 * go straight to the target while the lock is held. RunsTasksInCurrentSequence reads the published
 * pointer; before Start it compares against the creating thread. Start must be given a non-null
 * target and may run only once.
 */
#include "base/task/buffering_sequenced_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/task/deferred_posting_scope.h"

namespace base {

BufferingSequencedTaskRunner::BufferingSequencedTaskRunner()
    : creating_thread_(PlatformThread::CurrentId()) {}

BufferingSequencedTaskRunner::~BufferingSequencedTaskRunner() {
  // Last first; tasks before the target reference.
  while (!queue_.empty()) queue_.pop_back();
}

void BufferingSequencedTaskRunner::Start(
    scoped_refptr<SequencedTaskRunner> target) {
  CHECK(target);
  AutoLock lock(lock_);
  CHECK(!started_) << "The runner was started already";
  target_ = std::move(target);
  // The release store pairs with the acquire load in RunsTasksInCurrentSequence. It is made before
  // the queue is reposted, so queued tasks that ask see the target.
  published_target_.store(target_.get(), std::memory_order_release);
  started_ = true;
  // Reposting happens under the lock, so a concurrent Post waits and cannot overtake the queued
  // tasks. The results from the target are ignored here.
  for (Queued& queued : queue_) {
    if (queued.non_nestable) {
      target_->PostNonNestableDelayedTask(
          queued.from_here, std::move(queued.task), queued.delay_microseconds);
    } else {
      target_->PostDelayedTask(queued.from_here, std::move(queued.task),
                               queued.delay_microseconds);
    }
  }
  // Drops the moved-from entries.
  queue_.clear();
}

bool BufferingSequencedTaskRunner::Post(const Location& from_here,
                                        OnceClosure task,
                                        int64_t delay_microseconds,
                                        bool non_nestable) {
  AutoLock lock(lock_);
  // Forwarded under the lock; the result from the target is returned to the caller.
  if (started_) {
    return non_nestable ? target_->PostNonNestableDelayedTask(
                              from_here, std::move(task), delay_microseconds)
                        : target_->PostDelayedTask(from_here, std::move(task),
                                                   delay_microseconds);
  }
  // Null tasks are rejected only when queued; forwarded ones are left to the target.
  CHECK(task) << "A null task was queued";
  queue_.push_back(
      {from_here, std::move(task), delay_microseconds, non_nestable});
  // A queued post always reports success.
  return true;
}

bool BufferingSequencedTaskRunner::PostDelayedTask(const Location& from_here,
                                                   OnceClosure task,
                                                   int64_t delay_microseconds) {
  // Posts the target makes elsewhere while our lock is held wait for it.
  DeferredPostingScope deferred;
  return Post(from_here, std::move(task), delay_microseconds, false);
}

bool BufferingSequencedTaskRunner::PostNonNestableDelayedTask(
    const Location& from_here, OnceClosure task, int64_t delay_microseconds) {
  return Post(from_here, std::move(task), delay_microseconds, true);
}

bool BufferingSequencedTaskRunner::RunsTasksInCurrentSequence() const {
  if (SequencedTaskRunner* target =
          published_target_.load(std::memory_order_acquire)) {
    return target->RunsTasksInCurrentSequence();
  }
  // Before Start, only the thread that built the runner counts as this sequence.
  return PlatformThread::CurrentId() == creating_thread_;
}

}  // namespace base
