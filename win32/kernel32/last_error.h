// The per-thread last Win32 error, independent of errno.
#ifndef WIN32_KERNEL32_LAST_ERROR_H_
#define WIN32_KERNEL32_LAST_ERROR_H_

#include "win32/types.h"

namespace win32 {

DWORD GetLastError();
void SetLastError(DWORD error);

// The Win32 error that best describes a host errno value.
DWORD ErrorFromErrno(int errno_value);

// Sets the last error from errno and returns it.
DWORD SetLastErrorFromErrno();

}  // namespace win32

#endif  // WIN32_KERNEL32_LAST_ERROR_H_
