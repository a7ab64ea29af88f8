// Lets a thread wait, holding a Lock, until another thread signals it.
// Wake-ups can be spurious: wait in a loop that tests the condition.
#ifndef BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
#define BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_

#include "base/location.h"
#include "win32/kernel32/synch.h"

namespace base {

class Lock;

class ConditionVariable {
 public:
  // |user_lock| must outlive this object.
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  // Releases the user lock, which the caller holds, sleeps until signalled
  // and takes the lock back. There is no time limit.
  void Wait(const Location& location = Location::Current());
  // Wakes one waiter, or all of them.
  void Signal();
  void Broadcast();

 private:
  win32::CONDITION_VARIABLE condition_variable_;
  Lock* user_lock_;
  // Each wait counts as a blocking call of the thread.
  bool waits_are_blocking_ = true;
};

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_CONDITION_VARIABLE_H_
