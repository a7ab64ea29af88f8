#include "base/logging.h"
#include "base/process/process_info.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "win32/advapi32/access_token.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"

namespace base {

namespace {

thread_local uint64_t g_thread_event_id = 0;

}  // namespace

// The label's relative id is banded: below low is untrusted, and anything
// from high up (system, or a label that cannot be read) is high.
IntegrityLevel
GetIntegrityLevelFromToken(const std::optional<win::AccessToken>& token) {
  if (!token) {
    // Kept on its own line of this file: its location is part of the log.
    PLOG(ERROR) << "AccessToken `token` is invalid";
    return INTEGRITY_UNKNOWN;
  }
  const win32::DWORD integrity_level = token->IntegrityLevel();
  if (integrity_level < 0x1000) return UNTRUSTED_INTEGRITY;
  if (integrity_level < 0x2000) return LOW_INTEGRITY;
  if (integrity_level < 0x3000) return MEDIUM_INTEGRITY;
  return HIGH_INTEGRITY;
}

IntegrityLevel GetProcessIntegrityLevel(ProcessId process_id) {
  win::ScopedHandle process(win32::OpenProcess(win32::PROCESS_QUERY_INFORMATION,
                                               win32::FALSE, process_id));
  if (!process.IsValid()) return INTEGRITY_UNKNOWN;
  return GetIntegrityLevelFromToken(win::AccessToken::FromProcess(
      process.Get(), /*impersonation=*/false, win32::TOKEN_QUERY_SOURCE));
}

ProcessId GetCurrentProcId() { return win32::GetCurrentProcessId(); }

std::optional<uint64_t> GetCurrentThreadEventId() {
  if (g_thread_event_id == 0) return std::nullopt;
  return g_thread_event_id;
}

void SetCurrentThreadEventId(uint64_t event_id) {
  g_thread_event_id = event_id;
}

}  // namespace base
