/*
 * Implements the clock functions on the host's monotonic and realtime clocks, with system time
 * counted in 100-nanosecond ticks since 1601. Every reading passes through Apply, which lets a
 * test shift or freeze each of the four clocks through atomics. Calendar conversion works on day
 * counts since 1970, offset by kDays1601. Local time subtracts a bias in minutes, taken from a
 * test override or from the environment. Timer periods are only recorded, and thread cycles are
 * CPU time scaled by a time-stamp-counter rate measured once.
 */
#include "win32/kernel32/clock.h"
#include "win32/winmm/timer_period.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace win32 {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;  // FILETIME and QPC units
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 24 * 60 * kTicksPerMinute;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDeltaSeconds = 11644473600;

struct ClockSetting {
  std::atomic<int> mode{static_cast<int>(TestClockMode::kReal)};
  std::atomic<int64_t> value{0};
};
// One setting per TestClock value, indexed by its enum value; all start in kReal.
ClockSetting g_clocks[4];

// kOffset adds the value to the host reading and kFixed returns the value alone; e.g. real 500
// with offset -200 gives 300, and with fixed 42 gives 42.
int64_t Apply(TestClock clock, int64_t real) {
  const ClockSetting& setting = g_clocks[static_cast<int>(clock)];
  switch (static_cast<TestClockMode>(setting.mode.load())) {
    case TestClockMode::kOffset:
      return real + setting.value.load();
    case TestClockMode::kFixed:
      return setting.value.load();
    case TestClockMode::kReal:
      break;
  }
  return real;
}

