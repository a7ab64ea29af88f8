// An event object that one thread signals and others wait for, with or
// without a time limit; a thread can also wait for the first of several.
// Waits count as blocking calls, and a trace links each signal to the wait
// it ends through a flow derived from the event's address.
#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <cstddef>
#include <utility>

#include "base/location.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "win32/types.h"

namespace base {

class WaitableEvent {
 public:
  enum class ResetPolicy {
    // Stays signalled until Reset.
    kManual = 0,
    // A satisfied wait, or an IsSignaled that returns true, resets it.
    kAutomatic = 1,
  };
  enum class InitialState {
    kSignaled = 0,
    kNotSignaled = 1,
  };

  // Stops the process when no event can be created.
  explicit WaitableEvent(
      ResetPolicy reset_policy = ResetPolicy::kManual,
      InitialState initial_state = InitialState::kNotSignaled);
  // Adopts an event handle; stops the process when it is not valid.
  explicit WaitableEvent(win::ScopedHandle event_handle);
  static WaitableEvent FromHandle(win::ScopedHandle event_handle) {
    return WaitableEvent(std::move(event_handle));
  }
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Signal();
  void Reset();
  // Tests the state without waiting; a true answer consumes the signal of
  // an automatic event.
  bool IsSignaled();

  // Waits with no time limit.
  void Wait(const Location& location = Location::Current());
  // True when the event was signalled within |timeout|; a timeout of zero
  // or less only tests the state. A wait that fails stops the process.
  bool TimedWait(TimeDelta timeout,
                 const Location& location = Location::Current());

  // Waits, with no time limit, until one of |count| events (1 to 64) is
  // signalled and returns its index, the lowest when several already are.
  // Only that event's signal is consumed. A wait that fails stops the
  // process.
  static size_t WaitMany(WaitableEvent** events, size_t count);

  // For an owner whose thread waits on the event only while idle (a message
  // pump's wake-up event): such waits are no blocking calls and the event
  // emits no trace events.
  void set_only_used_while_idle() { only_used_while_idle_ = true; }
  bool only_used_while_idle() const { return only_used_while_idle_; }

  win32::HANDLE handle() const { return handle_.Get(); }

 private:
  // Waits until signalled or until |timeout| has passed, resuming a wait
  // that wakes before the deadline.
  bool TimedWaitImpl(TimeDelta timeout);
  // One wait for any of the events, no time limit; the index that ended it.
  static size_t WaitForMultiple(WaitableEvent** events, size_t count);
  // Whether trace events are to be emitted for this event now.
  bool ShouldTrace() const;

  win::ScopedHandle handle_;
  bool only_used_while_idle_ = false;
};

namespace internal {
// The time limit in milliseconds for a wait over |remaining|: rounded up,
// and INFINITE when it does not fit in 32 bits or |remaining| is infinite.
win32::DWORD WaitMillisecondsFor(TimeDelta remaining);
}  // namespace internal

}  // namespace base

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
