#include "base/debug/dump_without_crashing.h"

#include <atomic>
#include <map>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/histogram_sink.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/trace_event.h"

namespace base::debug {

namespace {

enum DumpWithoutCrashingStatus {
  kThrottledOrNotRegistered = 0,
  kDumped = 1,
  kStatusCount = 2,
};

std::atomic<DumpWithoutCrashingFunction> g_dump_function{nullptr};
std::atomic<TimeTicks (*)()> g_test_clock{nullptr};

TimeTicks Now() {
  if (TimeTicks(*clock)() = g_test_clock.load()) return clock();
  return TimeTicks::Now();
}

struct Throttle {
  Lock lock;
  // Program counter -> time of its last dump.
  std::map<const void*, TimeTicks> last_dump;  // guarded by lock
};

Throttle& GetThrottle() {
  static Throttle* throttle = new Throttle;
  return *throttle;
}

// Whether the location may dump now; if so, notes the time.
bool ShouldDump(const void* program_counter, TimeDelta minimum_interval) {
  Throttle& throttle = GetThrottle();
  const TimeTicks now = Now();
  AutoLock hold(throttle.lock);
  auto [it, inserted] = throttle.last_dump.try_emplace(program_counter, now);
  if (inserted) return true;
  if (now - it->second < minimum_interval) return false;
  it->second = now;
  return true;
}

bool DumpIfAllowed(const Location& location, TimeDelta minimum_interval) {
  DumpWithoutCrashingFunction dump = g_dump_function.load();
  if (!dump || !ShouldDump(location.program_counter(), minimum_interval))
    return false;
  static CrashKey* const file_key =
      AllocateCrashKey("DumpWithoutCrashing-file", CrashKeySize::Size256);
  static CrashKey* const line_key =
      AllocateCrashKey("DumpWithoutCrashing-line", CrashKeySize::Size32);
  const char* file_name = location.file_name();
  ScopedCrashKey file_scope(file_key, file_name ? file_name : "");
  ScopedCrashKey line_scope(line_key, std::to_string(location.line_number()));
  dump();
  return true;
}

}  // namespace

void SetDumpWithoutCrashingFunction(DumpWithoutCrashingFunction function) {
  g_dump_function.store(function);
}

bool DumpWithoutCrashing(const Location& location, TimeDelta minimum_interval) {
  // The status sample goes through the histogram factory, which itself
  // dumps when it finds the status histogram damaged or of another layout;
  // a dump reached from inside a dump on this thread stops there.
  thread_local bool t_dumping = false;
  if (t_dumping) return false;
  t_dumping = true;
  struct Reset {
    ~Reset() { t_dumping = false; }
  } reset;

  TRACE_EVENT("base", "DumpWithoutCrashing");
  const bool dumped = DumpIfAllowed(location, minimum_interval);
  histogram_sink::RecordExactLinear(
      "Stability.DumpWithoutCrashingStatus",
      dumped ? kDumped : kThrottledOrNotRegistered, kStatusCount);
  return dumped;
}

void ResetDumpWithoutCrashingForTesting(TimeTicks (*clock)()) {
  g_test_clock.store(clock);
  Throttle& throttle = GetThrottle();
  AutoLock hold(throttle.lock);
  throttle.last_dump.clear();
}

}  // namespace base::debug
