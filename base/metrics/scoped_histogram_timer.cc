/*
 * Times a scope. The constructor reads the monotonic clock, and the destructor works out the
 * elapsed time and adds it to a histogram chosen by `kind_`. That histogram is fetched or created
 * by name with the targeted flag.
 */
#include "base/metrics/scoped_histogram_timer.h"

#include "base/metrics/histogram.h"

namespace base {

ScopedHistogramTimer::ScopedHistogramTimer(std::string_view name, Kind kind)
    : start_(TimeTicks::Now()), kind_(kind), name_(name) {}

ScopedHistogramTimer::~ScopedHistogramTimer() {
  // With an empty name, nothing is measured or created.
  if (name_.empty()) return;
  const TimeDelta elapsed = TimeTicks::Now() - start_;
  constexpr int32_t kFlags = HistogramBase::kTargetedFlag;
  TimeDelta maximum;
  switch (kind_) {
  case Kind::kMicroseconds:
    // The layout is 50 buckets from 1 to 10,000,000 us. The tests show that nothing is added on a
    // clock that is not high resolution.
    Histogram::FactoryGet(name_, 1, 10000000, 50, kFlags)
        ->AddTimeMicrosecondsIfHighResolution(elapsed);
    return;
  case Kind::kShortTimes:
    maximum = Seconds(10);
    break;
  case Kind::kMediumTimes:
    maximum = Minutes(3);
    break;
  case Kind::kLongTimes:
    maximum = Hours(1);
    break;
  default:
    return;  // any other kind records nothing
  }
  // Every millisecond kind shares 50 buckets from 1 ms up to its own maximum. For example, short
  // times run from 1 ms to 10 s.
  Histogram::FactoryTimeGet(name_, Milliseconds(1), maximum, 50, kFlags)
      ->AddTimeMilliseconds(elapsed);
}

}  // namespace base
