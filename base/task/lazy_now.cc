/*
 * Reads the clock on the first Now call and returns that same time afterwards.
 */
#include "base/task/lazy_now.h"

#include "base/check.h"
#include "base/time/tick_clock.h"

namespace base {

TimeTicks LazyNow::Now() {
  if (!has_value_) {
    CHECK(clock_ != nullptr);
    now_ = clock_->NowTicks();
    has_value_ = true;
  }
  return now_;
}

}  // namespace base
