// Process mitigation policies. Only the system-call disable policy (whether
// the process may call the window-system libraries) is modelled, and only for
// the current process.
#ifndef WIN32_KERNEL32_PROCESS_MITIGATION_H_
#define WIN32_KERNEL32_PROCESS_MITIGATION_H_

#include "win32/types.h"

namespace win32 {

enum PROCESS_MITIGATION_POLICY {
  ProcessDEPPolicy = 0,
  ProcessASLRPolicy = 1,
  ProcessDynamicCodePolicy = 2,
  ProcessStrictHandleCheckPolicy = 3,
  ProcessSystemCallDisablePolicy = 4,
};

// Flags bit 0: DisallowWin32kSystemCalls.
struct PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY {
  DWORD Flags;
};
inline constexpr DWORD kDisallowWin32kSystemCalls = 1;

// The value that stands for the current process in process calls.
inline HANDLE CurrentProcessPseudoHandle() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// |process| must be the current-process pseudo-handle (ERROR_INVALID_HANDLE
// otherwise); |length| must be the policy record's size
// (ERROR_INVALID_PARAMETER); other policies give ERROR_NOT_SUPPORTED.
BOOL GetProcessMitigationPolicy(HANDLE process,
                                PROCESS_MITIGATION_POLICY policy, LPVOID buffer,
                                SIZE_T length);

// Sets a policy of the current process. As on Windows, a disallowed
// window-system policy cannot be allowed again (ERROR_ACCESS_DENIED).
BOOL SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy,
                                LPCVOID buffer, SIZE_T length);

}  // namespace win32

#endif  // WIN32_KERNEL32_PROCESS_MITIGATION_H_
