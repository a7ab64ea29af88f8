// Bringing ranges of the process's memory in ahead of their use, so that a
// thread that then reads or writes them takes no page faults. A hint: the
// pages may leave again under memory pressure, and a range that cannot be
// brought in is skipped.
#ifndef WIN32_KERNEL32_PREFETCH_MEMORY_H_
#define WIN32_KERNEL32_PREFETCH_MEMORY_H_

#include "win32/types.h"

namespace win32 {

struct WIN32_MEMORY_RANGE_ENTRY {
  LPVOID VirtualAddress;
  SIZE_T NumberOfBytes;
};

// Brings the pages of |count| ranges of the calling process in: writable
// pages (committed memory, views of files) writable, so that neither the
// first read nor the first write faults; other pages readable. Large
// private ranges may come in as huge pages. |process|
// must be the calling process's pseudo-handle and |flags| 0, else the call
// fails with ERROR_INVALID_PARAMETER, as it does for a null list. Ranges
// that are not (or not wholly) mapped, or whose pages cannot be had (a view
// past the end of its file), are skipped without an error.
BOOL PrefetchVirtualMemory(HANDLE process, ULONG_PTR count,
                           const WIN32_MEMORY_RANGE_ENTRY* ranges, ULONG flags);

}  // namespace win32

#endif  // WIN32_KERNEL32_PREFETCH_MEMORY_H_
