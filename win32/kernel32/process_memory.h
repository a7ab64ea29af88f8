// Memory and handle figures of the machine and of a process (on Linux from
// the proc file system: commit figures from meminfo, open files stand for
// handles), the extent of a loaded module's image and which pages of a range
// are resident (process_memory_modules.cc).
#ifndef WIN32_KERNEL32_PROCESS_MEMORY_H_
#define WIN32_KERNEL32_PROCESS_MEMORY_H_

#include <string>

#include "win32/types.h"

namespace win32 {

// Counts of pages are in units of PageSize.
struct PERFORMANCE_INFORMATION {
  DWORD cb;
  SIZE_T CommitTotal;
  SIZE_T CommitLimit;
  SIZE_T CommitPeak;
  SIZE_T PhysicalTotal;
  SIZE_T PhysicalAvailable;
  SIZE_T SystemCache;
  SIZE_T KernelTotal;
  SIZE_T KernelPaged;
  SIZE_T KernelNonpaged;
  SIZE_T PageSize;
  DWORD HandleCount;
  DWORD ProcessCount;
  DWORD ThreadCount;
};
static_assert(sizeof(PERFORMANCE_INFORMATION) == 104);

// Sizes in bytes.
struct PROCESS_MEMORY_COUNTERS_EX {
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
  SIZE_T PrivateUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80);

// The record without PrivateUsage (the first 72 bytes of the one above).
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
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72);

// ERROR_BAD_LENGTH when |size| is not the record's size.
BOOL K32GetPerformanceInfo(PERFORMANCE_INFORMATION* information, DWORD size);
// |counters| may be the shorter record without PrivateUsage (72 bytes).
BOOL K32GetProcessMemoryInfo(HANDLE process,
                             PROCESS_MEMORY_COUNTERS_EX* counters, DWORD size);
inline BOOL K32GetProcessMemoryInfo(HANDLE process,
                                    PROCESS_MEMORY_COUNTERS* counters,
                                    DWORD size) {
  return K32GetProcessMemoryInfo(
      process, reinterpret_cast<PROCESS_MEMORY_COUNTERS_EX*>(counters), size);
}
BOOL GetProcessHandleCount(HANDLE process, DWORD* handle_count);

// For tests: read the proc files under |root| instead of "/proc" (empty:
// the real ones again), so that a test can lay out the figures it expects.
void SetProcRootForTesting(const std::string& root);


struct MODULEINFO {
  LPVOID lpBaseOfDll;
  DWORD SizeOfImage;
  LPVOID EntryPoint;
};

// The image of |module| (a handle from GetModuleHandleExW or LoadLibraryExW)
// in |process| (only the current process): its base, the span of its
// loaded segments and its entry point. A module without an image of its
// own (a built-in system library) fails with ERROR_INVALID_HANDLE, as does
// a handle that is no module; |cb| smaller than the record fails with
// ERROR_INSUFFICIENT_BUFFER. Fault injection names the call
// "K32GetModuleInformation".
BOOL K32GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info,
                             DWORD cb);

// One page's record: the caller fills the address, the call the attributes,
// whose bit 0 says the page is resident.
struct PSAPI_WORKING_SET_EX_INFORMATION {
  LPVOID VirtualAddress;
  ULONG_PTR VirtualAttributes;
};
inline constexpr ULONG_PTR kWorkingSetExValid = 1;

// Fills the attributes of |cb| bytes of records for the current process; a
// page that is not mapped reads as not resident. Fault injection names the
// call "QueryWorkingSetEx".
BOOL QueryWorkingSetEx(HANDLE process, LPVOID records, DWORD cb);

}  // namespace win32

#endif  // WIN32_KERNEL32_PROCESS_MEMORY_H_
