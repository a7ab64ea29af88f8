/*
 * Keeps the current process's system-call disable policy in one atomic word, read and written
 * through the mitigation policy calls. Both calls check the policy kind and record size through
 * CheckPolicyRecord, then copy the record in or out with memcpy, so the caller's buffer needs no
 * particular alignment.
 */
#include "win32/kernel32/process_mitigation.h"

#include <atomic>
#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {
namespace {

// Shared by the whole process and zero at start, meaning nothing is disallowed.
std::atomic<DWORD> g_system_call_disable_flags{0};

bool CheckPolicyRecord(PROCESS_MITIGATION_POLICY policy, SIZE_T length) {
  // The policy is checked before the length, so a wrong policy reports ERROR_NOT_SUPPORTED
  // whatever the length.
  if (policy != ProcessSystemCallDisablePolicy) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (length != sizeof(PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

}  // namespace

BOOL GetProcessMitigationPolicy(HANDLE process,
                                PROCESS_MITIGATION_POLICY policy, LPVOID buffer,
                                SIZE_T length) {
  if (process != CurrentProcessPseudoHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!CheckPolicyRecord(policy, length)) return FALSE;
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY record{
      g_system_call_disable_flags.load()};
  std::memcpy(buffer, &record, sizeof(record));
  return TRUE;
}

BOOL SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy,
                                LPCVOID buffer, SIZE_T length) {
  if (!CheckPolicyRecord(policy, length)) return FALSE;
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY record;
  std::memcpy(&record, buffer, sizeof(record));
  const DWORD current = g_system_call_disable_flags.load();
  // Once the disallow bit is set, a record that clears it is refused, so that bit only ever goes
  // from 0 to 1. Other bits are stored as given.
  if ((current & kDisallowWin32kSystemCalls) &&
      !(record.Flags & kDisallowWin32kSystemCalls)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  g_system_call_disable_flags.store(record.Flags);
  return TRUE;
}

}  // namespace win32
