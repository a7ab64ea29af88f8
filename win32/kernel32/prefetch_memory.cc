#include "win32/kernel32/prefetch_memory.h"

#include <unistd.h>

#include <cstdint>

#include <sys/mman.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"

// Older C library headers lack the population advice of Linux 5.14.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace win32 {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

BOOL PrefetchVirtualMemory(HANDLE process, ULONG_PTR count,
                           const WIN32_MEMORY_RANGE_ENTRY* ranges,
                           ULONG flags) {
  if (process != GetCurrentProcess() || flags != 0 || !ranges) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (ULONG_PTR i = 0; i < count; ++i) {
    const uintptr_t start =
        reinterpret_cast<uintptr_t>(ranges[i].VirtualAddress);
    uintptr_t end;
    if (ranges[i].NumberOfBytes == 0 ||
        __builtin_add_overflow(start, ranges[i].NumberOfBytes, &end) ||
        end > UINTPTR_MAX - page) {
      continue;
    }
    const uintptr_t first = start & ~(page - 1);
    const uintptr_t last = (end + page - 1) & ~(page - 1);
    void* at = reinterpret_cast<void*>(first);
    // The whole huge pages inside a large range come in as such where the
    // host allows it (private memory): far fewer pages to bring in, and
    // fewer address translations for a walk over the range later.
    const uintptr_t huge_first = (first + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t huge_last = last & ~(kHugePage - 1);
    if (huge_first < huge_last) {
      madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first,
              MADV_HUGEPAGE);
    }
    // A read-only range refuses the write advice; it still comes in for
    // reading. Failures past that (a hole, a view beyond its file's end)
    // leave the rest to the faults of the first use.
    if (madvise(at, last - first, MADV_POPULATE_WRITE) != 0)
      madvise(at, last - first, MADV_POPULATE_READ);
  }
  return TRUE;
}

}  // namespace win32
