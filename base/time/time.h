// Durations (TimeDelta), wall-clock time (Time), the monotonic clock
// (TimeTicks) and the current thread's CPU time (ThreadTicks). Each holds one
// signed 64-bit count of microseconds. The extreme values stand for plus and
// minus infinity: arithmetic saturates into them, an infinite operand keeps
// the result infinite, and combining the two infinities stops the process.
#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <limits>
#include <optional>
#include <type_traits>

#include "win32/types.h"

namespace base {

inline constexpr int64_t kHoursPerDay = 24;
inline constexpr int64_t kSecondsPerMinute = 60;
inline constexpr int64_t kMinutesPerHour = 60;
inline constexpr int64_t kSecondsPerHour = kSecondsPerMinute * kMinutesPerHour;
inline constexpr int64_t kMillisecondsPerSecond = 1000;
inline constexpr int64_t kMicrosecondsPerMillisecond = 1000;
inline constexpr int64_t kMicrosecondsPerSecond =
    kMicrosecondsPerMillisecond * kMillisecondsPerSecond;
inline constexpr int64_t kMicrosecondsPerMinute =
    kMicrosecondsPerSecond * kSecondsPerMinute;
inline constexpr int64_t kMicrosecondsPerHour =
    kMicrosecondsPerMinute * kMinutesPerHour;
inline constexpr int64_t kMicrosecondsPerDay =
    kMicrosecondsPerHour * kHoursPerDay;
inline constexpr int64_t kNanosecondsPerMicrosecond = 1000;

namespace time_internal {

inline constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

constexpr bool IsInfinite(int64_t value) {
  return value == kPlusInfinity || value == kMinusInfinity;
}

// Stops the process: +infinity and -infinity were combined, or a duration was
// made from NaN.
[[noreturn]] void UndefinedTimeArithmetic();

constexpr int64_t SaturatedAdd(int64_t a, int64_t b) {
  if (IsInfinite(a)) {
    if (IsInfinite(b) && a != b) UndefinedTimeArithmetic();
    return a;
  }
  if (IsInfinite(b)) return b;
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b < 0 ? kMinusInfinity : kPlusInfinity;
  }
  return sum;
}

constexpr int64_t SaturatedNegate(int64_t value) {
  if (value == kPlusInfinity) return kMinusInfinity;
  if (value == kMinusInfinity) return kPlusInfinity;
  return -value;
}

constexpr int64_t SaturatedSub(int64_t a, int64_t b) {
  return SaturatedAdd(a, SaturatedNegate(b));
}

// |count| units of |micros_per_unit| microseconds each, saturated.
template <typename T>
constexpr int64_t ToMicroseconds(T count, int64_t micros_per_unit) {
  if constexpr (std::is_floating_point_v<T>) {
    const double micros = static_cast<double>(count) *
                          static_cast<double>(micros_per_unit);
    if (micros != micros) UndefinedTimeArithmetic();
    // 2^63 is the first double past the finite range.
    if (micros >= 9223372036854775808.0) return kPlusInfinity;
    if (micros <= -9223372036854775808.0) return kMinusInfinity;
    return static_cast<int64_t>(micros);
  } else {
    static_assert(std::is_integral_v<T>);
    int64_t micros;
    if (__builtin_mul_overflow(count, micros_per_unit, &micros)) {
      return count < 0 ? kMinusInfinity : kPlusInfinity;
    }
    return micros;
  }
}

}  // namespace time_internal

