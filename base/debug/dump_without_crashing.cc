#include "base/debug/dump_without_crashing.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/trace_event/trace_event.h"

namespace base::debug {

namespace {

enum DumpWithoutCrashingStatus {
  kThrottledOrNotRegistered = 0,
  kDumped = 1,
  kStatusCount = 2,
};

std::atomic<DumpWithoutCrashingFunction> g_dump_function{nullptr};
std::atomic<int64_t (*)()> g_test_clock{nullptr};

// The monotonic clock in microseconds.
// TODO: read TimeTicks once the time types exist.
int64_t NowMicroseconds() {
  if (int64_t (*clock)() = g_test_clock.load()) return clock();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Throttle {
  std::mutex lock;
  // Program counter -> time of its last dump.
  std::map<const void*, int64_t> last_dump;  // guarded by lock
};

Throttle& GetThrottle() {
  static Throttle* throttle = new Throttle;
  return *throttle;
}

// Whether the location may dump now; if so, notes the time.
bool ShouldDump(const void* program_counter, int64_t minimum_interval) {
  Throttle& throttle = GetThrottle();
  const int64_t now = NowMicroseconds();
  std::lock_guard<std::mutex> hold(throttle.lock);
  auto [it, inserted] = throttle.last_dump.try_emplace(program_counter, now);
  if (inserted) return true;
  if (now - it->second < minimum_interval) return false;
  it->second = now;
  return true;
}

bool DumpIfAllowed(const char* file_name, int line_number,
                   const void* program_counter, int64_t minimum_interval) {
  DumpWithoutCrashingFunction dump = g_dump_function.load();
  if (!dump || !ShouldDump(program_counter, minimum_interval)) return false;
  static CrashKey* const file_key =
      AllocateCrashKey("DumpWithoutCrashing-file", CrashKeySize::Size256);
  static CrashKey* const line_key =
      AllocateCrashKey("DumpWithoutCrashing-line", CrashKeySize::Size32);
  ScopedCrashKey file_scope(file_key, file_name ? file_name : "");
  ScopedCrashKey line_scope(line_key, std::to_string(line_number));
  dump();
  return true;
}

}  // namespace

void SetDumpWithoutCrashingFunction(DumpWithoutCrashingFunction function) {
  g_dump_function.store(function);
}

bool DumpWithoutCrashing(const char* file_name, int line_number,
                         const void* program_counter,
                         int64_t minimum_interval_microseconds) {
  TRACE_EVENT("base", "DumpWithoutCrashing");
  const bool dumped = DumpIfAllowed(file_name, line_number, program_counter,
                                    minimum_interval_microseconds);
  RecordExactLinearHistogram("Stability.DumpWithoutCrashingStatus",
                             dumped ? kDumped : kThrottledOrNotRegistered,
                             kStatusCount);
  return dumped;
}

void ResetDumpWithoutCrashingForTesting(int64_t (*clock)()) {
  g_test_clock.store(clock);
  Throttle& throttle = GetThrottle();
  std::lock_guard<std::mutex> hold(throttle.lock);
  throttle.last_dump.clear();
}

}  // namespace base::debug
