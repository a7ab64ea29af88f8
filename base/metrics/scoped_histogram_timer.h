// Records into a histogram how long the scope that holds it took.
#ifndef BASE_METRICS_SCOPED_HISTOGRAM_TIMER_H_
#define BASE_METRICS_SCOPED_HISTOGRAM_TIMER_H_

#include <string>
#include <string_view>

#include "base/time/time.h"

namespace base {

class ScopedHistogramTimer {
 public:
  // The histogram's layout.
  enum class Kind : int {
    kMicroseconds = 0,  // 1 us to 10 s, high-resolution clocks only
    kShortTimes = 1,    // 1 ms to 10 s
    kMediumTimes = 2,   // 1 ms to 3 min
    kLongTimes = 3,     // 1 ms to 1 h
  };

  // An empty name records nothing.
  ScopedHistogramTimer(std::string_view name, Kind kind);
  ScopedHistogramTimer(const ScopedHistogramTimer&) = delete;
  ScopedHistogramTimer& operator=(const ScopedHistogramTimer&) = delete;
  ~ScopedHistogramTimer();

 private:
  const TimeTicks start_;
  const Kind kind_;
  const std::string name_;
};

}  // namespace base

#endif  // BASE_METRICS_SCOPED_HISTOGRAM_TIMER_H_
