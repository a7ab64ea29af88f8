/*
 * Tests for the time types: saturating TimeDelta arithmetic, conversions between Time and
 * FILETIME, time_t and calendar fields, and the clock sources behind Time, TimeTicks and
 * ThreadTicks. Most tests are tables of cases, each traced through one operation and checked
 * against a precomputed result. The clock tests drive the win32 test hooks to fix the counter,
 * tick count and system time. They call ResetClocksForTesting before each scenario because the
 * tick source is chosen once and then cached in process-wide state. ClockTest's SetUp and TearDown
 * keep that state from leaking between tests.
 */
#include "base/time/time.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/default_tick_clock.h"
#include "base/timer/elapsed_timer.h"
#include "win32/kernel32/clock.h"
#include "win32/winmm/timer_period.h"

namespace base {
namespace {

// kMax and kMin are the internal values of the infinities, so these expectations check saturation
// onto infinity, not ordinary wraparound.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Joins the two 32-bit halves of a FILETIME, high word first, so table entries can be written as
// one 64-bit number.
uint64_t Quad(win32::FILETIME time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// Inverse of Quad: the low 32 bits go to dwLowDateTime and the high 32 bits to dwHighDateTime.
win32::FILETIME FileTime(uint64_t quad) {
  return {static_cast<win32::DWORD>(quad),
          static_cast<win32::DWORD>(quad >> 32)};
}

// ---- TimeDelta

TEST(TimeDeltaTest, SaturatingAdditionAndSubtraction) {
  // Each row is a op b in microseconds with the expected saturated result; op is only '+' or '-'.
  struct Case {
    int64_t a;
    char op;
    int64_t b;
    int64_t expected;
  } cases[] = {
      {kMax, '+', 1, kMax},
      {kMax, '-', 1, kMax},
      {kMax, '+', kMax, kMax},
      {kMin, '+', 1, kMin},
      {kMin, '-', kMax, kMin},
      {kMax, '-', kMin, kMax},
      {kMax - 1, '+', 1, kMax},           // finite max + 1 reaches infinity
      {kMin + 1, '-', 1, kMin},
      {kMax - 5, '+', 10, kMax},          // overflow saturates
      {kMin + 5, '-', 10, kMin},
      {-5, '-', kMax, kMin},              // subtracting +infinity
      {5, '-', kMin, kMax},               // subtracting -infinity
      {kMax - 10, '-', -20, kMax},
      {kMin + 10, '+', -20, kMin},
      {1000, '-', 2500, -1500},
      {0, '-', kMax - 1, kMin + 2},       // finite negation stays finite
  };
  for (const Case& c : cases) {
    const TimeDelta a = Microseconds(c.a);
    const TimeDelta b = Microseconds(c.b);
    // Any op other than '+' is treated as subtraction.
    const TimeDelta result = c.op == '+' ? a + b : a - b;
    EXPECT_EQ(result.InMicroseconds(), c.expected)
        << c.a << " " << c.op << " " << c.b;
  }
  // Negating an infinity flips it to the other infinity instead of overflowing.
  EXPECT_TRUE((-TimeDelta::Max()).is_min());
  EXPECT_TRUE((-TimeDelta::Min()).is_max());
  EXPECT_TRUE(TimeDelta::Min().magnitude().is_max());
  // The finite minimum's negation lands on +infinity.
  EXPECT_TRUE(TimeDelta::FiniteMin().magnitude().is_max());
  // FiniteMax is kMax - 1, so its negation is -kMax + 1, which is kMin + 2, and the result stays
  // finite.
  EXPECT_EQ((-TimeDelta::FiniteMax()).InMicroseconds(), kMin + 2);
}

// Each row pairs an already computed TimeDelta with its expected microseconds.
// Minutes(153722867280913) is 9223372036854780000 us, just above kMax, so it saturates.
TEST(TimeDeltaTest, SaturatingFactoriesAndScaling) {
  struct Case {
    TimeDelta actual;
    int64_t expected;
  } cases[] = {
      {Seconds(kMax), kMax},
      {Days(-kMax), kMin},
      {Minutes(int64_t{153722867280913}), kMax},  // just past the range
      {Hours(2), 7200000000},
      {Seconds(1.5), 1500000},
      {Milliseconds(-0.0015), -1},                // truncated toward zero
      {Seconds(1e300), kMax},
      {Seconds(-1e300), kMin},
      {Seconds(std::numeric_limits<double>::infinity()), kMax},
      {Nanoseconds(1999), 1},
      {Nanoseconds(-1999), -1},
      {Seconds(1) * kMax, kMax},
      {Microseconds(-3) * kMax, kMin},
      {TimeDelta::Max() * -2, kMin},
      {TimeDelta::Min() * -2, kMax},
      {TimeDelta::Max() * 0, 0},
      {Seconds(3) * 0.5, 1500000},
      {TimeDelta::Max() * 0.5, kMax},
      {Seconds(3) / 2, 1500000},
      {Seconds(3) / 0, kMax},
      {Seconds(-3) / 0, kMin},
      {TimeDelta() / 0, 0},
      {TimeDelta::Max() / -5, kMin},
      {TimeDelta::FiniteMin() / -1, kMax},  // -(min + 1) is finite max
      {Seconds(7) % Seconds(2), 1000000},
  };
  // The index is printed because the rows have no other label.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].actual.InMicroseconds(), cases[i].expected)
        << "case " << i;
  }
  // IntDiv truncates: 7 s / 2 s is 3. An infinite dividend yields kMax.
  EXPECT_EQ(Seconds(7).IntDiv(Seconds(2)), 3);
  EXPECT_EQ(TimeDelta::Max().IntDiv(Seconds(1)), kMax);
  EXPECT_DOUBLE_EQ(Seconds(3) / Seconds(2), 1.5);
  // Checked at compile time, so the factories and operator+ must be constexpr.
  static_assert(Milliseconds(2) + Microseconds(5) == Microseconds(2005));
}

// Each row gives one delta and its value in several units. The rounded-up column differs only when
// a remainder exists, e.g. 1999 us gives 1 ms truncated and 2 ms rounded up.
TEST(TimeDeltaTest, Conversions) {
  struct Case {
    TimeDelta delta;
    int64_t milliseconds;
    int64_t milliseconds_up;
    int64_t seconds;
    int hours;
    int days;
  } cases[] = {
      {Microseconds(1999), 1, 2, 0, 0, 0},
      {Microseconds(-1999), -1, -1, 0, 0, 0},
      {Microseconds(1000), 1, 1, 0, 0, 0},
      {Hours(49), 176400000, 176400000, 176400, 49, 2},
      {Hours(-49), -176400000, -176400000, -176400, -49, -2},
      {TimeDelta::Max(), kMax, kMax, kMax, INT_MAX, INT_MAX},
      {TimeDelta::Min(), kMin, kMin, kMin, INT_MIN, INT_MIN},
      {TimeDelta::FiniteMax(), kMax / 1000, kMax / 1000 + 1, kMax / 1000000,
       INT_MAX, 106751991},
  };
  for (const Case& c : cases) {
    // Tags any failure with the delta's microseconds, since a row has no name.
    SCOPED_TRACE(c.delta.InMicroseconds());
    EXPECT_EQ(c.delta.InMilliseconds(), c.milliseconds);
    // For -1999 us rounding up gives -1, so the rounding is toward positive infinity, not away
    // from zero.
    EXPECT_EQ(c.delta.InMillisecondsRoundedUp(), c.milliseconds_up);
    EXPECT_EQ(c.delta.InSeconds(), c.seconds);
    EXPECT_EQ(c.delta.InHours(), c.hours);
    EXPECT_EQ(c.delta.InDays(), c.days);
  }
  // Floating conversions turn the infinities into IEEE infinities, not large finite numbers.
  EXPECT_EQ(TimeDelta::Max().InSecondsF(),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(TimeDelta::Min().InMillisecondsF(),
            -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(Milliseconds(1500).InSecondsF(), 1.5);
  EXPECT_EQ(Microseconds(7).InNanoseconds(), 7000);
  EXPECT_EQ(TimeDelta::Max().InNanoseconds(), kMax);
}

// Plain checks trap without a message.
TEST(TimeDeltaDeathTest, OppositeInfinitiesStop) {
  // Adding or subtracting opposite infinities has no defined result, so the process must die. The
  // empty pattern accepts any death output.
  EXPECT_DEATH((void)(TimeDelta::Max() + TimeDelta::Min()), "");
  EXPECT_DEATH((void)(TimeDelta::Max() - TimeDelta::Max()), "");
  EXPECT_DEATH((void)(Time::Max() - Time::Max()), "");
  EXPECT_DEATH((void)(TimeTicks::Min() + TimeDelta::Max()), "");
  // A NaN has no TimeDelta value and must stop the process too.
  EXPECT_DEATH((void)Seconds(std::nan("")), "");
}

TEST(TimeTest, InfiniteOperandsStayInfinite) {
  // A finite offset never moves an infinite Time or TimeTicks back into the finite range.
  EXPECT_TRUE((Time::Max() + Seconds(-5)).is_max());
  EXPECT_TRUE((Time::Min() - Hours(1)).is_min());
  EXPECT_TRUE((Time() - Time::Max()).is_min());
  EXPECT_TRUE((TimeTicks::Max() - TimeTicks()).is_max());
  // kMax - 1 + 2 us overflows and saturates to +infinity.
  EXPECT_TRUE((TimeTicks::FromInternalValue(kMax - 1) + Microseconds(2))
                  .is_max());
  // Seconds(2) is 2000000 us, so the sum's internal value is 5 + 2000000 = 2000005. Adding with
  // the delta on the left must also be supported.
  EXPECT_EQ(Seconds(2) + TimeTicks::FromInternalValue(5),
            TimeTicks::FromInternalValue(2000005));
}

// ---- Time: FILETIME and Unix epoch

TEST(TimeTest, FileTimeConversions) {
  // file_time counts 100 ns units since 1601; time is the expected internal value in microseconds.
  // round_trips is false when units are lost by the division by 10.
  struct Case {
    uint64_t file_time;
    int64_t time;
    bool round_trips;
  } cases[] = {
      {0, 0, true},                                  // the null time
      {~uint64_t{0}, kMax, true},                    // +infinity
      {10, 1, true},
      {15, 1, false},                                // 100 ns units truncate
      {116444736000000000, Time::kTimeTToMicrosecondsOffset, true},
      {0x7FFFFFFFFFFFFFEE, 922337203685477579, true},  // the largest valid
      {0xFFFFFFFFFFFFFFF6, -1, true},                // before 1601
  };
  // Each quad is decoded and, for lossless rows, encoded again to check that the quad is
  // reproduced exactly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_time);
    const Time time = Time::FromFileTime(FileTime(c.file_time));
    EXPECT_EQ(time.ToInternalValue(), c.time);
    if (c.round_trips) {
      EXPECT_EQ(Quad(time.ToFileTime()), c.file_time);
    }
  }
  // A zero FILETIME must decode to the null Time, not a valid instant at 1601.
  EXPECT_TRUE(Time::FromFileTime(FileTime(0)).is_null());
}

// Encoding multiplies by 10. Values whose product leaves the int64 range saturate: positive ones
// to all ones, negative ones to 1 << 63.
TEST(TimeTest, ToFileTimeSaturatesAtTheExtremes) {
  struct Case {
    int64_t time;
    uint64_t file_time;
  } cases[] = {
      {kMax - 1, ~uint64_t{0}},            // times 10 overflows: +infinity
      {922337203685477581, ~uint64_t{0}},  // the first that overflows
      {kMin, uint64_t{1} << 63},           // -infinity
      {kMin + 1, uint64_t{1} << 63},
      {-922337203685477581, uint64_t{1} << 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quad(Time::FromInternalValue(c.time).ToFileTime()), c.file_time)
        << c.time;
  }
}

// Time::UnixEpoch is the FILETIME origin plus kTimeTToMicrosecondsOffset, so time_t 0 and the
// epoch must coincide.
TEST(TimeTest, UnixEpochConversions) {
  EXPECT_EQ(Time::FromTimeT(0), Time::UnixEpoch());
  EXPECT_EQ(Time::FromTimeT(86400), Time::UnixEpoch() + Days(1));
  EXPECT_EQ(Time::FromTimeT(-1).ToTimeT(), -1);
  // Rounding toward the past: 1 us before the epoch is second -1.
  EXPECT_EQ((Time::UnixEpoch() - Microseconds(1)).ToTimeT(), -1);
  EXPECT_EQ((Time::UnixEpoch() + Microseconds(999999)).ToTimeT(), 0);
  // Infinite times map to the extreme time_t values rather than overflowing.
  EXPECT_EQ(Time::Max().ToTimeT(), std::numeric_limits<time_t>::max());
  EXPECT_EQ(Time::Min().ToTimeT(), std::numeric_limits<time_t>::min());
  // The null Time sits at 1601, which is 11644473600 seconds before the Unix epoch.
  EXPECT_EQ(Time().ToTimeT(), -11644473600);

  EXPECT_EQ(Time::FromMillisecondsSinceUnixEpoch(1500)
                .InMillisecondsSinceUnixEpoch(),
            1500);
  // Milliseconds before the epoch are floored as well: -1 us becomes -1 ms.
  EXPECT_EQ((Time::UnixEpoch() - Microseconds(1))
                .InMillisecondsSinceUnixEpoch(),
            -1);
  EXPECT_DOUBLE_EQ(Time::FromSecondsSinceUnixEpoch(1.25)
                       .InSecondsFSinceUnixEpoch(),
                   1.25);
  // Out-of-range doubles saturate to Time::Max.
  EXPECT_TRUE(Time::FromSecondsSinceUnixEpoch(1e300).is_max());
}

// ---- Time: calendar

class ExplodedTimeTest : public testing::Test {
 protected:
  // Restores the zone bias, because a test that changes it would otherwise shift the local times
  // of later tests.
  void TearDown() override { win32::SetTimeZoneBiasForTesting(0, true); }
};

// Compares the eight fields a table row sets. The order year, month, day_of_week, day_of_month,
// hour, minute, second, millisecond matches the brace initialisers below.
bool SameFields(const Time::Exploded& a, const Time::Exploded& b) {
  return a.year == b.year && a.month == b.month &&
         a.day_of_week == b.day_of_week && a.day_of_month == b.day_of_month &&
         a.hour == b.hour && a.minute == b.minute && a.second == b.second &&
         a.millisecond == b.millisecond;
}

// Each row explodes an internal value to UTC fields and converts the fields back. The same value
// must come out, so whole-millisecond times survive the round trip.
TEST_F(ExplodedTimeTest, UtcExplodeAndBack) {
  struct Case {
    int64_t time;
    Time::Exploded exploded;
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},  // a Monday
      {Time::kTimeTToMicrosecondsOffset, {1970, 1, 4, 1, 0, 0, 0, 0}},
      // 2000-02-29 12:34:56.789, a Tuesday.
      {Time::kTimeTToMicrosecondsOffset + int64_t{951827696} * 1000000 +
           789000,
       {2000, 2, 2, 29, 12, 34, 56, 789}},
      // 9999-12-31 23:59:59.999, a Friday.
      {Time::kTimeTToMicrosecondsOffset + int64_t{253402300799} * 1000000 +
           999000,
       {9999, 12, 5, 31, 23, 59, 59, 999}},
  };
  // SCOPED_TRACE labels each row's failures with its internal value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Time::Exploded exploded;
    Time::FromInternalValue(c.time).UTCExplode(&exploded);
    EXPECT_TRUE(SameFields(exploded, c.exploded));
    EXPECT_TRUE(exploded.HasValidValues());
    Time back;
    ASSERT_TRUE(Time::FromUTCExploded(c.exploded, &back));
    EXPECT_EQ(back.ToInternalValue(), c.time);
  }
  // Sub-millisecond parts are dropped.
  Time::Exploded exploded;
  (Time::UnixEpoch() + Microseconds(1999)).UTCExplode(&exploded);
  // 1999 us keeps only its whole millisecond, 1, in the exploded form.
  EXPECT_EQ(exploded.millisecond, 1);
}

// Infinities and negative values (before 1601) explode to all-zero fields. Their year 0 makes
// HasValidValues false. kMax - 1 is included because encoding it overflows.
TEST_F(ExplodedTimeTest, TimesOutsideTheCalendarExplodeToZeros) {
  for (Time time : {Time::Max(), Time::Min(), Time::FromInternalValue(-1),
                    Time::FromInternalValue(kMax - 1)}) {
    Time::Exploded exploded;
    time.UTCExplode(&exploded);
    EXPECT_EQ(exploded.year, 0);
    EXPECT_FALSE(exploded.HasValidValues());
  }
}

// Each exploded value breaks one field rule. Both conversions must refuse it, and the UTC one must
// also reset the output to null.
TEST_F(ExplodedTimeTest, InvalidFieldsAreRefused) {
  const Time::Exploded bad[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
      {2024, 2, 0, 30, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},
      {1600, 12, 0, 31, 0, 0, 0, 0},  // before 1601
      {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0},
      {2024, 1, 0, 1, 0, 0, 0, 1000},
      {2024, 1, 0, 1, -1, 0, 0, 0},
      {65537, 1, 0, 1, 0, 0, 0, 0},   // would wrap a 16-bit year
  };
  for (const Time::Exploded& exploded : bad) {
    // Starting from a non-null time shows that a failed conversion clears the output rather than
    // leaving it untouched.
    Time time = Time::UnixEpoch();
    EXPECT_FALSE(Time::FromUTCExploded(exploded, &time)) << exploded.year;
    EXPECT_TRUE(time.is_null());
    EXPECT_FALSE(Time::FromLocalExploded(exploded, &time));
  }
  // The day of week is ignored on input.
  Time time;
  // Day of week 6 is wrong for 2024-02-29, yet the conversion succeeds because that field is never
  // read on input.
  EXPECT_TRUE(Time::FromUTCExploded({2024, 2, 6, 29, 0, 0, 0, 0}, &time));
}

// The bias is in minutes subtracted from local time to get UTC, so -120 means local is two hours
// ahead. Each case explodes the epoch locally and converts back.
TEST_F(ExplodedTimeTest, LocalTimeFollowsTheMachineZone) {
  // UTC+2: the local time is two hours ahead.
  win32::SetTimeZoneBiasForTesting(-120, false);
  Time::Exploded exploded;
  Time::UnixEpoch().LocalExplode(&exploded);
  // 1970-01-01 was a Thursday, day_of_week 4; at UTC+2 the epoch reads 02:00.
  EXPECT_TRUE(SameFields(exploded, {1970, 1, 4, 1, 2, 0, 0, 0}));
  Time back;
  ASSERT_TRUE(Time::FromLocalExploded(exploded, &back));
  EXPECT_EQ(back, Time::UnixEpoch());

  // UTC-5 across a year boundary.
  win32::SetTimeZoneBiasForTesting(300, false);
  Time::UnixEpoch().LocalExplode(&exploded);
  // At UTC-5 the epoch falls on 1969-12-31 19:00, a Wednesday, so year, month and day all roll
  // back.
  EXPECT_TRUE(SameFields(exploded, {1969, 12, 3, 31, 19, 0, 0, 0}));
  ASSERT_TRUE(Time::FromLocalExploded(exploded, &back));
  EXPECT_EQ(back, Time::UnixEpoch());
}

// ---- Clocks

// Each test chooses the tick source afresh and leaves the clocks as it found
// them.
class ClockTest : public testing::Test {
 protected:
  // Clears the cached tick source, test flags and wall-clock origin so each test starts with no
  // source chosen.
  void SetUp() override { ResetClocksForTesting(); }
  void TearDown() override {
    // Uninstalls the test query and returns all three test clocks to real mode before resetting
    // again. Later tests then read real clocks.
    SetHighResTicksSwitchQuery(nullptr);
    for (auto clock : {win32::TestClock::kPerformanceCounter,
                       win32::TestClock::kTickCount,
                       win32::TestClock::kSystemTime}) {
      win32::SetClockForTesting(clock, win32::TestClockMode::kReal, 0);
    }
    ResetClocksForTesting();
  }
};

// The value QuerySwitch reports; each test sets it before installing the query.
HighResTicksSwitch g_switch = HighResTicksSwitch::kNoCommandLine;
// Counts QuerySwitch calls so tests can prove the switch is consulted at most once per reset.
int g_switch_queries = 0;
HighResTicksSwitch QuerySwitch() {
  ++g_switch_queries;
  return g_switch;
}

// The counter is chosen when the TSC is non-stop or the switch says enabled. With no query
// installed, the switch counts as off.
TEST_F(ClockTest, SwitchForcesTheHighResolutionSource) {
  struct Case {
    bool nonstop_tsc;
    bool query_installed;
    HighResTicksSwitch command_line;
    bool high_resolution;
  } cases[] = {
      {false, true, HighResTicksSwitch::kEnabled, true},
      {false, true, HighResTicksSwitch::kOtherValue, false},
      {false, true, HighResTicksSwitch::kNoCommandLine, false},
      {false, false, HighResTicksSwitch::kEnabled, false},
      {true, true, HighResTicksSwitch::kOtherValue, true},
      {true, false, HighResTicksSwitch::kNoCommandLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.nonstop_tsc << " " << c.query_installed << " "
                 << static_cast<int>(c.command_line));
    // Passing a value forces HasNonStopTimeStampCounter's answer instead of asking the CPU.
    ResetClocksForTesting(c.nonstop_tsc);
    g_switch = c.command_line;
    g_switch_queries = 0;
    SetHighResTicksSwitchQuery(c.query_installed ? &QuerySwitch : nullptr);
    // The first IsHighResolution call makes the choice itself, which is the one query counted
    // below.
    EXPECT_EQ(TimeTicks::IsHighResolution(), c.high_resolution);
    // The choice is made once: later reads do not ask again.
    TimeTicks::Now();
    EXPECT_EQ(TimeTicks::IsHighResolution(), c.high_resolution);
    // A missing query is never called, so the count stays 0.
    EXPECT_EQ(g_switch_queries, c.query_installed ? 1 : 0);
  }
}

// With the switch absent, RandDouble decides each fresh choice with even odds. The chance that 200
// resets show only one outcome is 2 in 2^200.
TEST_F(ClockTest, WithoutTheSwitchACoinDecides) {
  g_switch = HighResTicksSwitch::kAbsent;
  SetHighResTicksSwitchQuery(&QuerySwitch);
  std::set<bool> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    ResetClocksForTesting(false);
    seen.insert(TimeTicks::IsHighResolution());
  }
  EXPECT_EQ(seen.size(), 2u);
}

