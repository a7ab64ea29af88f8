/*
 * Tests the clock functions, mostly by pinning clocks with SetClockForTesting and the time-zone
 * bias with SetTimeZoneBiasForTesting, then reading them back through the public calls. The
 * fixture's TearDown returns every clock and the bias to their defaults, so settings made in one
 * test do not reach the next.
 */
#include "win32/kernel32/clock.h"
#include "win32/winmm/timer_period.h"

#include <stdlib.h>
#include <time.h>

#include <cstring>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {
namespace {

// Pack and unpack the FILETIME halves the same way as clock.cc, so tests can compare plain 64-bit
// counts.
uint64_t Quad(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

FILETIME FileTime(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (TestClock clock :
         {TestClock::kPerformanceCounter, TestClock::kTickCount,
          TestClock::kSystemTime, TestClock::kThreadCycles}) {
      SetClockForTesting(clock, TestClockMode::kReal, 0);
    }
    SetTimeZoneBiasForTesting(0, /*use_environment=*/true);
  }
};

TEST_F(ClockTest, PerformanceCounterRunsAtTenMegahertz) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10000000);
  LARGE_INTEGER a, b;
  QueryPerformanceCounter(&a);
  const timespec pause = {0, 20000000};
  nanosleep(&pause, nullptr);
  QueryPerformanceCounter(&b);
  // A 20 ms sleep is 200,000 counts of 100 ns; the upper bound allows a fiftyfold delay from a
  // slow scheduler.
  EXPECT_GE(b.QuadPart - a.QuadPart, 200000);  // 20 ms
  EXPECT_LT(b.QuadPart - a.QuadPart, 200000 * 50);

  SetClockForTesting(TestClock::kPerformanceCounter, TestClockMode::kFixed,
                     9223372036855);
  QueryPerformanceCounter(&a);
  EXPECT_EQ(a.QuadPart, 9223372036855);
}

TEST_F(ClockTest, TickCountWrapsAtThirtyTwoBits) {
  // Shift the clock to just below the wrap of the 32-bit count.
  const int64_t now = static_cast<int64_t>(GetTickCount64());
  // now is the real count, so this offset makes GetTickCount64 read 0xFFFFFFF0, 16 below 2^32,
  // plus whatever time passes after.
  SetClockForTesting(TestClock::kTickCount, TestClockMode::kOffset,
                     0xFFFFFFF0LL - now);
  const DWORD before = timeGetTime();
  EXPECT_GE(before, 0xFFFFFFF0u);
  const timespec pause = {0, 40000000};
  nanosleep(&pause, nullptr);
  // After the 40 ms sleep the 64-bit count is past 2^32 by about 24, so the 32-bit form has
  // wrapped to a small value while the 64-bit form keeps counting.
  EXPECT_LT(GetTickCount(), 0x1000u);  // wrapped
  EXPECT_GT(GetTickCount64(), 0xFFFFFFFFull);
}

TEST_F(ClockTest, SystemTimeFollowsTheHostOrTheTest) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const uint64_t expected =
      (static_cast<uint64_t>(time(nullptr)) + 11644473600ull) * 10000000;
  // Compared with time() to within 20,000,000 ticks, 2 seconds, since time() drops the fraction of
  // a second.
  EXPECT_LT(Quad(now) > expected ? Quad(now) - expected : expected - Quad(now),
            20000000u);

  // 2024-02-29 12:34:56.789 UTC.
  const SYSTEMTIME leap = {2024, 2, 4, 29, 12, 34, 56, 789};
  FILETIME fixed;
  ASSERT_TRUE(SystemTimeToFileTime(&leap, &fixed));
  SetClockForTesting(TestClock::kSystemTime, TestClockMode::kFixed,
                     static_cast<int64_t>(Quad(fixed)));
  GetSystemTimeAsFileTime(&now);
  EXPECT_EQ(Quad(now), Quad(fixed));
  SYSTEMTIME system;
  GetSystemTime(&system);
  EXPECT_EQ(system.wYear, 2024);
  EXPECT_EQ(system.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(system.wMilliseconds, 789);

  // Local time is UTC minus the bias (here UTC+02:00).
  SetTimeZoneBiasForTesting(-120, /*use_environment=*/false);
  // A bias of -120 adds two hours, so the fixed 12:34:56 UTC reads as hour 14.
  GetLocalTime(&system);
  EXPECT_EQ(system.wHour, 14);
  FILETIME local, back;
  FileTimeToLocalFileTime(&fixed, &local);
  // Local minus UTC is 120 min * 60 * 10^7 = 72,000,000,000 ticks, and converting back restores
  // the exact count.
  EXPECT_EQ(Quad(local) - Quad(fixed), 120ull * 60 * 10000000);
  LocalFileTimeToFileTime(&local, &back);
  EXPECT_EQ(Quad(back), Quad(fixed));
  // The machine setting comes from the environment.
  SetTimeZoneBiasForTesting(0, /*use_environment=*/true);
  // With the override off, "300" from the environment puts local time 300 minutes behind UTC.
  setenv(kTimeZoneBiasVariable, "300", 1);
  FileTimeToLocalFileTime(&fixed, &local);
  unsetenv(kTimeZoneBiasVariable);
  EXPECT_EQ(Quad(fixed) - Quad(local), 300ull * 60 * 10000000);
}

TEST_F(ClockTest, SystemTimeConversions) {
  const struct {
    SYSTEMTIME system;
    uint64_t file;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},  // the epoch was a Monday
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 3, 3, 1, 0, 0, 0, 1}, 125963424000010000ull},
      {{30827, 12, 5, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
  };
  for (const auto& c : cases) {
    FILETIME file;
    ASSERT_TRUE(SystemTimeToFileTime(&c.system, &file)) << c.system.wYear;
    EXPECT_EQ(Quad(file), c.file) << c.system.wYear;
    SYSTEMTIME system;
    const FILETIME input = FileTime(c.file);
    ASSERT_TRUE(FileTimeToSystemTime(&input, &system));
    // memcmp compares every field, wDayOfWeek included, so each table entry must carry the right
    // weekday for the round trip to match.
    EXPECT_EQ(memcmp(&system, &c.system, sizeof(system)), 0) << c.system.wYear;
  }
  // Each fails one check: a year before 1601, February 29 in a non-leap year, month 13, hour 24,
  // and 1000 ms.
  const SYSTEMTIME bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0},
      {2024, 13, 0, 1, 0, 0, 0, 0},  {2024, 1, 0, 1, 24, 0, 0, 0},
      {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SYSTEMTIME& system : bad) {
    FILETIME file;
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&system, &file)) << system.wMonth;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // 2^63, the first value FileTimeToSystemTime refuses.
  const FILETIME too_big = FileTime(0x8000000000000000ull);
  SYSTEMTIME system;
  EXPECT_FALSE(FileTimeToSystemTime(&too_big, &system));
}

TEST_F(ClockTest, TimerPeriodsAreRecorded) {
  EXPECT_EQ(timeBeginPeriod(8), TIMERR_NOERROR);
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  // Periods are kept in call order, so the list is {8, 1}.
  EXPECT_EQ(ActiveTimerPeriodsForTesting(), (std::vector<UINT>{8, 1}));
  EXPECT_EQ(timeEndPeriod(8), TIMERR_NOERROR);
  // Only one 8 was recorded, so a second end finds nothing.
  EXPECT_EQ(timeEndPeriod(8), TIMERR_NOCANDO);
  EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  EXPECT_TRUE(ActiveTimerPeriodsForTesting().empty());
}

}  // namespace
}  // namespace win32
