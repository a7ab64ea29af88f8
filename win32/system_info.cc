/*
 * Fills SYSTEM_INFO with a fixed x64 layout of pages, address range and granularity, plus the
 * host's online processor count; GetNativeSystemInfo reports the same.
 */
#include "win32/system_info.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace win32 {

void GetSystemInfo(SYSTEM_INFO* info) {
  memset(info, 0, sizeof(*info));
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress =
      reinterpret_cast<LPVOID>(uintptr_t{0x7FFFFFFEFFFF});
  // sysconf gives -1 on failure, so at least one processor is reported.
  const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  info->dwNumberOfProcessors = static_cast<DWORD>(processors);
  // One mask bit per processor: 4 processors give 0xF. At 64 or more, every bit is set, which
  // avoids shifting by the full width.
  info->dwActiveProcessorMask =
      processors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
  info->dwProcessorType = PROCESSOR_AMD_X8664;
  info->dwAllocationGranularity = kAllocationGranularity;
  info->wProcessorLevel = 6;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) { GetSystemInfo(info); }

}  // namespace win32
