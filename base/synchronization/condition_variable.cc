/*
 * Wraps a native condition variable that sleeps on the native handle of the LockImpl inside the
 * user's Lock, reached through Lock's friendship. Wait has no timeout, and Signal and Broadcast
 * map directly to the native wake calls.
 */
#include "base/synchronization/condition_variable.h"

#include <optional>

#include "base/synchronization/lock.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

ConditionVariable::ConditionVariable(Lock* user_lock) : user_lock_(user_lock) {
  win32::InitializeConditionVariable(&condition_variable_);
}

ConditionVariable::~ConditionVariable() { user_lock_ = nullptr; }

void ConditionVariable::Wait(const Location& location) {
  // The optional holds a blocking-call scope only for the length of the sleep, so the thread's
  // observer sees a start before and an end after each wait.
  std::optional<ScopedBlockingCallWithBaseSyncPrimitives> blocking_call;
  if (waits_are_blocking_)
    blocking_call.emplace(location, BlockingType::kMayBlock);
  win32::SleepConditionVariableSRW(&condition_variable_,
                                   user_lock_->lock_.native_handle(),
                                   win32::INFINITE, 0);
}

void ConditionVariable::Signal() {
  win32::WakeConditionVariable(&condition_variable_);
}

void ConditionVariable::Broadcast() {
  win32::WakeAllConditionVariable(&condition_variable_);
}

}  // namespace base
