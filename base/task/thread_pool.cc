#include "base/task/thread_pool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/task_reply_pair.h"

namespace base {

namespace {

std::atomic<ThreadPoolInstance*> g_instance{nullptr};

// Shared with the task tracker as the abandonable-task depth.
thread_local int32_t g_posting_scope_count = 0;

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

void RunTaskForResult(OnceCallback<bool()> task, ResultHolder* result) {
  CHECK(task);
  *result = std::move(task).Run();
}

void RunReplyWithResult(OnceCallback<void(bool)> reply,
                        std::unique_ptr<ResultHolder> result) {
  CHECK(reply);
  std::move(reply).Run(result->value_or(false));
}

}  // namespace

ThreadPoolInstance* ThreadPool::GetInstance() {
  return g_instance.load(std::memory_order_acquire);
}

void ThreadPool::SetInstance(ThreadPoolInstance* instance) {
  g_instance.store(instance, std::memory_order_release);
}

bool ThreadPool::PostDelayedTask(const Location& from_here, OnceClosure task,
                                 int64_t delay_microseconds) {
  ThreadPoolInstance* instance = GetInstance();
  if (instance == nullptr) return false;
  return instance->PostDelayedTaskWithTraits(
      from_here, PoolTaskTraits(), std::move(task), delay_microseconds);
}

bool ThreadPool::PostTaskAndReply(const Location& from_here,
                                  const PoolTaskTraits& traits,
                                  OnceClosure task, OnceClosure reply) {
  ThreadPoolInstance* instance = GetInstance();
  if (instance == nullptr) return false;
  PoolPostContext context{instance, &traits};
  return internal::PostTaskAndReplyRelay(
      from_here, std::move(task), std::move(reply), &PostRelayToPool, &context);
}

bool ThreadPool::PostTaskAndReplyWithResult(const Location& from_here,
                                            const PoolTaskTraits& traits,
                                            OnceCallback<bool()> task,
                                            OnceCallback<void(bool)> reply) {
  auto holder = std::make_unique<ResultHolder>();
  ResultHolder* result = holder.get();
  return PostTaskAndReply(
      from_here, traits, BindOnce(&RunTaskForResult, std::move(task), result),
      BindOnce(&RunReplyWithResult, std::move(reply), std::move(holder)));
}

void ThreadPool::IncrementPostingScopeCount() { ++g_posting_scope_count; }

void ThreadPool::DecrementPostingScopeCount() {
  CHECK(g_posting_scope_count > 0);
  --g_posting_scope_count;
}

int32_t ThreadPool::GetPostingScopeCountForTesting() {
  return g_posting_scope_count;
}

ScopedTaskRunnerPostingScope::ScopedTaskRunnerPostingScope()
    : entered_(ThreadPool::GetInstance() != nullptr) {
  if (entered_) ThreadPool::IncrementPostingScopeCount();
}

ScopedTaskRunnerPostingScope::~ScopedTaskRunnerPostingScope() {
  if (entered_) ThreadPool::DecrementPostingScopeCount();
}

}  // namespace base
