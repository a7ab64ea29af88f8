/*
 * Runs a thread's work loop that asks its delegate for work and then sleeps on one auto-reset
 * event until ScheduleWork signals it or the next delayed run is due. Run alternates DoWork and
 * DoIdleWork. Before sleeping it may poll the event in a busy loop for a short target. It decides
 * to poll from the last and the average measured wait, unless a test override forces the choice.
 * Quit only clears keep_running_, which Run checks after each delegate call.
 */
#include "base/message_loop/message_pump_default.h"

#include <cmath>
#include <utility>

#include "base/trace_event/trace_event.h"
#include "base/win/message_window.h"

namespace base {

MessagePumpDefault::MessagePumpDefault()
    : event_(WaitableEvent::ResetPolicy::kAutomatic,
             WaitableEvent::InitialState::kNotSignaled) {
  event_.set_only_used_while_idle();
}

MessagePumpDefault::~MessagePumpDefault() = default;

// With no delayed work it blocks until signalled and reports true; otherwise it waits at most
// delayed_run_time minus now, using the caller's recent_now when set to save a clock read.
bool MessagePumpDefault::WaitUntil(const NextWorkInfo& info) {
  if (info.has_no_delayed_work()) {
    event_.Wait(
        Location::Current("base/message_loop/message_pump_default.cc", 98));
    return true;
  }
  const TimeTicks now =
      info.recent_now.is_null() ? TimeTicks::Now() : info.recent_now;
  return event_.TimedWait(
      info.delayed_run_time - now,
      Location::Current("base/message_loop/message_pump_default.cc", 98));
}

void MessagePumpDefault::Run(Delegate* delegate) {
  // The previous value is saved so a nested Run restores it on exit: an inner Quit sets false, the
  // inner Run breaks and puts back true, and the outer loop keeps going.
  const bool was_running = std::exchange(keep_running_, true);
  for (;;) {
    NextWorkInfo info = delegate->DoWork();
    if (!keep_running_) break;
    // Immediate work skips idle work and any wait, so DoWork is called again at once.
    if (info.is_immediate()) continue;
    delegate->DoIdleWork();
    if (!keep_running_) break;

    // A non-positive target turns off both busy waiting and the wait bookkeeping below, so start
    // is read only when one of them needs it.
    const TimeDelta target = busy_wait_target();
    TimeTicks start;
    if (target.is_positive()) start = TimeTicks::Now();
    // Polls when either the last or the average wait was shorter than the target, e.g. target
    // 50us, last 30us, average 80us gives busy; a test override wins over the history.
    const bool busy =
        busy_wait_override_.has_value()
            ? *busy_wait_override_
            : target.is_positive() && (last_wait_duration_ < target ||
                                       average_wait_duration_ < target);
    bool signaled;
    if (busy) {
      // Max stands for no deadline; otherwise the timeout is the time left until the delayed run,
      // measured from recent_now.
      const TimeDelta timeout = info.has_no_delayed_work()
                                    ? TimeDelta::Max()
                                    : info.delayed_run_time - info.recent_now;
      signaled = BusyWaitOnEvent(start, timeout);
      // If polling ran out, a blocking wait follows with a fresh now, so the time already spent
      // polling is not counted twice.
      if (!signaled) {
        info.recent_now = TimeTicks::Now();
        signaled = WaitUntil(info);
      }
    } else {
      signaled = WaitUntil(info);
    }
    if (signaled)
      NotifyCurrentThreadWakeObserver(CurrentThreadWakeObserverSlot());

    // Records how long this wait took, polling included, and blends it into the average with
    // weights of about 0.9 and 0.1, each part truncated to whole microseconds; e.g. average 100us
    // and elapsed 200us give 90 + 20 = 110us.
    if (target.is_positive()) {
      const TimeDelta elapsed = TimeTicks::Now() - start;
      last_wait_duration_ = elapsed;
      // The weights keep the average's float rounding stable.
      const float kept =
          static_cast<float>(average_wait_duration_.InMicroseconds()) * 0.9f;
      const double added =
          static_cast<double>(elapsed.InMicroseconds()) * 0.10000002384185791;
      average_wait_duration_ =
          Microseconds(static_cast<int64_t>(std::trunc(kept))) +
          Microseconds(static_cast<int64_t>(std::trunc(added)));
    }
  }
  keep_running_ = was_running;
}

// Takes effect only at Run's next check after a delegate call; it does not signal the event, so a
// sleeping wait is not woken by it.
void MessagePumpDefault::Quit() { keep_running_ = false; }

// The event is auto-reset, so a signal made while the loop is busy stays set until the next wait
// consumes it.
void MessagePumpDefault::ScheduleWork() { event_.Signal(); }

void MessagePumpDefault::ScheduleDelayedWork(const NextWorkInfo&) {
  // The loop computes its own deadline from each DoWork report.
}

// Spins on IsSignaled without sleeping until the event fires or the smaller of the timeout and the
// busy-wait target has passed since start; false tells the caller to block instead.
bool MessagePumpDefault::BusyWaitOnEvent(TimeTicks start, TimeDelta timeout) {
  TRACE_EVENT("disabled-by-default-base", "BusyWait");
  const TimeDelta limit =
      timeout < busy_wait_target() ? timeout : busy_wait_target();
  for (;;) {
    if (event_.IsSignaled()) return true;
    if (TimeTicks::Now() - start >= limit) return false;
  }
}

}  // namespace base
