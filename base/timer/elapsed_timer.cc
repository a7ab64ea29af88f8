/*
 * Stores a monotonic start tick, reset by Start, and measures time since it.
 */
#include "base/timer/elapsed_timer.h"

namespace base {

ElapsedTimer::ElapsedTimer() : start_time_(TimeTicks::Now()) {}

void ElapsedTimer::Start() { start_time_ = TimeTicks::Now(); }

TimeDelta ElapsedTimer::Elapsed() const {
  return TimeTicks::Now() - start_time_;
}

}  // namespace base
