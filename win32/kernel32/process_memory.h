// A process's memory counters, read from the host's accounting of it.
#ifndef WIN32_KERNEL32_PROCESS_MEMORY_H_
#define WIN32_KERNEL32_PROCESS_MEMORY_H_

#include "win32/types.h"

namespace win32 {

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
using PPROCESS_MEMORY_COUNTERS = PROCESS_MEMORY_COUNTERS*;

// Fills |counters| for |process| (a handle, or the current-process pseudo
// handle). The working set is the resident size and its peak; the
// committed private memory is the data size, and its peak the peak of the
// whole address space, the nearest the host keeps. The pool counters are
// 0. ERROR_INSUFFICIENT_BUFFER when |size| is smaller than the structure,
// ERROR_INVALID_HANDLE for a handle that is not a process, and
// ERROR_ACCESS_DENIED once the process has ended.
BOOL K32GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters,
                             DWORD size);

}  // namespace win32

#endif  // WIN32_KERNEL32_PROCESS_MEMORY_H_