class TimeDelta;
template <typename T>
constexpr TimeDelta Microseconds(T n);

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta FromInternalValue(int64_t microseconds) {
    return TimeDelta(microseconds);
  }
  static constexpr TimeDelta Max() {
    return TimeDelta(time_internal::kPlusInfinity);
  }
  static constexpr TimeDelta Min() {
    return TimeDelta(time_internal::kMinusInfinity);
  }
  // The largest and smallest durations that are not infinite.
  static constexpr TimeDelta FiniteMax() {
    return TimeDelta(time_internal::kPlusInfinity - 1);
  }
  static constexpr TimeDelta FiniteMin() {
    return TimeDelta(time_internal::kMinusInfinity + 1);
  }

  constexpr int64_t ToInternalValue() const { return delta_; }

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_positive() const { return delta_ > 0; }
  constexpr bool is_negative() const { return delta_ < 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kPlusInfinity; }
  constexpr bool is_min() const {
    return delta_ == time_internal::kMinusInfinity;
  }
  constexpr bool is_inf() const { return time_internal::IsInfinite(delta_); }

  // The absolute value; -infinity gives +infinity.
  constexpr TimeDelta magnitude() const {
    return delta_ < 0 ? TimeDelta(time_internal::SaturatedNegate(delta_))
                      : *this;
  }

  // Whole units, truncated toward zero. An infinite duration gives the
  // largest or smallest value of the result type.
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  int64_t InSeconds() const;
  int64_t InMilliseconds() const;
  // Rounded toward +infinity.
  int64_t InMillisecondsRoundedUp() const;
  constexpr int64_t InMicroseconds() const { return delta_; }
  int64_t InNanoseconds() const;
  // Fractions; an infinite duration gives an infinite double.
  double InSecondsF() const;
  double InMillisecondsF() const;
  double InMicrosecondsF() const;

  constexpr TimeDelta operator+(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedAdd(delta_, other.delta_));
  }
  constexpr TimeDelta operator-(TimeDelta other) const {
    return TimeDelta(time_internal::SaturatedSub(delta_, other.delta_));
  }
  constexpr TimeDelta operator-() const {
    return TimeDelta(time_internal::SaturatedNegate(delta_));
  }
  constexpr TimeDelta& operator+=(TimeDelta other) {
    return *this = *this + other;
  }
  constexpr TimeDelta& operator-=(TimeDelta other) {
    return *this = *this - other;
  }

  // Saturating; an infinite duration times 0 is 0, times anything else it
  // stays infinite with the sign of the product.
  template <typename T>
    requires std::is_arithmetic_v<T>
  TimeDelta operator*(T factor) const {
    if constexpr (std::is_floating_point_v<T>) {
      return MultiplyBy(static_cast<double>(factor));
    } else {
      return MultiplyBy(static_cast<int64_t>(factor));
    }
  }
  template <typename T>
    requires std::is_arithmetic_v<T>
  TimeDelta& operator*=(T factor) {
    return *this = *this * factor;
  }
  // Division by 0 gives the infinity of the duration's sign (0 for 0).
  TimeDelta operator/(int64_t divisor) const;
  TimeDelta& operator/=(int64_t divisor) { return *this = *this / divisor; }
  // The ratio of two durations.
  double operator/(TimeDelta other) const;
  // How many whole |other| fit in this, truncated toward zero.
  int64_t IntDiv(TimeDelta other) const;
  TimeDelta operator%(TimeDelta other) const;

  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  template <typename T>
  friend constexpr TimeDelta Microseconds(T n);

  constexpr explicit TimeDelta(int64_t microseconds) : delta_(microseconds) {}

  TimeDelta MultiplyBy(int64_t factor) const;
  TimeDelta MultiplyBy(double factor) const;

  int64_t delta_ = 0;
};

template <typename T>
  requires std::is_arithmetic_v<T>
TimeDelta operator*(T factor, TimeDelta delta) {
  return delta * factor;
}

// Durations from counts of units, integral or floating (fractions of a
// microsecond are truncated toward zero). Out-of-range counts saturate; NaN
// stops the process.
template <typename T>
constexpr TimeDelta Microseconds(T n) {
  return TimeDelta(time_internal::ToMicroseconds(n, 1));
}
template <typename T>
constexpr TimeDelta Milliseconds(T n) {
  return Microseconds(
      time_internal::ToMicroseconds(n, kMicrosecondsPerMillisecond));
}
template <typename T>
constexpr TimeDelta Seconds(T n) {
  return Microseconds(time_internal::ToMicroseconds(n, kMicrosecondsPerSecond));
}
template <typename T>
constexpr TimeDelta Minutes(T n) {
  return Microseconds(time_internal::ToMicroseconds(n, kMicrosecondsPerMinute));
}
template <typename T>
constexpr TimeDelta Hours(T n) {
  return Microseconds(time_internal::ToMicroseconds(n, kMicrosecondsPerHour));
}
template <typename T>
constexpr TimeDelta Days(T n) {
  return Microseconds(time_internal::ToMicroseconds(n, kMicrosecondsPerDay));
}
// Whole microseconds, truncated toward zero.
template <typename T>
constexpr TimeDelta Nanoseconds(T n) {
  if constexpr (std::is_floating_point_v<T>) {
    return Microseconds(n / static_cast<T>(kNanosecondsPerMicrosecond));
  } else {
    return Microseconds(static_cast<int64_t>(n) / kNanosecondsPerMicrosecond);
  }
}

