#include "base/synchronization/condition_variable.h"

#include "base/synchronization/lock.h"

namespace base {

ConditionVariable::ConditionVariable(Lock* user_lock) : user_lock_(user_lock) {
  win32::InitializeConditionVariable(&condition_variable_);
}

ConditionVariable::~ConditionVariable() { user_lock_ = nullptr; }

void ConditionVariable::Wait([[maybe_unused]] const Location& location) {
  // When |waits_are_blocking_|, the sleep is to run inside a blocking-call
  // scope that reports |location|; blocking scopes do not exist yet.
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