// The frequency these tests assume is 10 MHz, so a count of 12345670 is 1234567 us.
TEST_F(ClockTest, TheFirstTickReadChoosesTheSource) {
  ResetClocksForTesting(false);
  g_switch = HighResTicksSwitch::kEnabled;
  SetHighResTicksSwitchQuery(&QuerySwitch);
  win32::SetClockForTesting(win32::TestClock::kPerformanceCounter,
                            win32::TestClockMode::kFixed, 12345670);
  EXPECT_EQ(TimeTicks::Now().ToInternalValue(), 1234567);
  // Once chosen, Now and NowIgnoringOverride both use the same source.
  EXPECT_EQ(TimeTicks::NowIgnoringOverride().ToInternalValue(), 1234567);
  // A switch that appears later changes nothing.
  g_switch = HighResTicksSwitch::kOtherValue;
  EXPECT_TRUE(TimeTicks::IsHighResolution());
}

// Counts up to 9223372036854 are multiplied by 1000000 directly; larger ones are split into whole
// seconds and remainder to avoid overflow. For 9223372036855 that is 922337 s plus 2036855 *
// 1000000 / 10000000 = 203685 us.
TEST_F(ClockTest, PerformanceCounterConversion) {
  ResetClocksForTesting(true);
  struct Case {
    int64_t count;  // at 10 MHz
    int64_t microseconds;
  } cases[] = {
      {0, 0},
      {9, 0},
      {10, 1},
      {9223372036854, 922337203685},  // the largest direct product
      {9223372036855, 922337203685},  // the first split one
      {9223372036864, 922337203686},
      {kMax, kMax / 10},
  };
  for (const Case& c : cases) {
    win32::SetClockForTesting(win32::TestClock::kPerformanceCounter,
                              win32::TestClockMode::kFixed, c.count);
    EXPECT_EQ(TimeTicks::Now().ToInternalValue(), c.microseconds) << c.count;
  }
}