namespace time_internal {

// What Time, TimeTicks and ThreadTicks share: a point on their clock, 0 being
// the null value, with saturating arithmetic against durations.
template <class TimeClass>
class TimeBase {
 public:
  constexpr bool is_null() const { return us_ == 0; }
  constexpr bool is_max() const { return us_ == kPlusInfinity; }
  constexpr bool is_min() const { return us_ == kMinusInfinity; }
  constexpr bool is_inf() const { return IsInfinite(us_); }

  static constexpr TimeClass Max() { return TimeClass(kPlusInfinity); }
  static constexpr TimeClass Min() { return TimeClass(kMinusInfinity); }

  constexpr int64_t ToInternalValue() const { return us_; }
  static constexpr TimeClass FromInternalValue(int64_t us) {
    return TimeClass(us);
  }

  // The distance from the clock's origin (the null value).
  constexpr TimeDelta since_origin() const {
    return TimeDelta::FromInternalValue(us_);
  }

  constexpr TimeDelta operator-(TimeClass other) const {
    return TimeDelta::FromInternalValue(SaturatedSub(us_, other.us_));
  }
  constexpr TimeClass operator+(TimeDelta delta) const {
    return TimeClass(SaturatedAdd(us_, delta.InMicroseconds()));
  }
  constexpr TimeClass operator-(TimeDelta delta) const {
    return TimeClass(SaturatedSub(us_, delta.InMicroseconds()));
  }
  constexpr TimeClass& operator+=(TimeDelta delta) {
    return static_cast<TimeClass&>(*this) = *this + delta;
  }
  constexpr TimeClass& operator-=(TimeDelta delta) {
    return static_cast<TimeClass&>(*this) = *this - delta;
  }

  constexpr auto operator<=>(const TimeBase&) const = default;

 protected:
  constexpr explicit TimeBase(int64_t us) : us_(us) {}

  int64_t us_;
};

}  // namespace time_internal

template <class TimeClass>
constexpr TimeClass operator+(TimeDelta delta,
                              time_internal::TimeBase<TimeClass> time) {
  return time + delta;
}

// Wall-clock time: microseconds since 1601-01-01 00:00 UTC, the FILETIME
// epoch.
class Time : public time_internal::TimeBase<Time> {
 public:
  // Microseconds from the FILETIME epoch to the Unix epoch, 1970-01-01 UTC.
  static constexpr int64_t kTimeTToMicrosecondsOffset = 11644473600000000;

  // A calendar time. Fields count from 1 for month (1-12) and day of month
  // (1-31); day of week is 0 for Sunday. Seconds never exceed 59.
  struct Exploded {
    int year;
    int month;
    int day_of_week;
    int day_of_month;
    int hour;
    int minute;
    int second;
    int millisecond;

    // Whether every field is in its range (day of week included); the day
    // of the month is not compared with the month's length here.
    bool HasValidValues() const;
  };

  constexpr Time() : TimeBase(0) {}

  // The current time, read through the process's time function.
  static Time Now();

