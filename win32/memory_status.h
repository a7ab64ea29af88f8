// The machine's memory figures (GlobalMemoryStatusEx), from the host's.
#ifndef WIN32_MEMORY_STATUS_H_
#define WIN32_MEMORY_STATUS_H_

#include "win32/types.h"

namespace win32 {

using DWORDLONG = uint64_t;

struct MEMORYSTATUSEX {
  DWORD dwLength;      // must be sizeof(MEMORYSTATUSEX), 64
  DWORD dwMemoryLoad;  // percent of physical memory in use
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;  // the commit limit: memory plus swap
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;  // the user address space of a 64-bit process
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;  // always 0
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// FALSE with ERROR_INVALID_PARAMETER when dwLength is wrong.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

}  // namespace win32

#endif  // WIN32_MEMORY_STATUS_H_
