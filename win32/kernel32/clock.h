// Clocks: the performance counter, tick counts, system and local time and
// their conversions, thread cycle time, and the multimedia timer period.
// Tests can shift or freeze each clock (SetClockForTesting).
#ifndef WIN32_KERNEL32_CLOCK_H_
#define WIN32_KERNEL32_CLOCK_H_

#include <cstdint>
#include <vector>

#include "win32/types.h"

namespace win32 {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The performance counter runs at 10 MHz (100-nanosecond counts) on the
// host's monotonic clock.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Milliseconds of the monotonic clock; the 32-bit forms wrap after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

// The system time (UTC) as a FILETIME.
void GetSystemTimePreciseAsFileTime(FILETIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);

// Local time is UTC minus the machine's time-zone bias in minutes, read from
// $WIN32_TIME_ZONE_BIAS (default 0, UTC; no daylight saving).
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
// ERROR_INVALID_PARAMETER for a field out of range (years 1601 to 30827) or
// a FILETIME at or beyond 2^63.
BOOL SystemTimeToFileTime(const SYSTEMTIME* system, FILETIME* file);
BOOL FileTimeToSystemTime(const FILETIME* file, SYSTEMTIME* system);

// ---- For the stand-in and tests

// The environment setting of the time-zone bias (minutes, UTC = local +
// bias).
inline constexpr char kTimeZoneBiasVariable[] = "WIN32_TIME_ZONE_BIAS";

enum class TestClock {
  kPerformanceCounter,  // units of 100 ns
  kTickCount,           // milliseconds (GetTickCount, timeGetTime)
  kSystemTime,          // FILETIME units
  kThreadCycles,        // QueryThreadCycleTime's cycles
};
enum class TestClockMode {
  kReal,    // the host clock
  kOffset,  // the host clock plus the value
  kFixed,   // the value itself
};
void SetClockForTesting(TestClock clock, TestClockMode mode, int64_t value);
// Overrides the time-zone bias (minutes); |use_environment| restores it.
void SetTimeZoneBiasForTesting(LONG bias_minutes, bool use_environment);

// Turns a thread's CPU time into QueryThreadCycleTime's cycles (time-stamp
// counter ticks), applying the test setting.
ULONG64 ThreadCyclesFromCpuTime(uint64_t cpu_nanoseconds);

}  // namespace win32

#endif  // WIN32_KERNEL32_CLOCK_H_
