// The machine's processor and memory layout as GetSystemInfo reports it:
// 4 KiB pages, 64 KiB allocation granularity (the alignment of mapped views)
// and an x64 processor.
#ifndef WIN32_SYSTEM_INFO_H_
#define WIN32_SYSTEM_INFO_H_

#include "win32/types.h"

namespace win32 {

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;
inline constexpr DWORD kAllocationGranularity = 64 * 1024;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);

}  // namespace win32

#endif  // WIN32_SYSTEM_INFO_H_
