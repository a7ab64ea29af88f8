/*
 * Tests the scoped timer against a frozen performance counter. Each test sets the counter before
 * and after a timer's scope, so the recorded duration is exact. It then checks the histogram's
 * sample, layout and flags, or checks that nothing was registered.
 */
#include <gtest/gtest.h>

#include "base/metrics/histogram_base.h"
#include "base/metrics/scoped_histogram_timer.h"
#include "base/metrics/statistics_recorder.h"
#include "base/metrics/test/histogram_tester.h"
#include "win32/kernel32/clock.h"

namespace base {
namespace {

using Kind = ScopedHistogramTimer::Kind;

// The monotonic clock is the performance counter, frozen so that each test
// decides how much time its scopes take.
class ScopedHistogramTimerTest : public testing::Test {
 protected:
  // With `nonstop_tsc` true, the high-resolution clock is in use. Microsecond timers record only
  // under it.
  void SetUp() override { ResetClocksForTesting(/*nonstop_tsc=*/true); }
  void TearDown() override {
    // The counter goes back to real mode before the reset, so code that runs after the test sees a
    // clock that moves.
    win32::SetClockForTesting(win32::TestClock::kPerformanceCounter,
                              win32::TestClockMode::kReal, 0);
    ResetClocksForTesting();
  }

  static void SetCounter(int64_t microseconds) {
    win32::SetClockForTesting(win32::TestClock::kPerformanceCounter,
                              win32::TestClockMode::kFixed, microseconds * 10);
  }

  // Runs a timer of |kind| over a scope of |duration|.
  static void Time(std::string_view name, Kind kind, TimeDelta duration) {
    // The timer's constructor reads this value. The second call sets what its destructor reads
    // when `timer` leaves scope at the end of `Time`. For example, Seconds(90) gives readings of
    // 1,000,000 and 91,000,000.
    SetCounter(1000000);
    ScopedHistogramTimer timer(name, kind);
    SetCounter(1000000 + duration.InMicroseconds());
  }
};

// Each case gives the sample expected in milliseconds, or in microseconds for the micro kind. It
// also gives the maximum the histogram must have been built with.
TEST_F(ScopedHistogramTimerTest, EachKindHasItsLayout) {
  struct Case {
    const char* name;
    Kind kind;
    TimeDelta duration;
    int sample;
    int maximum;
  } cases[] = {
      {"Test.Timer.Micro", Kind::kMicroseconds, Microseconds(250), 250,
       10000000},
      {"Test.Timer.Short", Kind::kShortTimes, Microseconds(25999), 25, 10000},
      {"Test.Timer.Medium", Kind::kMediumTimes, Seconds(90), 90000, 180000},
      {"Test.Timer.Long", Kind::kLongTimes, Minutes(30), 1800000, 3600000},
  };
  for (const Case& c : cases) {
    // The case name is shown on failure, since the loop makes one test cover four histograms.
    SCOPED_TRACE(c.name);
    HistogramTester tester;
    Time(c.name, c.kind, c.duration);
    // A 25,999 us scope must land in the bucket holding 25, which shows the millisecond path does
    // not round up to 26.
    EXPECT_EQ(tester.GetBucketCount(c.name, c.sample), 1);
    EXPECT_EQ(tester.GetTotalCount(c.name), 1);
    HistogramBase* histogram = StatisticsRecorder::FindHistogram(c.name);
    ASSERT_NE(histogram, nullptr);
    // The maximum is in the histogram's own unit. For example, 10,000,000 is 10 s in microseconds,
    // and 10,000 is 10 s in milliseconds.
    EXPECT_TRUE(histogram->HasConstructionArguments(1, c.maximum, 50));
    EXPECT_TRUE(histogram->HasFlags(HistogramBase::kTargetedFlag));
  }
}

TEST_F(ScopedHistogramTimerTest, SomeTimersRecordNothing) {
  const size_t histograms = StatisticsRecorder::GetHistogramCount();
  // The empty name returns before any lookup.
  Time("", Kind::kShortTimes, Seconds(1));
  // Kind 4 falls into the default branch of the switch.
  Time("Test.Timer.BadKind", static_cast<Kind>(4), Seconds(1));
  // Neither timer may register a histogram, so the registry size is unchanged.
  EXPECT_EQ(StatisticsRecorder::GetHistogramCount(), histograms);

  // Microseconds need the high-resolution clock.
  ResetClocksForTesting(/*nonstop_tsc=*/false);
  HistogramTester tester;
  { ScopedHistogramTimer timer("Test.Timer.Coarse", Kind::kMicroseconds); }
  // No counter is frozen here, but on the coarse clock the microsecond path adds nothing.
  EXPECT_EQ(tester.GetTotalCount("Test.Timer.Coarse"), 0);
}

}  // namespace
}  // namespace base