// Forcing no TSC and no query selects the timeGetTime source, asserted first so the rows test the
// wrap counter.
TEST_F(ClockTest, ExtendedTickCountCountsEachWrapOnce) {
  ResetClocksForTesting(false);
  ASSERT_FALSE(TimeTicks::IsHighResolution());
  struct Step {
    int64_t tick_count;  // what timeGetTime sees (low 32 bits)
    int64_t milliseconds;
  } steps[] = {
      {0x00000010, 0x00000010},
      {0xFF000000, 0xFF000000},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0x00000005, 0x100000005},  // wrapped: 2^32 added once
      {0x00000010, 0x100000010},
      {0x7F000000, 0x17F000000},
      {0xFF000001, 0x1FF000001},
      {0x00000001, 0x200000001},  // second wrap
  };
  for (const Step& step : steps) {
    win32::SetClockForTesting(win32::TestClock::kTickCount,
                              win32::TestClockMode::kFixed, step.tick_count);
    EXPECT_EQ(TimeTicks::Now().ToInternalValue(), step.milliseconds * 1000)
        << std::hex << step.tick_count;
  }
}

// The first read records top byte 0xFF; 0x100 then has top byte 0 and marks one wrap. Eight
// threads race on it, and the compare-exchange lets only one apply it.
TEST_F(ClockTest, ExtendedTickCountIsConsistentAcrossThreads) {
  ResetClocksForTesting(false);
  win32::SetClockForTesting(win32::TestClock::kTickCount,
                            win32::TestClockMode::kFixed, 0xFF000000);
  TimeTicks::Now();
  win32::SetClockForTesting(win32::TestClock::kTickCount,
                            win32::TestClockMode::kFixed, 0x00000100);
  std::vector<std::thread> threads;
  std::vector<int64_t> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      for (int j = 0; j < 1000; ++j) {
        seen[i] = TimeTicks::Now().ToInternalValue();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every thread must see exactly one wrap: (2^32 + 0x100) ms in microseconds.
  for (int64_t value : seen) EXPECT_EQ(value, (int64_t{1} << 32 | 0x100) * 1000);
}

TEST_F(ClockTest, RealTicksAdvance) {
  const TimeTicks first = TimeTicks::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const TimeDelta elapsed = TimeTicks::Now() - first;
  // The lower bound is below the 20 ms sleep because the coarse source advances in 1 ms steps. The
  // upper bound only catches runaway values.
  EXPECT_GE(elapsed, Milliseconds(15));  // the coarse source has 1 ms steps
  EXPECT_LT(elapsed, Seconds(10));
  // GetInstance returns a single shared instance.
  EXPECT_EQ(DefaultTickClock::GetInstance(), DefaultTickClock::GetInstance());
  EXPECT_GE(DefaultTickClock::GetInstance()->NowTicks(), first);
  ElapsedTimer timer;
  EXPECT_GE(timer.start_time(), first);
  EXPECT_GE(timer.Elapsed(), TimeDelta());
}

// The counter is fixed at 1000 s so ticks and wall time can be moved independently. kSystem / 10
// converts FILETIME units to microseconds.
TEST_F(ClockTest, WallClockFollowsTicksAndResynchronisesAfterAMinute) {
  ResetClocksForTesting(true);
  constexpr int64_t kSystem = 133000000000000000;  // FILETIME units
  constexpr int64_t kCounter = 10000000000;        // 1000 s at 10 MHz
  auto set = [](win32::TestClock clock, int64_t value) {
    win32::SetClockForTesting(clock, win32::TestClockMode::kFixed, value);
  };
  set(win32::TestClock::kSystemTime, kSystem);
  set(win32::TestClock::kPerformanceCounter, kCounter);
  const Time origin = Time::Now();
  EXPECT_EQ(origin.ToInternalValue(), kSystem / 10);

  // The system clock jumps an hour ahead; the wall clock goes on from its
  // origin with the ticks.
  set(win32::TestClock::kSystemTime, kSystem + 36000000000);
  set(win32::TestClock::kPerformanceCounter, kCounter + 100000000);
  EXPECT_EQ(Time::Now(), origin + Seconds(10));
  set(win32::TestClock::kPerformanceCounter, kCounter + 600000000);
  // Exactly 60 s is not past the minute, so the origin is kept.
  EXPECT_EQ(Time::Now(), origin + Seconds(60));

  // Past a minute, a new origin is taken from the system clock.
  set(win32::TestClock::kPerformanceCounter, kCounter + 600000010);
  EXPECT_EQ(Time::Now().ToInternalValue(), (kSystem + 36000000000) / 10);
  set(win32::TestClock::kPerformanceCounter, kCounter + 700000010);
  // Another 100000000 counts adds 10 s, i.e. 10000000 us, from the new origin.
  EXPECT_EQ(Time::Now().ToInternalValue(),
            (kSystem + 36000000000) / 10 + 10000000);
}

TEST_F(ClockTest, WallClockOriginIsConsistentAcrossThreads) {
  ResetClocksForTesting(true);
  // Real clocks: every reading lies between two system-clock readings taken
  // around it, give or take the tick clock's drift over a minute.
  std::vector<std::thread> threads;
  // Counts readings that fall outside the system-time window around them, widened by 1 s on each
  // side.
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&bad] {
      for (int j = 0; j < 2000; ++j) {
        win32::FILETIME before, after;
        win32::GetSystemTimePreciseAsFileTime(&before);
        const Time now = Time::Now();
        win32::GetSystemTimePreciseAsFileTime(&after);
        if (now < Time::FromFileTime(before) - Seconds(1) ||
            now > Time::FromFileTime(after) + Seconds(1)) {
          ++bad;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// The list holds the periods currently begun; the count of activations decides whether 8 ms is in
// force.
TEST_F(ClockTest, HighResolutionTimerPeriodIsReferenceCounted) {
  const auto periods = [] { return win32::ActiveTimerPeriodsForTesting(); };
  ASSERT_TRUE(periods().empty());
  // A deactivation without an activation does nothing.
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  EXPECT_TRUE(periods().empty());
  // Only the change from 0 to 1 activation begins the period, so a second activation leaves one
  // entry.
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(true));
  EXPECT_EQ(periods(), std::vector<win32::UINT>{8});
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(true));
  EXPECT_EQ(periods(), std::vector<win32::UINT>{8});
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  EXPECT_EQ(periods(), std::vector<win32::UINT>{8});
  // The last deactivation ends the period, leaving the list empty.
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  EXPECT_TRUE(periods().empty());
}

TEST_F(ClockTest, ThreadTicksMeasureCpuTime) {
  // The counter's rate becomes known 50 ms after the first attempt.
  const TimeTicks deadline = TimeTicks::Now() + Seconds(5);
  // TscTicksPerSecond returns 0 until 50 ms have passed since its first call, so the test polls
  // for up to 5 s.
  while (TscTicksPerSecond() == 0 && TimeTicks::Now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(TscTicksPerSecond(), 0);
  const ThreadTicks start = ThreadTicks::Now();
  EXPECT_FALSE(start.is_null());
  const TimeTicks wall_start = TimeTicks::Now();
  // Volatile keeps the busy loop from being removed, so the thread really uses CPU.
  volatile uint64_t sink = 0;
  while (TimeTicks::Now() - wall_start < Milliseconds(30)) sink = sink + 1;
  const TimeDelta cpu = ThreadTicks::Now() - start;
  const TimeDelta wall = TimeTicks::Now() - wall_start;
  // At least 5 ms of CPU time in a 30 ms busy loop. The upper bound allows 20 ms slack over wall
  // time for rounding in the TSC rate.
  EXPECT_GT(cpu, Milliseconds(5));
  EXPECT_LT(cpu, wall + Milliseconds(20));
}

TEST(TimePrintTest, Streams) {
  std::ostringstream out;
  // Checks the stream formats: deltas in seconds, times in UTC with milliseconds, and infinities
  // as inf or -inf.
  out << Milliseconds(1500) << "|" << TimeDelta::Max() << "|"
      << Time::UnixEpoch() + Milliseconds(1) << "|" << Time::Min();
  EXPECT_EQ(out.str(), "1.5 s|inf s|1970-01-01 00:00:00.001 UTC|-inf");
}

}  // namespace
}  // namespace base
