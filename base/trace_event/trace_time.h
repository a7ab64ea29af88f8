// Trace timestamps from the program's tick clock.
#ifndef BASE_TRACE_EVENT_TRACE_TIME_H_
#define BASE_TRACE_EVENT_TRACE_TIME_H_

#include <cstdint>

namespace base::trace_event {

// The tracing library's built-in monotonic clock.
inline constexpr uint32_t kTraceClockId = 3;

struct TraceTimestamp {
  uint32_t clock_id;
  int64_t nanoseconds;
};

// A tick value in microseconds as a trace timestamp, saturating at the
// limits of the nanosecond count.
TraceTimestamp TraceTimestampFromTimeTicks(int64_t tick_microseconds);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_TIME_H_
