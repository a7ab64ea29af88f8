/*
 * Converts microsecond ticks to nanoseconds on the trace clock, clamping to the int64 limits
 * instead of wrapping when multiplying by 1000 overflows.
 */
#include "base/trace_event/trace_time.h"

#include <limits>

namespace base::trace_event {

TraceTimestamp TraceTimestampFromTimeTicks(int64_t tick_microseconds) {
  int64_t nanoseconds;
  if (__builtin_mul_overflow(tick_microseconds, int64_t{1000}, &nanoseconds)) {
    // The clamp follows the input's sign: 2^62 microseconds gives the maximum, and -(2^62) gives
    // the minimum.
    nanoseconds = tick_microseconds >= 0
                      ? std::numeric_limits<int64_t>::max()
                      : std::numeric_limits<int64_t>::min();
  }
  return {kTraceClockId, nanoseconds};
}

}  // namespace base::trace_event
