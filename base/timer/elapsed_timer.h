// Measures the time since it was made (or last started) on the monotonic
// clock.
#ifndef BASE_TIMER_ELAPSED_TIMER_H_
#define BASE_TIMER_ELAPSED_TIMER_H_

#include "base/time/time.h"

namespace base {

class ElapsedTimer {
 public:
  ElapsedTimer();

  // Restarts the measurement now.
  void Start();
  // Now minus the start, saturating.
  TimeDelta Elapsed() const;

  TimeTicks start_time() const { return start_time_; }

 private:
  TimeTicks start_time_;
};

}  // namespace base

#endif  // BASE_TIMER_ELAPSED_TIMER_H_
