/*
 * Implements the parallel and sequenced pool runners: each post first checks that the runner's
 * delegate is still the current one, then wraps the closure in a ThreadPoolTask stamped with the
 * posting time and hands it, with a Sequence, to the delegate's PostTaskInSequence, whose result
 * is returned. The parallel runner builds a fresh unordered Sequence for every task, so no two of
 * its tasks share a sequence token; the sequenced runner creates one ordered Sequence at
 * construction and reuses it for every post.
 */
#include "base/task/thread_pool/pooled_task_runners.h"

#include <utility>

#include "base/message_loop/message_pump.h"
#include "base/sequence_token.h"
#include "base/task/thread_pool/pooled_task_runner_delegate.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"

namespace base {

PooledParallelRunner::PooledParallelRunner(const PoolTaskTraits& traits,
                                           PooledTaskRunnerDelegate* delegate,
                                           bool inherit_priority)
    : traits_(traits), delegate_(delegate),
      inherit_priority_(inherit_priority) {}

PooledParallelRunner::~PooledParallelRunner() { delegate_ = nullptr; }

bool PooledParallelRunner::PostDelayedTask(const Location& from_here,
                                           OnceClosure task,
                                           int64_t delay_microseconds) {
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_, from_here))
    return false;
  // One new Sequence per post, unordered and carrying the posting context's priority; ten posts
  // give ten sequences with ten distinct tokens.
  auto sequence =
      MakeRefCounted<Sequence>(traits_, nullptr, SourceMode::kUnordered,
                               CurrentPostingPriority(), inherit_priority_);
  // The delay is relative to the stamp: a post at time T with 10000 microseconds asks to run at
  // about T + 10 ms. Unlike the sequenced runner, no leeway is passed.
  return delegate_->PostTaskInSequence(
      ThreadPoolTask(from_here, std::move(task), TimeTicks::Now(),
                     Microseconds(delay_microseconds)),
      std::move(sequence));
}

// The sequence is built once here with this runner passed to it, so it takes the posting priority
// of the constructing context, not of each later post.
PooledSequencedRunner::PooledSequencedRunner(const PoolTaskTraits& traits,
                                             PooledTaskRunnerDelegate* delegate,
                                             bool inherit_priority)
    : delegate_(delegate),
      sequence_(MakeRefCounted<Sequence>(traits, this, SourceMode::kOrdered,
                                         CurrentPostingPriority(),
                                         inherit_priority)) {}

PooledSequencedRunner::~PooledSequencedRunner() { delegate_ = nullptr; }

bool PooledSequencedRunner::PostDelayedTask(const Location& from_here,
                                            OnceClosure task,
                                            int64_t delay_microseconds) {
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_, from_here))
    return false;
  // Every post reuses sequence_, which keeps the tasks in one order and gives
  // RunsTasksInCurrentSequence a single token to compare; the message pump's current leeway is
  // attached.
  return delegate_->PostTaskInSequence(
      ThreadPoolTask(from_here, std::move(task), TimeTicks::Now(),
                     Microseconds(delay_microseconds),
                     MessagePump::GetLeeway()),
      sequence_);
}

bool PooledSequencedRunner::PostNonNestableDelayedTask(
    const Location& from_here, OnceClosure task, int64_t delay_microseconds) {
  // Non-nestable posts take exactly the ordinary path; nothing here tells them apart.
  return PostDelayedTask(from_here, std::move(task), delay_microseconds);
}

bool PooledSequencedRunner::PostDelayedTaskAt(TaskRunnerRestrictionTag,
                                              const Location& from_here,
                                              OnceClosure task,
                                              TimeTicks run_time,
                                              DelayPolicy policy) {
  if (!PooledTaskRunnerDelegate::MatchesCurrentDelegate(delegate_, from_here))
    return false;
  // Here run_time is absolute, and the delay policy is passed through along with the leeway.
  return delegate_->PostTaskInSequence(
      ThreadPoolTask(from_here, std::move(task), TimeTicks::Now(), run_time,
                     MessagePump::GetLeeway(), policy),
      sequence_);
}

bool PooledSequencedRunner::RunsTasksInCurrentSequence() const {
  // True only while a task of this sequence runs on the calling thread, since only then does the
  // thread's current token equal the sequence's.
  return sequence_->token() == SequenceToken::GetForCurrentThread();
}

void PooledSequencedRunner::ChangePriority(int32_t priority) {
  // Forwards the raw Sequence pointer; sequence_ keeps the sequence alive for the call.
  delegate_->ChangePriority(sequence_.get(), priority);
}

}  // namespace base
