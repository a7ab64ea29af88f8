// What the program asks about a process: its integrity level, and the
// calling process's and thread's identifiers.
#ifndef BASE_PROCESS_PROCESS_INFO_H_
#define BASE_PROCESS_PROCESS_INFO_H_

#include <cstdint>
#include <optional>

#include "base/process/process_handle.h"

namespace base {

namespace win {
class AccessToken;
}

enum IntegrityLevel {
  INTEGRITY_UNKNOWN = 0,
  UNTRUSTED_INTEGRITY = 1,
  LOW_INTEGRITY = 2,
  MEDIUM_INTEGRITY = 3,
  HIGH_INTEGRITY = 4,
};

// INTEGRITY_UNKNOWN when the process cannot be opened for queries.
IntegrityLevel GetProcessIntegrityLevel(ProcessId process_id);

// The level of |token|'s integrity label; without a token, logs and gives
// INTEGRITY_UNKNOWN. A label that cannot be read counts as high.
IntegrityLevel
GetIntegrityLevelFromToken(const std::optional<win::AccessToken>& token);

ProcessId GetCurrentProcId();

// The event id the calling thread's state holds; empty while it is 0.
std::optional<uint64_t> GetCurrentThreadEventId();
void SetCurrentThreadEventId(uint64_t event_id);

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_INFO_H_
