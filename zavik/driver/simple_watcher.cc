/*
 * Forwards trap arming to an entry table that an embedder installs, and builds a single-handle
 * watcher on top of it. Watch records the trap, handle and callback under a fresh identifier.
 * ArmOrNotify arms the trap, or posts a notification to the watcher's runner when arming is
 * refused. OnHandleReady runs the callback there and, under the automatic policy, arms again.
 */
#include "zavik/driver/simple_watcher.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"

namespace zavik::driver {

namespace {

SystemThunks g_thunks;
std::mutex g_thunks_lock;

}  // namespace

void InstallSystemThunks(const SystemThunks* thunks) {
  std::lock_guard<std::mutex> guard(g_thunks_lock);
  // Copied by value, so the caller's table need not outlive the call; null restores the default
  // table, whose size of 0 marks nothing installed.
  g_thunks = thunks ? *thunks : SystemThunks();
}

Result ArmTrap(uint64_t trap, const void* options,
               uint32_t* num_blocking_events, BlockingEvent* blocking_events) {
  // The table is copied under the lock and its entry is called after the lock is released, so the
  // mutex is never held while the entry runs.
  SystemThunks thunks;
  {
    std::lock_guard<std::mutex> guard(g_thunks_lock);
    thunks = g_thunks;
  }
  if (thunks.size == 0) {
    LOG(FATAL) << "Kelvo has not been initialized in this process. You must "
                  "call kelvo::core::Init() as an embedder.";
  }
  // The entry occupies bytes 256 to 263, so a size of 256 or less (100, say) does not cover it.
  if (thunks.size <= offsetof(SystemThunks, arm_trap)) {
    return kResultWatchUnimplemented;
  }
  return thunks.arm_trap(trap, options, num_blocking_events, blocking_events);
}

SimpleWatcher::SimpleWatcher(ArmingPolicy policy,
                             scoped_refptr<base::SequencedTaskRunner> runner,
                             const char* tag)
    : policy_(policy), runner_(std::move(runner)), tag_(tag) {}

SimpleWatcher::~SimpleWatcher() = default;

void SimpleWatcher::Watch(uint64_t trap, uint64_t handle,
                          ReadyCallback callback) {
  trap_ = trap;
  handle_ = handle;
  context_ = MakeRefCounted<Context>();
  ++watch_id_;
  callback_ = std::move(callback);
}

void SimpleWatcher::ArmOrNotify() {
  if (!context_) return;
  uint32_t num_events = 1;
  BlockingEvent event;
  const Result armed = ArmTrap(trap_, nullptr, &num_events, &event);
  // Result 0 means the trap is armed and will report readiness later; not-found gives nothing to
  // report.
  if (armed == 0 || armed == kResultWatchNotFound) return;
  Result result = 0;
  uint64_t state = 0;
  // Only a failed precondition carries the blocking event's result and state; any other arming
  // result is posted as result 0 with state 0.
  if (armed == kResultWatchFailedPrecondition) {
    result = event.result;
    state = event.signals_state;
  }
  // The weak pointer drops the task if the watcher is destroyed first, and the watch identifier
  // drops it if Watch runs again before it arrives.
  runner_->PostTask(FROM_HERE, base::BindOnce(&SimpleWatcher::OnHandleReady,
                                              weak_factory_.MakeWeakPtr(),
                                              watch_id_, result, state));
}

void SimpleWatcher::OnHandleReady(uint32_t watch_id, Result result,
                                  uint64_t state) {
  if (watch_id != watch_id_) return;
  // A copy: the callback may stop the watch or destroy the watcher.
  ReadyCallback callback = callback_;
  // A cancellation ends the watch before the callback runs, yet the copied callback still receives
  // the cancelled result.
  if (result == kResultWatchCancelled) {
    context_.reset();
    handle_ = 0;
    callback_ = ReadyCallback();
  }
  if (callback.is_null()) return;
  base::WeakPtr<SimpleWatcher> alive = weak_factory_.MakeWeakPtr();
  callback.Run(result, state);
  // Re-arms only if the watcher survived the callback, the watch is still active and the reported
  // result is not a failed precondition; that result is the blocking event's own, so an event
  // result of 0 re-arms.
  if (alive && result != kResultWatchFailedPrecondition &&
      policy_ == ArmingPolicy::kAutomatic && context_) {
    ArmOrNotify();
  }
}

}  // namespace zavik::driver
