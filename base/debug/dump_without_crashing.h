// Crash dumps of the running process that let it go on, for recoverable
// inconsistencies worth a report.
#ifndef BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
#define BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_

#include "base/location.h"
#include "base/time/time.h"

namespace base::debug {

// Writes the dump. None is registered in the program.
using DumpWithoutCrashingFunction = void (*)();
void SetDumpWithoutCrashingFunction(DumpWithoutCrashingFunction function);

// Dumps through the registered function, at most once per code location
// (told apart by its program counter) within the interval; returns whether
// it dumped. While dumping, the crash keys "DumpWithoutCrashing-file" and
// "DumpWithoutCrashing-line" hold the location. Records 1 (dumped) or 0
// (throttled, or no function registered) into the histogram
// "Stability.DumpWithoutCrashingStatus". A call made on a thread that is
// already inside one (through that histogram) returns false at once and
// records nothing.
bool DumpWithoutCrashing(const Location& location, TimeDelta minimum_interval);

// Forgets every location's last dump and, with a non-null `clock`, reads
// the time from it instead of the monotonic clock.
void ResetDumpWithoutCrashingForTesting(TimeTicks (*clock)());

}  // namespace base::debug

#endif  // BASE_DEBUG_DUMP_WITHOUT_CRASHING_H_
