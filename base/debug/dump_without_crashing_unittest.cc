/*
 * Checks DumpWithoutCrashing against a fake clock: per-location throttling, the status histogram,
 * the location crash keys seen during a dump, and the guard against a dump reached from inside
 * one. Each test starts with a fresh crash key back end, the clock at 50000 microseconds and the
 * throttle emptied, and leaves with no dump function and the real clock.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/test/histogram_tester.h"

namespace base::debug {
namespace {

constexpr char kStatus[] = "Stability.DumpWithoutCrashingStatus";
constexpr TimeDelta kInterval = Microseconds(1000);

TimeTicks g_now;
TimeTicks FakeClock() { return g_now; }

int g_dumps = 0;
std::optional<std::string> g_file_during_dump;
std::optional<std::string> g_line_during_dump;

// Reads the location keys while the dump runs, the only time they hold the location.
void RecordDump() {
  ++g_dumps;
  g_file_during_dump = ReadCrashKeyValue("DumpWithoutCrashing-file");
  g_line_during_dump = ReadCrashKeyValue("DumpWithoutCrashing-line");
}

// Two distinct code locations.
const char kSiteA = 0;
const char kSiteB = 0;

class DumpWithoutCrashingTest : public testing::Test {
 protected:
  void SetUp() override {
    CreateCrashKeyBackend();
    g_now = TimeTicks() + Microseconds(50000);
    g_dumps = 0;
    ResetDumpWithoutCrashingForTesting(&FakeClock);
  }
  void TearDown() override {
    SetDumpWithoutCrashingFunction(nullptr);
    ResetDumpWithoutCrashingForTesting(nullptr);
    InstallCrashKeyBackend(nullptr);
  }

  // The site's address becomes the location's program counter, which is what the throttle keys on.
  static bool Dump(const char* site, TimeDelta interval = kInterval) {
    return DumpWithoutCrashing(
        Location::CreateForTesting("Foo", "../../base/foo.cc", 42, site),
        interval);
  }
};

TEST_F(DumpWithoutCrashingTest, WithoutAFunctionNothingIsDumped) {
  HistogramTester tester;
  EXPECT_FALSE(Dump(&kSiteA));
  EXPECT_FALSE(Dump(&kSiteA));
  EXPECT_FALSE(Dump(&kSiteB));
  EXPECT_EQ(tester.GetBucketCount(kStatus, 0), 3);
  EXPECT_EQ(tester.GetTotalCount(kStatus), 3);
}

// From t: A dumps, A again is throttled, B dumps; at t+999 A is throttled since 999 < 1000; at
// t+1000 the gap is no longer below the interval, so A dumps and its time becomes t+1000,
// throttling the next call. That makes three dumps and three throttles.
TEST_F(DumpWithoutCrashingTest, EachLocationIsThrottledOnItsOwn) {
  SetDumpWithoutCrashingFunction(&RecordDump);
  HistogramTester tester;
  EXPECT_TRUE(Dump(&kSiteA));
  EXPECT_FALSE(Dump(&kSiteA));  // within the interval
  EXPECT_TRUE(Dump(&kSiteB));   // another location
  g_now += kInterval - Microseconds(1);
  EXPECT_FALSE(Dump(&kSiteA));
  g_now += Microseconds(1);
  EXPECT_TRUE(Dump(&kSiteA));  // the interval has passed
  EXPECT_FALSE(Dump(&kSiteA));

  EXPECT_EQ(g_dumps, 3);
  EXPECT_EQ(tester.GetBucketCount(kStatus, 1), 3);
  EXPECT_EQ(tester.GetBucketCount(kStatus, 0), 3);

  // A zero interval never throttles.
  EXPECT_TRUE(Dump(&kSiteB, TimeDelta()));
  EXPECT_TRUE(Dump(&kSiteB, TimeDelta()));
}

TEST_F(DumpWithoutCrashingTest, LocationKeysAreSetOnlyWhileDumping) {
  SetDumpWithoutCrashingFunction(&RecordDump);
  ASSERT_TRUE(Dump(&kSiteA));
  EXPECT_EQ(g_file_during_dump, "base/foo.cc");
  EXPECT_EQ(g_line_during_dump, "42");
  // The scoped keys are cleared on return but stay listed, so they read as empty rather than
  // missing.
  EXPECT_EQ(ReadCrashKeyValue("DumpWithoutCrashing-file"), "");
  EXPECT_EQ(ReadCrashKeyValue("DumpWithoutCrashing-line"), "");
}

// The status histogram taken by another kind makes every status sample a
// mismatch, which itself dumps without crashing: the dump must not call
// itself again. Run in a child, which alone sees the taken name.
TEST_F(DumpWithoutCrashingTest, AMismatchedStatusHistogramDoesNotRecurse) {
  // No dump function is registered here, so exit code 0 means Dump returned false, and reaching
  // the exit at all means the nested dump stopped.
  EXPECT_EXIT(
      {
        RecordSparseHistogram(kStatus, 3);
        const bool dumped = Dump(&kSiteA);
        std::exit(dumped ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base::debug
