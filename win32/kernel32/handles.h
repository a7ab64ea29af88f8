// Handles: closing and duplicating them, their flags, and the
// pseudo-handles of the calling process and thread. The objects behind
// handles live in the stand-in's handle table (win32/machine/handle_table.h).
#ifndef WIN32_KERNEL32_HANDLES_H_
#define WIN32_KERNEL32_HANDLES_H_

#include <cstddef>

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
inline constexpr DWORD HANDLE_FLAG_INHERIT = 0x1;
inline constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x2;

BOOL CloseHandle(HANDLE handle);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE
                     target_process, HANDLE* target, DWORD desired_access,
                     BOOL inherit, DWORD options);
BOOL GetHandleInformation(HANDLE handle, DWORD* flags);
BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags);

// Pseudo-handles: they name the caller's process and thread wherever a
// handle is accepted, and are never closed.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// The number of open handles of this process, for tests of leaks.
size_t OpenHandleCountForTesting();

}  // namespace win32

#endif  // WIN32_KERNEL32_HANDLES_H_
