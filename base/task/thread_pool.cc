/*
 * Routes work to the installed thread pool instance, held in an atomic global pointer. The static
 * ThreadPool entry points fetch that instance, stopping with a message when none is installed, and
 * forward to its methods. Task-and-reply posts go through the shared relay, with a context
 * carrying the instance and the traits. Results travel from task to reply through a heap holder
 * owned by the reply half. A thread-local counter tracks nested posting scopes, which are entered
 * only while an instance exists.
 */
#include "base/task/thread_pool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_pump.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/task_reply_pair.h"
#include "base/task/thread_pool/pooled_task_runners.h"
#include "base/task/thread_pool/sequence.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/time/time.h"

namespace base {

namespace {

// Acquire on load pairs with release on store, so a thread that sees the pointer also sees writes
// made to the instance before SetInstance.
std::atomic<ThreadPoolInstance*> g_instance{nullptr};

// Shared with the task tracker as the abandonable-task depth.
thread_local int32_t g_posting_scope_count = 0;

// Lives on PostTaskAndReply's stack. The relay reads it only during the synchronous post call, so
// both pointers are still valid when read.
struct PoolPostContext {
  ThreadPoolInstance* instance;
  const PoolTaskTraits* traits;
};

bool PostRelayToPool(void* context, const Location& from_here,
                     OnceClosure relay) {
  auto* pool = static_cast<PoolPostContext*>(context);
  return pool->instance->PostDelayedTaskWithTraits(from_here, *pool->traits,
                                                   std::move(relay), 0);
}

// The result travels from the task half to the reply half in a holder that
// the reply half owns; the task half only points at it, and runs first.
using ResultHolder = std::optional<bool>;

// The raw pointer stays valid because the holder belongs to the reply half, which the relay keeps
// alive while the task half runs.
void RunTaskForResult(OnceCallback<bool()> task, ResultHolder* result) {
  CHECK(task);
  *result = std::move(task).Run();
}

void RunReplyWithResult(OnceCallback<void(bool)> reply,
                        std::unique_ptr<ResultHolder> result) {
  CHECK(reply);
  // value_or(false) hands over false if the holder is still empty.
  std::move(reply).Run(result->value_or(false));
}

// The entry points without an instance argument need one installed.
ThreadPoolInstance& InstalledInstance() {
  ThreadPoolInstance* instance = ThreadPool::GetInstance();
  // A plain check would trap without a word; this says what went wrong.
  if (instance == nullptr) {
    LOG(FATAL) << "No thread pool instance is installed: install one with "
                  "ThreadPool::SetInstance before posting to the pool";
  }
  return *instance;
}

}  // namespace

bool ThreadPoolInstance::PostDelayedTaskWithTraits(const Location& from_here,
                                                   const PoolTaskTraits& traits,
                                                   OnceClosure task,
                                                   int64_t delay_microseconds) {
  // Each call wraps the task in a new Sequence of its own, in unordered source mode, at the
  // current posting priority.
  auto sequence =
      MakeRefCounted<Sequence>(traits, nullptr, SourceMode::kUnordered,
                               CurrentPostingPriority(), inherit_priority_);
  return PostTaskInSequence(ThreadPoolTask(from_here, std::move(task),
                                           TimeTicks::Now(),
                                           Microseconds(delay_microseconds),
                                           MessagePump::GetLeeway()),
                            std::move(sequence));
}

scoped_refptr<SequencedTaskRunner>
ThreadPoolInstance::CreateSequencedTaskRunnerWithTraits(
    const PoolTaskTraits& traits) {
  return MakeRefCounted<PooledSequencedRunner>(traits, this, inherit_priority_);
}

// Picks the first non-null group from a preference list chosen by priority and policy. For
// example, priority 0 with policy 0 tries groups 2, 1, then 0. Priorities 3 and 4 or more ignore
// the policy. Any other combination, such as priority 2, a nonzero policy with priority 0 or 1, or
// a negative priority, tries group 0 only.
ThreadGroup* ThreadPoolInstance::GetThreadGroupForType(int32_t priority,
                                                       uint8_t thread_policy) {
  // Candidates in order of preference; group 0 is the fallback of all.
  static constexpr int kBackground[] = {2, 1, 0};
  static constexpr int kNormal[] = {1, 0};
  static constexpr int kUrgent[] = {0};
  static constexpr int kRaised[] = {3, 0};
  static constexpr int kHigh[] = {4, 3, 0};
  const int* begin = kUrgent;
  const int* end = kUrgent + 1;
  auto use = [&](const auto& list) {
    begin = list;
    end = list + std::size(list);
  };
  if (priority >= 4) {
    use(kHigh);
  } else if (priority == 3) {
    use(kRaised);
  } else if (thread_policy == 0 && priority == 0) {
    use(kBackground);
  } else if (thread_policy == 0 && priority == 1) {
    use(kNormal);
  }
  for (const int* group = begin; group != end; ++group) {
    if (groups_[*group] != nullptr) return groups_[*group];
  }
  // Every list ends with group 0, so reaching here means groups_[0] is null and null is returned.
  return groups_[0];
}

bool ThreadPoolInstance::PostTaskInSequence(ThreadPoolTask,
                                            scoped_refptr<Sequence>) {
  // Returns false, so every post through this implementation is refused.
  return false;
}

void ThreadPoolInstance::ChangePriority(Sequence*, int32_t) {}

ThreadPoolInstance* ThreadPool::GetInstance() {
  return g_instance.load(std::memory_order_acquire);
}

void ThreadPool::SetInstance(ThreadPoolInstance* instance) {
  g_instance.store(instance, std::memory_order_release);
}

bool ThreadPool::PostDelayedTask(const Location& from_here, OnceClosure task,
                                 int64_t delay_microseconds) {
  return InstalledInstance().PostDelayedTaskWithTraits(
      from_here, PoolTaskTraits(), std::move(task), delay_microseconds);
}

bool ThreadPool::PostTaskAndReply(const Location& from_here,
                                  const PoolTaskTraits& traits,
                                  OnceClosure task, OnceClosure reply) {
  // The instance is fetched before the relay is built, so with no pool the process stops before
  // either callback is wrapped.
  PoolPostContext context{&InstalledInstance(), &traits};
  return internal::PostTaskAndReplyRelay(
      from_here, std::move(task), std::move(reply), &PostRelayToPool, &context);
}

bool ThreadPool::PostTaskAndReplyWithResult(const Location& from_here,
                                            const PoolTaskTraits& traits,
                                            OnceCallback<bool()> task,
                                            OnceCallback<void(bool)> reply) {
  // The holder is moved into the reply half; if the post is refused, destroying the relay frees it
  // along with both callbacks.
  auto holder = std::make_unique<ResultHolder>();
  ResultHolder* result = holder.get();
  return PostTaskAndReply(
      from_here, traits, BindOnce(&RunTaskForResult, std::move(task), result),
      BindOnce(&RunReplyWithResult, std::move(reply), std::move(holder)));
}

scoped_refptr<SequencedTaskRunner>
ThreadPool::CreateSequencedTaskRunner(const PoolTaskTraits& traits) {
  return InstalledInstance().CreateSequencedTaskRunnerWithTraits(traits);
}

void ThreadPool::IncrementPostingScopeCount() { ++g_posting_scope_count; }

void ThreadPool::DecrementPostingScopeCount() {
  // A decrement at zero stops the process, so each decrement must follow a matching increment on
  // the same thread.
  CHECK(g_posting_scope_count > 0);
  --g_posting_scope_count;
}

int32_t ThreadPool::GetPostingScopeCount() { return g_posting_scope_count; }

ScopedTaskRunnerPostingScope::ScopedTaskRunnerPostingScope()
    : entered_(ThreadPool::GetInstance() != nullptr) {
  if (entered_) ThreadPool::IncrementPostingScopeCount();
}

ScopedTaskRunnerPostingScope::~ScopedTaskRunnerPostingScope() {
  if (entered_) ThreadPool::DecrementPostingScopeCount();
}

}  // namespace base
