// Raw process handles and ids.
#ifndef BASE_PROCESS_PROCESS_HANDLE_H_
#define BASE_PROCESS_PROCESS_HANDLE_H_

#include "win32/types.h"

namespace base {

using ProcessHandle = win32::HANDLE;
using ProcessId = win32::DWORD;

inline constexpr ProcessHandle kNullProcessHandle = nullptr;
inline constexpr ProcessId kNullProcessId = 0;

// The id of the process behind |process|; 0 for a null handle or when the
// id cannot be read. A handle that is not a handle at all stops the process.
ProcessId GetProcId(ProcessHandle process);

// The pseudo-handle of the calling process.
ProcessHandle GetCurrentProcessHandle();

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_HANDLE_H_
