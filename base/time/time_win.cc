// The platform side of the clocks: the sources of Time, TimeTicks and
// ThreadTicks, the system timer period, and the calendar conversions.

#include <x86intrin.h>

#include <atomic>

#include "base/check.h"
#include "base/command_line.h"
#include "base/cpu.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "win32/kernel32/clock.h"
#include "win32/winmm/timer_period.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/threads.h"

namespace base {

namespace {

using TimeTicksNowFunction = TimeTicks (*)();

// ---- The CPU's time-stamp counter

// CPUID leaf 0x80000007 reports an invariant (non-stop) time-stamp counter
// in bit 8 of EDX.
bool CpuHasInvariantTsc() {
  return CPU::CreateNoAllocation().has_non_stop_time_stamp_counter();
}

// -1: ask the CPU; 0 or 1: a test's answer.
std::atomic<int> g_nonstop_tsc_for_testing{-1};

// ---- The monotonic clock

HighResTicksSwitch QueryProcessCommandLine() {
  if (!CommandLine::InitializedForCurrentProcess()) {
    return HighResTicksSwitch::kNoCommandLine;
  }
  const CommandLine* command_line = CommandLine::ForCurrentProcess();
  if (!command_line->HasSwitch(kForceHighResTimeTicksSwitch)) {
    return HighResTicksSwitch::kAbsent;
  }
  return command_line->GetSwitchValueASCII(kForceHighResTimeTicksSwitch) ==
                 "enabled"
             ? HighResTicksSwitch::kEnabled
             : HighResTicksSwitch::kOtherValue;
}

std::atomic<HighResTicksSwitchQuery> g_switch_query{&QueryProcessCommandLine};
std::atomic<int64_t> g_performance_frequency{0};
// The extended tick count: bits 0-7 hold the top byte of the last
// timeGetTime reading, bits 16-31 the number of its wraps; bits 8-15 are
// carried unchanged.
std::atomic<uint32_t> g_last_time_and_rollovers{0};

TimeTicks InitialTickNow();
std::atomic<TimeTicksNowFunction> g_tick_source{&InitialTickNow};
std::atomic<TimeTicksNowFunction> g_ticks_now{&TimeTicks::NowIgnoringOverride};

int64_t PerformanceCountToMicroseconds(int64_t count, int64_t frequency) {
  // The largest count whose product with 1,000,000 fits in 63 bits.
  constexpr int64_t kLargestDirectCount = 9223372036854;
  if (count <= kLargestDirectCount) {
    return count * kMicrosecondsPerSecond / frequency;
  }
  return count / frequency * kMicrosecondsPerSecond +
         count % frequency * kMicrosecondsPerSecond / frequency;
}

TimeTicks PerformanceCounterNow() {
  win32::LARGE_INTEGER count;
  win32::QueryPerformanceCounter(&count);
  return TimeTicks::FromInternalValue(PerformanceCountToMicroseconds(
      count.QuadPart, g_performance_frequency.load()));
}

// timeGetTime wraps every 49.7 days; counting the wraps extends it.
TimeTicks RolloverProtectedNow() {
  uint32_t state = g_last_time_and_rollovers.load();
  win32::DWORD now;
  uint32_t updated;
  for (;;) {
    now = win32::timeGetTime();
    const uint32_t top_byte = now >> 24;
    uint32_t rollovers = state >> 16;
    if (top_byte < (state & 0xFF)) ++rollovers;
    updated = ((rollovers & 0xFFFF) << 16) | (state & 0xFF00) | top_byte;
    if (updated == state) break;
    if (g_last_time_and_rollovers.compare_exchange_weak(state, updated)) break;
  }
  const int64_t milliseconds =
      (static_cast<int64_t>(updated >> 16) << 32) + static_cast<int64_t>(now);
  return TimeTicks::FromInternalValue(milliseconds *
                                      kMicrosecondsPerMillisecond);
}

bool HighResolutionForcedByCommandLine() {
  const HighResTicksSwitchQuery query = g_switch_query.load();
  if (!query) return false;
  switch (query()) {
    case HighResTicksSwitch::kNoCommandLine:
    case HighResTicksSwitch::kOtherValue:
      return false;
    case HighResTicksSwitch::kEnabled:
      return true;
    case HighResTicksSwitch::kAbsent:
      // Without the switch, half of all processes use the counter.
      return RandDouble() < 0.5;
  }
  return false;
}

// Chooses the tick source once per process and returns the choice; a
// thread that loses the race returns the winner's.
TimeTicksNowFunction InitializeTickSource() {
  win32::LARGE_INTEGER ticks_per_sec;
  if (!win32::QueryPerformanceFrequency(&ticks_per_sec)) NOTREACHED();
  CHECK(ticks_per_sec.QuadPart > 0);
  const bool nonstop = HasNonStopTimeStampCounter();
  const bool forced = HighResolutionForcedByCommandLine();
  const TimeTicksNowFunction choice =
      nonstop || forced ? &PerformanceCounterNow : &RolloverProtectedNow;
  g_performance_frequency.store(ticks_per_sec.QuadPart);
  TimeTicksNowFunction expected = &InitialTickNow;
  if (g_tick_source.compare_exchange_strong(expected, choice)) {
    g_ticks_now.store(choice);
    return choice;
  }
  return expected;
}

TimeTicks InitialTickNow() { return InitializeTickSource()(); }

// ---- The wall clock

// The wall clock runs on the monotonic clock from an origin pair that is
// renewed from the system time once it is a minute old. Both halves of the
// pair change together under the lock, so no reader mixes an old tick
// reading with a new wall time.
struct ClockOrigin {
  Lock lock;
  bool set = false;
  TimeTicks ticks;
  Time wall;
};
constinit ClockOrigin g_origin;

Time SystemTimeNow() {
  win32::FILETIME now;
  win32::GetSystemTimePreciseAsFileTime(&now);
  const uint64_t count =
      (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return Time::FromInternalValue(static_cast<int64_t>(count / 10));
}

Time SystemClockNow() {
  AutoLock hold(g_origin.lock);
  TimeDelta elapsed = TimeTicks::Now() - g_origin.ticks;
  // A negative elapsed time means the tick clock was reset under the
  // origin (tests do that); re-synchronise as for a stale origin.
  while (!g_origin.set || elapsed > Seconds(60) || elapsed.is_negative()) {
    g_origin.ticks = TimeTicks::Now();
    g_origin.wall = SystemTimeNow();
    g_origin.set = true;
    elapsed = TimeTicks::Now() - g_origin.ticks;
  }
  return g_origin.wall + elapsed;
}

// ---- Thread CPU time

ThreadTicks ThreadCpuNow() {
  win32::ULONG64 cycles = 0;
  win32::QueryThreadCycleTime(win32::GetCurrentThread(), &cycles);
  const double tsc_ticks_per_second = TscTicksPerSecond();
  if (tsc_ticks_per_second == 0) return ThreadTicks();
  return ThreadTicks::FromInternalValue(static_cast<int64_t>(
      static_cast<double>(cycles) / tsc_ticks_per_second *
      kMicrosecondsPerSecond));
}

// ---- Calendar

void Explode(Time time, bool local, Time::Exploded* exploded) {
  *exploded = {};
  if (time.is_inf() || time.ToInternalValue() < 0) return;
  const win32::FILETIME utc = time.ToFileTime();
  win32::FILETIME file_time = utc;
  if (local && !win32::FileTimeToLocalFileTime(&utc, &file_time)) return;
  win32::SYSTEMTIME system;
  if (!win32::FileTimeToSystemTime(&file_time, &system)) return;
  exploded->year = system.wYear;
  exploded->month = system.wMonth;
  exploded->day_of_week = system.wDayOfWeek;
  exploded->day_of_month = system.wDay;
  exploded->hour = system.wHour;
  exploded->minute = system.wMinute;
  exploded->second = system.wSecond;
  exploded->millisecond = system.wMilliseconds;
}

bool FromExploded(bool local, const Time::Exploded& exploded, Time* time) {
  *time = Time();
  // SystemTimeToFileTime checks the calendar; this keeps the fields
  // within its 16-bit words.
  if (exploded.year < 1601 || exploded.year > 30827 || exploded.month < 1 ||
      exploded.month > 12 || exploded.day_of_month < 1 ||
      exploded.day_of_month > 31 || exploded.hour < 0 || exploded.hour > 23 ||
      exploded.minute < 0 || exploded.minute > 59 || exploded.second < 0 ||
      exploded.second > 59 || exploded.millisecond < 0 ||
      exploded.millisecond > 999) {
    return false;
  }
  const win32::SYSTEMTIME system = {
      static_cast<win32::WORD>(exploded.year),
      static_cast<win32::WORD>(exploded.month),
      0,
      static_cast<win32::WORD>(exploded.day_of_month),
      static_cast<win32::WORD>(exploded.hour),
      static_cast<win32::WORD>(exploded.minute),
      static_cast<win32::WORD>(exploded.second),
      static_cast<win32::WORD>(exploded.millisecond)};
  win32::FILETIME file_time;
  if (!win32::SystemTimeToFileTime(&system, &file_time)) return false;
  if (local) {
    win32::FILETIME utc;
    if (!win32::LocalFileTimeToFileTime(&file_time, &utc)) return false;
    file_time = utc;
  }
  *time = Time::FromFileTime(file_time);
  return true;
}

}  // namespace

// ---- Time

Time Time::Now() { return SystemClockNow(); }

bool Time::ActivateHighResolutionTimer(bool activate) {
  // The period is 8 ms: enough for the program's timers without the power
  // cost of a 1 ms tick.
  constexpr win32::UINT kPeriodMs = 8;
  static constinit Lock lock;
  static int activations = 0;
  static win32::UINT period = 0;
  AutoLock hold(lock);
  if (activate) {
    ++activations;
  } else if (activations > 0) {
    // A deactivation without an activation must not start the timer.
    --activations;
  }
  const win32::UINT wanted = activations != 0 ? kPeriodMs : 0;
  if (wanted != period) {
    if (period != 0) win32::timeEndPeriod(period);
    period = wanted;
    if (activations != 0) win32::timeBeginPeriod(kPeriodMs);
  }
  return true;
}

void Time::UTCExplode(Exploded* exploded) const {
  Explode(*this, false, exploded);
}

void Time::LocalExplode(Exploded* exploded) const {
  Explode(*this, true, exploded);
}

bool Time::FromUTCExploded(const Exploded& exploded, Time* time) {
  return FromExploded(false, exploded, time);
}

bool Time::FromLocalExploded(const Exploded& exploded, Time* time) {
  return FromExploded(true, exploded, time);
}

// ---- TimeTicks

TimeTicks TimeTicks::Now() { return g_ticks_now.load()(); }

TimeTicks TimeTicks::NowIgnoringOverride() { return g_tick_source.load()(); }

bool TimeTicks::IsHighResolution() {
  TimeTicksNowFunction source = g_tick_source.load();
  if (source == &InitialTickNow) source = InitializeTickSource();
  return source == &PerformanceCounterNow;
}

// ---- ThreadTicks

ThreadTicks ThreadTicks::Now() { return ThreadCpuNow(); }

bool HasNonStopTimeStampCounter() {
  const int for_testing = g_nonstop_tsc_for_testing.load();
  if (for_testing >= 0) return for_testing != 0;
  static const bool nonstop = CpuHasInvariantTsc();
  return nonstop;
}

double TscTicksPerSecond() {
  static std::atomic<double> cached{0};
  if (const double value = cached.load(); value != 0) return value;

  // A higher priority keeps the two readings close together.
  const win32::HANDLE thread = win32::GetCurrentThread();
  const int previous_priority = win32::GetThreadPriority(thread);
  win32::SetThreadPriority(thread, win32::THREAD_PRIORITY_HIGHEST);

  struct Start {
    uint64_t tsc;
    int64_t performance_count;
    int64_t performance_frequency;
  };
  static const Start start = [] {
    Start first;
    first.tsc = __rdtsc();
    win32::LARGE_INTEGER value;
    win32::QueryPerformanceCounter(&value);
    first.performance_count = value.QuadPart;
    win32::QueryPerformanceFrequency(&value);
    first.performance_frequency = value.QuadPart;
    return first;
  }();

  const uint64_t tsc_now = __rdtsc();
  win32::LARGE_INTEGER performance_now;
  win32::QueryPerformanceCounter(&performance_now);
  win32::SetThreadPriority(thread, previous_priority);

  const double elapsed_seconds =
      static_cast<double>(performance_now.QuadPart - start.performance_count) /
      static_cast<double>(start.performance_frequency);
  // Too short a span to measure the rate; a later call tries again.
  if (elapsed_seconds < 0.05) return 0;
  const double value =
      static_cast<double>(tsc_now - start.tsc) / elapsed_seconds;
  cached.store(value);
  return value;
}

// ---- Switch and tests

void SetHighResTicksSwitchQuery(HighResTicksSwitchQuery query) {
  g_switch_query.store(query);
}

void ResetClocksForTesting(std::optional<bool> nonstop_tsc) {
  g_nonstop_tsc_for_testing.store(nonstop_tsc.has_value() ? *nonstop_tsc : -1);
  g_tick_source.store(&InitialTickNow);
  g_ticks_now.store(&TimeTicks::NowIgnoringOverride);
  g_last_time_and_rollovers.store(0);
  AutoLock hold(g_origin.lock);
  g_origin.set = false;
}

}  // namespace base