  static constexpr Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }
  // Whole seconds since the Unix epoch; ToTimeT rounds toward the past and
  // gives the extreme time_t values for the infinities.
  static Time FromTimeT(time_t seconds);
  time_t ToTimeT() const;
  static Time FromSecondsSinceUnixEpoch(double seconds);
  double InSecondsFSinceUnixEpoch() const;
  static Time FromMillisecondsSinceUnixEpoch(int64_t milliseconds);
  // Rounds toward the past.
  int64_t InMillisecondsSinceUnixEpoch() const;

  // FILETIME counts 100-nanosecond units. 0 is the null time and all bits
  // set is +infinity, both ways. A time too far from the epoch for the
  // count saturates to all bits set (after it) or to the most negative
  // count (before it).
  static Time FromFileTime(win32::FILETIME file_time);
  win32::FILETIME ToFileTime() const;

  // Asks for (true) or gives back (false) the 8 ms system timer period; the
  // period is requested while at least one request is outstanding. Returns
  // true.
  static bool ActivateHighResolutionTimer(bool activate);

  // The calendar time in UTC or in the machine's local time zone, to the
  // millisecond. A time outside the calendar's range (before 1601, after
  // 30827, infinite) explodes to all zeros, which HasValidValues refuses.
  void UTCExplode(Exploded* exploded) const;
  void LocalExplode(Exploded* exploded) const;
  // False, with the null time, for fields out of range or a date that does
  // not exist. The day of week is ignored.
  static bool FromUTCExploded(const Exploded& exploded, Time* time);
  static bool FromLocalExploded(const Exploded& exploded, Time* time);

 private:
  friend class time_internal::TimeBase<Time>;
  constexpr explicit Time(int64_t us) : TimeBase(us) {}
};

// The monotonic clock, for intervals and deadlines. Its origin is
// unspecified; every value of a process comes from one source.
class TimeTicks : public time_internal::TimeBase<TimeTicks> {
 public:
  constexpr TimeTicks() : TimeBase(0) {}

  // Reads the process's ticks function; the first read chooses the source.
  static TimeTicks Now();
  // Reads the chosen source directly.
  static TimeTicks NowIgnoringOverride();
  // Whether the source is the high-resolution performance counter; chooses
  // the source when no tick was read yet.
  static bool IsHighResolution();

 private:
  friend class time_internal::TimeBase<TimeTicks>;
  constexpr explicit TimeTicks(int64_t us) : TimeBase(us) {}
};

// CPU time consumed by the current thread.
class ThreadTicks : public time_internal::TimeBase<ThreadTicks> {
 public:
  constexpr ThreadTicks() : TimeBase(0) {}

  static bool IsSupported() { return true; }
  // The null value until the time-stamp counter's rate is known (about
  // 50 ms after the first read of this process).
  static ThreadTicks Now();

 private:
  friend class time_internal::TimeBase<ThreadTicks>;
  constexpr explicit ThreadTicks(int64_t us) : TimeBase(us) {}
};

// Whether the CPU's time-stamp counter runs at a constant rate in every
// power state; read once per process.
bool HasNonStopTimeStampCounter();

// Time-stamp-counter ticks per second, measured against the performance
// counter; 0 until at least 50 ms separate the first call and this one.
double TscTicksPerSecond();

// ---- The switch that forces the high-resolution tick source.

inline constexpr char kForceHighResTimeTicksSwitch[] =
    "force-high-res-timeticks";

// What the process's command line says about that switch.
enum class HighResTicksSwitch {
  kNoCommandLine,  // the process command line does not exist (yet)
  kAbsent,         // it exists without the switch
  kEnabled,        // the switch has the value "enabled"
  kOtherValue,     // the switch has any other value
};
using HighResTicksSwitchQuery = HighResTicksSwitch (*)();

// The query that the monotonic clock asks once, when it chooses its source:
// the counter is forced for kEnabled; for kAbsent a coin toss decides;
// without a query, or for kNoCommandLine, nothing is forced. The command
// line, which lies above the clocks, installs the query that reads the
// process command line when the program starts (base/tier_hooks.cc); tests
// replace it (null: no query).
void SetHighResTicksSwitchQuery(HighResTicksSwitchQuery query);

// For tests: forgets the chosen tick source, its rollover state and the
// wall clock's origin, so the next read starts afresh. With a value,
// |nonstop_tsc| stands for the CPU's answer from then on; without one the
// CPU answers again.
void ResetClocksForTesting(std::optional<bool> nonstop_tsc = std::nullopt);

std::ostream& operator<<(std::ostream& out, TimeDelta delta);
std::ostream& operator<<(std::ostream& out, Time time);
std::ostream& operator<<(std::ostream& out, TimeTicks ticks);
std::ostream& operator<<(std::ostream& out, ThreadTicks ticks);

}  // namespace base

#endif  // BASE_TIME_TIME_H_