int64_t ReadNanoseconds(clockid_t id) {
  timespec now;
  clock_gettime(id, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

uint64_t ToQuad(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

FILETIME FromQuad(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

std::atomic<bool> g_bias_overridden{false};
std::atomic<LONG> g_bias_override{0};

int64_t BiasTicks() {
  LONG minutes = 0;
  // A test override takes priority over the environment; an unset variable gives 0, and so does
  // text strtol cannot read. E.g. "300" gives 300 * 600,000,000 = 180,000,000,000 ticks.
  if (g_bias_overridden.load()) {
    minutes = g_bias_override.load();
  } else if (const char* text = getenv(kTimeZoneBiasVariable)) {
    minutes = static_cast<LONG>(strtol(text, nullptr, 10));
  }
  return int64_t{minutes} * kTicksPerMinute;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 11 and 12 of the year before, so a leap day falls at the
  // end of the counted year; e.g. DaysFromCivil(1970, 1, 1) returns 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

bool IsLeap(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30,
                                   31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Negative, since 1601 precedes 1970; adding it to a count of days since 1601 gives the days since
// 1970 that CivilFromDays expects.
const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

void ToSystemTime(uint64_t value, SYSTEMTIME* out) {
  // Whole days since 1601 and the ticks left within that day; e.g. value 0 gives 1601-01-01 at
  // 00:00:00.000.
  const int64_t days = static_cast<int64_t>(value / kTicksPerDay);
  int64_t within = static_cast<int64_t>(value % kTicksPerDay);
  int64_t year;
  unsigned month, day;
  CivilFromDays(days + kDays1601, &year, &month, &day);
  out->wYear = static_cast<WORD>(year);
  out->wMonth = static_cast<WORD>(month);
  out->wDay = static_cast<WORD>(day);
  // 1601-01-01 was a Monday.
  out->wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  out->wHour = static_cast<WORD>(within / (60 * kTicksPerMinute));
  within %= 60 * kTicksPerMinute;
  out->wMinute = static_cast<WORD>(within / kTicksPerMinute);
  within %= kTicksPerMinute;
  out->wSecond = static_cast<WORD>(within / kTicksPerSecond);
  within %= kTicksPerSecond;
  out->wMilliseconds = static_cast<WORD>(within / kTicksPerMillisecond);
}

uint64_t SystemTimeNow() {
  const int64_t ns = ReadNanoseconds(CLOCK_REALTIME);
  // Whole seconds move to the 1601 epoch and the sub-second part becomes 100 ns ticks; e.g. ns
  // 1,500,000,000 gives (1 + 11644473600) * 10^7 + 5,000,000.
  const int64_t real = (ns / 1000000000 + kEpochDeltaSeconds) *
                           kTicksPerSecond +
                       (ns % 1000000000) / 100;
  return static_cast<uint64_t>(Apply(TestClock::kSystemTime, real));
}

BOOL InvalidParameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Time-stamp-counter ticks per nanosecond, measured once against the
// monotonic clock.
double TscPerNanosecond() {
  // Computed once, on the first call: time-stamp-counter ticks across a 2 ms sleep divided by the
  // elapsed monotonic nanoseconds, e.g. 6,000,000 ticks over 2,000,000 ns gives 3.0. Off x86, or
  // if either reading fails to advance, the rate is 1.0, so cycles equal nanoseconds.
  static const double rate = [] {
#if defined(__x86_64__) || defined(__i386__)
    const int64_t t0 = ReadNanoseconds(CLOCK_MONOTONIC);
    const uint64_t c0 = __rdtsc();
    const timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
    const uint64_t c1 = __rdtsc();
    const int64_t t1 = ReadNanoseconds(CLOCK_MONOTONIC);
    if (t1 > t0 && c1 > c0) {
      return static_cast<double>(c1 - c0) / static_cast<double>(t1 - t0);
    }
#endif
    return 1.0;
  }();
  return rate;
}

struct TimerPeriods {
  std::mutex lock;
  std::vector<UINT> active;
};

TimerPeriods& GetTimerPeriods() {
  static TimerPeriods* periods = new TimerPeriods;
  return *periods;
}

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  // Monotonic nanoseconds divided by 100, matching the 10,000,000 per second that
  // QueryPerformanceFrequency reports.
  count->QuadPart = Apply(TestClock::kPerformanceCounter,
                          ReadNanoseconds(CLOCK_MONOTONIC) / 100);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = kTicksPerSecond;
  return TRUE;
}

ULONGLONG GetTickCount64() {
  return static_cast<ULONGLONG>(Apply(
      TestClock::kTickCount, ReadNanoseconds(CLOCK_MONOTONIC) / 1000000));
}

// Keeps the low 32 bits of the 64-bit count; e.g. 0x100000005 ms reads as 5.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

DWORD timeGetTime() { return GetTickCount(); }

void GetSystemTimePreciseAsFileTime(FILETIME* time) {
  *time = FromQuad(SystemTimeNow());
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  *time = FromQuad(SystemTimeNow());
}

void GetSystemTime(SYSTEMTIME* time) { ToSystemTime(SystemTimeNow(), time); }

void GetLocalTime(SYSTEMTIME* time) {
  // Subtracting the bias: a bias of -120 minutes moves 12:34 UTC to 14:34 local.
  ToSystemTime(static_cast<uint64_t>(SystemTimeNow() - BiasTicks()), time);
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  *local = FromQuad(ToQuad(*utc) - BiasTicks());
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
  *utc = FromQuad(ToQuad(*local) + BiasTicks());
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* system, FILETIME* file) {
  const SYSTEMTIME& s = *system;
  // DaysInMonth allows February 29 only in leap years, so 2023-02-29 fails while 2024-02-29
  // passes.
  if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 ||
      s.wDay < 1 || s.wDay > DaysInMonth(s.wYear, s.wMonth) || s.wHour > 23 ||
      s.wMinute > 59 || s.wSecond > 59 || s.wMilliseconds > 999) {
    return InvalidParameter();
  }
  // Days since 1601, then ticks within the day; e.g. 1 ms adds 10,000 ticks, the trailing 10000 in
  // 125963424000010000 for 2000-03-01 00:00:00.001.
  const int64_t days = DaysFromCivil(s.wYear, s.wMonth, s.wDay) - kDays1601;
  const int64_t ticks =
      days * kTicksPerDay + int64_t{s.wHour} * 60 * kTicksPerMinute +
      int64_t{s.wMinute} * kTicksPerMinute + int64_t{s.wSecond} * kTicksPerSecond +
      int64_t{s.wMilliseconds} * kTicksPerMillisecond;
  *file = FromQuad(static_cast<uint64_t>(ticks));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* file, SYSTEMTIME* system) {
  const uint64_t value = ToQuad(*file);
  if (value >= (uint64_t{1} << 63)) return InvalidParameter();
  ToSystemTime(value, system);
  return TRUE;
}

MMRESULT timeBeginPeriod(UINT period) {
  // Period 0 is refused; any other value, duplicates included, is appended in call order.
  if (period == 0) return TIMERR_NOCANDO;
  TimerPeriods& periods = GetTimerPeriods();
  std::lock_guard<std::mutex> guard(periods.lock);
  periods.active.push_back(period);
  return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT period) {
  TimerPeriods& periods = GetTimerPeriods();
  std::lock_guard<std::mutex> guard(periods.lock);
  // Removes only the first matching entry, so two begins of the same period need two ends; a
  // period never begun returns TIMERR_NOCANDO.
  auto it = std::find(periods.active.begin(), periods.active.end(), period);
  if (it == periods.active.end()) return TIMERR_NOCANDO;
  periods.active.erase(it);
  return TIMERR_NOERROR;
}

void SetClockForTesting(TestClock clock, TestClockMode mode, int64_t value) {
  ClockSetting& setting = g_clocks[static_cast<int>(clock)];
  // The value is stored before the mode: Apply loads the mode first, so a reader that sees the new
  // mode also sees the new value rather than pairing it with the old one.
  setting.value.store(value);
  setting.mode.store(static_cast<int>(mode));
}

void SetTimeZoneBiasForTesting(LONG bias_minutes, bool use_environment) {
  g_bias_override.store(bias_minutes);
  // A true use_environment turns the override off so BiasTicks reads the environment again;
  // bias_minutes is stored either way.
  g_bias_overridden.store(!use_environment);
}

std::vector<UINT> ActiveTimerPeriodsForTesting() {
  TimerPeriods& periods = GetTimerPeriods();
  std::lock_guard<std::mutex> guard(periods.lock);
  return periods.active;
}

ULONG64 ThreadCyclesFromCpuTime(uint64_t cpu_nanoseconds) {
  // CPU nanoseconds times the measured rate, truncated to an integer, then passed through the
  // kThreadCycles setting; e.g. 1,000,000 ns at a rate of 3.0 gives 3,000,000.
  const double cycles =
      static_cast<double>(cpu_nanoseconds) * TscPerNanosecond();
  return static_cast<ULONG64>(
      Apply(TestClock::kThreadCycles, static_cast<int64_t>(cycles)));
}

}  // namespace win32
