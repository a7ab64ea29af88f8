/*
 * Holds the out-of-line parts of the time types: conversions of a duration into whole or
 * fractional units, multiplication and division that respect the infinities, conversions of Time
 * to the Unix epoch and to FILETIME counts, and printing. The unnamed-namespace helpers do the
 * shared unit arithmetic: InUnits truncates and clamps, InUnitsF divides as a double, and FloorDiv
 * rounds toward the past. Each operation tests for an infinite operand before doing any
 * arithmetic, so the infinities never reach a division or multiplication as ordinary numbers.
 * Combinations with no defined result go to UndefinedTimeArithmetic, which stops the process.
 */
#include "base/time/time.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

#include "base/check.h"

namespace base {

namespace time_internal {

void UndefinedTimeArithmetic() {
  CHECK(false) << "+infinity and -infinity combined, or a NaN duration";
  __builtin_unreachable();
}

}  // namespace time_internal

namespace {

using time_internal::kMinusInfinity;
using time_internal::kPlusInfinity;

// |value| / |divisor| truncated toward zero, clamped to T; the infinities
// give T's extremes.
template <typename T>
T InUnits(int64_t value, int64_t divisor) {
  // The infinities are tested before dividing, because dividing them would give a finite value;
  // for example, Max() / kMicrosecondsPerDay would otherwise be about 106 million days.
  if (value == kPlusInfinity) return std::numeric_limits<T>::max();
  if (value == kMinusInfinity) return std::numeric_limits<T>::min();
  const int64_t units = value / divisor;
  // Clamping matters for int results: a finite duration near 2^63 microseconds is about 2.56e9
  // hours, which is more than the int maximum of 2147483647.
  if (units > std::numeric_limits<T>::max()) {
    return std::numeric_limits<T>::max();
  }
  if (units < std::numeric_limits<T>::min()) {
    return std::numeric_limits<T>::min();
  }
  return static_cast<T>(units);
}

double InUnitsF(int64_t value, double divisor) {
  if (value == kPlusInfinity) return std::numeric_limits<double>::infinity();
  if (value == kMinusInfinity) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(value) / divisor;
}

// Division rounding toward -infinity.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  // For example, -1500 / 1000 truncates to -1; the remainder -500 is not zero and the value is
  // negative, so the result is -2.
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

// ---- TimeDelta

int TimeDelta::InDays() const { return InUnits<int>(delta_, kMicrosecondsPerDay); }

int TimeDelta::InHours() const {
  return InUnits<int>(delta_, kMicrosecondsPerHour);
}

int TimeDelta::InMinutes() const {
  return InUnits<int>(delta_, kMicrosecondsPerMinute);
}

int64_t TimeDelta::InSeconds() const {
  return InUnits<int64_t>(delta_, kMicrosecondsPerSecond);
}

int64_t TimeDelta::InMilliseconds() const {
  return InUnits<int64_t>(delta_, kMicrosecondsPerMillisecond);
}

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  // Infinities go through InMilliseconds so that they keep the extreme values; kPlusInfinity %
  // 1000 is 807, so the rounding below would otherwise add 1 to a value that is not the maximum.
  if (is_inf()) return InMilliseconds();
  const int64_t truncated = delta_ / kMicrosecondsPerMillisecond;
  // The remainder takes the sign of delta_, so only positive remainders round up: 1500 µs gives 2,
  // and -1500 µs gives -1, because truncating toward zero already rounds a negative value up.
  return delta_ % kMicrosecondsPerMillisecond > 0 ? truncated + 1 : truncated;
}

int64_t TimeDelta::InNanoseconds() const {
  return time_internal::ToMicroseconds(delta_, kNanosecondsPerMicrosecond);
}

double TimeDelta::InSecondsF() const {
  return InUnitsF(delta_, kMicrosecondsPerSecond);
}

double TimeDelta::InMillisecondsF() const {
  return InUnitsF(delta_, kMicrosecondsPerMillisecond);
}

double TimeDelta::InMicrosecondsF() const { return InUnitsF(delta_, 1); }

TimeDelta TimeDelta::MultiplyBy(int64_t factor) const {
  if (factor == 0) return TimeDelta();
  // The result takes the sign of the product: -infinity times -3 gives Max().
  if (is_inf()) return (delta_ < 0) == (factor < 0) ? Max() : Min();
  return TimeDelta(time_internal::ToMicroseconds(delta_, factor));
}

TimeDelta TimeDelta::MultiplyBy(double factor) const {
  if (factor == 0) return TimeDelta();
  if (is_inf()) {
    // factor != factor is true only for NaN. A finite duration multiplied by NaN is caught inside
    // ToMicroseconds instead.
    if (factor != factor) time_internal::UndefinedTimeArithmetic();
    return (delta_ < 0) == (factor < 0) ? Max() : Min();
  }
  // The arguments are swapped so that the product is formed in double and then saturated at 2^63.
  return TimeDelta(time_internal::ToMicroseconds(factor, delta_));
}

TimeDelta TimeDelta::operator/(int64_t divisor) const {
  if (divisor == 0) {
    // 0 / 0 gives 0; any other duration divided by 0 gives the infinity of its own sign.
    if (delta_ == 0) return TimeDelta();
    return delta_ > 0 ? Max() : Min();
  }
  if (is_inf()) return (delta_ < 0) == (divisor < 0) ? Max() : Min();
  // The one quotient that overflows: the finite minimum over -1.
  if (divisor == -1) return -*this;
  return TimeDelta(delta_ / divisor);
}

double TimeDelta::operator/(TimeDelta other) const {
  // Infinite durations become infinite doubles here, so Max() / Max() gives NaN and a zero |other|
  // gives an infinite or NaN ratio; this operator does not check for these cases.
  return InMicrosecondsF() / other.InMicrosecondsF();
}

int64_t TimeDelta::IntDiv(TimeDelta other) const {
  CHECK(!other.is_zero());
  if (is_inf() || other.is_inf()) {
    const double ratio = *this / other;
    if (std::isnan(ratio)) time_internal::UndefinedTimeArithmetic();
    // An infinite ratio is returned as the int64 extremes. A finite duration divided by an
    // infinite one gives a ratio of 0.
    if (ratio >= 9223372036854775808.0) return kPlusInfinity;
    if (ratio <= -9223372036854775808.0) return kMinusInfinity;
    return static_cast<int64_t>(ratio);
  }
  return delta_ / other.delta_;
}

TimeDelta TimeDelta::operator%(TimeDelta other) const {
  CHECK(!other.is_zero());
  if (is_inf()) time_internal::UndefinedTimeArithmetic();
  // A finite duration fits zero times into an infinite one, so the whole duration is the
  // remainder.
  if (other.is_inf()) return *this;
  return TimeDelta(delta_ % other.delta_);
}

// ---- Time: Unix epoch

Time Time::FromTimeT(time_t seconds) {
  return UnixEpoch() + Seconds(static_cast<int64_t>(seconds));
}

time_t Time::ToTimeT() const {
  if (is_max()) return std::numeric_limits<time_t>::max();
  if (is_min()) return std::numeric_limits<time_t>::min();
  // FloorDiv makes times before the epoch round toward the past: 1.5 s before the epoch gives -2,
  // not -1.
  return static_cast<time_t>(FloorDiv((*this - UnixEpoch()).InMicroseconds(),
                                      kMicrosecondsPerSecond));
}

Time Time::FromSecondsSinceUnixEpoch(double seconds) {
  return UnixEpoch() + Seconds(seconds);
}

double Time::InSecondsFSinceUnixEpoch() const {
  return (*this - UnixEpoch()).InSecondsF();
}

Time Time::FromMillisecondsSinceUnixEpoch(int64_t milliseconds) {
  return UnixEpoch() + Milliseconds(milliseconds);
}

int64_t Time::InMillisecondsSinceUnixEpoch() const {
  const TimeDelta since_epoch = *this - UnixEpoch();
  if (since_epoch.is_inf()) return since_epoch.InMilliseconds();
  return FloorDiv(since_epoch.InMicroseconds(), kMicrosecondsPerMillisecond);
}

// ---- Time: FILETIME

Time Time::FromFileTime(win32::FILETIME file_time) {
  // FILETIME splits the 64-bit count across two 32-bit halves.
  const uint64_t count = (uint64_t{file_time.dwHighDateTime} << 32) |
                         file_time.dwLowDateTime;
  if (count == 0) return Time();
  if (count == ~uint64_t{0}) return Max();
  // Dividing by 10 turns 100-ns units into microseconds, truncating: a count of 15 gives 1 µs.
  return Time(static_cast<int64_t>(count) / 10);
}

win32::FILETIME Time::ToFileTime() const {
  uint64_t count;
  if (is_null()) {
    count = 0;
  } else if (is_max()) {
    count = ~uint64_t{0};
  } else {
    // A count of 100-ns units must fit the signed 64-bit FILETIME range;
    // times beyond it (and -infinity) saturate instead of wrapping into an
    // unrelated date.
    int64_t signed_count;
    if (__builtin_mul_overflow(us_, int64_t{10}, &signed_count)) {
      count = us_ > 0 ? ~uint64_t{0} : uint64_t{1} << 63;
    } else {
      count = static_cast<uint64_t>(signed_count);
    }
  }
  // The halves are split in the same way FromFileTime joins them.
  return win32::FILETIME{static_cast<win32::DWORD>(count),
                         static_cast<win32::DWORD>(count >> 32)};
}

bool Time::Exploded::HasValidValues() const {
  return month >= 1 && month <= 12 && day_of_week >= 0 && day_of_week <= 6 &&
         day_of_month >= 1 && day_of_month <= 31 && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
         millisecond >= 0 && millisecond <= 999;
}

// ---- Printing

std::ostream& operator<<(std::ostream& out, TimeDelta delta) {
  if (delta.is_max()) return out << "inf s";
  if (delta.is_min()) return out << "-inf s";
  return out << delta.InSecondsF() << " s";
}

std::ostream& operator<<(std::ostream& out, Time time) {
  if (time.is_inf()) return out << (time.is_max() ? "inf" : "-inf");
  Time::Exploded exploded;
  time.UTCExplode(&exploded);
  // A time outside the calendar's range explodes to zeros, so it is printed as its raw microsecond
  // count instead.
  if (!exploded.HasValidValues()) {
    return out << "time(" << time.ToInternalValue() << " us)";
  }
  // The longest valid text, with a five-digit year such as 30827, takes 28 characters.
  char text[40];
  snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC",
           exploded.year, exploded.month, exploded.day_of_month,
           exploded.hour, exploded.minute, exploded.second,
           exploded.millisecond);
  return out << text;
}

std::ostream& operator<<(std::ostream& out, TimeTicks ticks) {
  return out << "ticks(" << ticks.since_origin() << ")";
}

std::ostream& operator<<(std::ostream& out, ThreadTicks ticks) {
  return out << "thread ticks(" << ticks.since_origin() << ")";
}

}  // namespace base
