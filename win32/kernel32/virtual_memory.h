// Questions about the process's address space: what lies at an address.
// Mapped views (win32/kernel32/file_mapping.h) are answered from the views' own
// records; other memory from the host's map of the process.
#ifndef WIN32_KERNEL32_VIRTUAL_MEMORY_H_
#define WIN32_KERNEL32_VIRTUAL_MEMORY_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_FREE = 0x10000;
inline constexpr DWORD MEM_PRIVATE = 0x20000;
inline constexpr DWORD MEM_MAPPED = 0x40000;
inline constexpr DWORD MEM_IMAGE = 0x1000000;

struct MEMORY_BASIC_INFORMATION {
  LPVOID BaseAddress;
  LPVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

// Describes the run of pages from |address| (rounded down to its 4 KiB
// page) that share one allocation and protection. A view is one
// allocation (MEM_MAPPED, its base the view's start, its size rounded up
// to whole pages); other committed memory is MEM_PRIVATE; an address where
// nothing is mapped is MEM_FREE up to the next mapping. Returns the bytes
// written to |info|, or 0 with ERROR_BAD_LENGTH when |length| is too small.
SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info,
                    SIZE_T length);

}  // namespace win32

#endif  // WIN32_KERNEL32_VIRTUAL_MEMORY_H_
