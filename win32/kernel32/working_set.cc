#include "win32/kernel32/working_set.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/virtual_memory.h"

namespace win32 {
namespace {

constexpr uintptr_t kPage = 4096;

// The run of pages from |page| that share one allocation, state and
// protection, cut at |last|; false when nothing describes it.
bool RegionAt(uintptr_t page, uintptr_t last, MEMORY_BASIC_INFORMATION* info,
              uintptr_t* run_end) {
  if (VirtualQuery(reinterpret_cast<LPCVOID>(page), info, sizeof(*info)) == 0)
    return false;
  const uintptr_t base = reinterpret_cast<uintptr_t>(info->BaseAddress);
  uintptr_t end;
  if (info->RegionSize == 0 ||
      __builtin_add_overflow(base, info->RegionSize, &end) || end <= page) {
    return false;
  }
  *run_end = std::min(end, last);
  return true;
}

}  // namespace

BOOL VirtualUnlock(LPVOID address, SIZE_T size) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t end;
  if (size == 0 || __builtin_add_overflow(at, size, &end) ||
      end > UINTPTR_MAX - kPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uintptr_t first = at & ~(kPage - 1);
  const uintptr_t last = (end + kPage - 1) & ~(kPage - 1);
  MEMORY_BASIC_INFORMATION info;
  uintptr_t run_end;
  // Every page must be committed before any of them goes.
  for (uintptr_t page = first; page < last; page = run_end) {
    if (!RegionAt(page, last, &info, &run_end) || info.State != MEM_COMMIT) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
  }
  for (uintptr_t page = first; page < last; page = run_end) {
    if (!RegionAt(page, last, &info, &run_end)) break;
    // A shared view's pages are the file's: dropping them from the process
    // loses nothing, and the next access reads them back. A copy-on-write
    // view's written pages and private memory exist nowhere else.
    const bool shared_view =
        info.Type == MEM_MAPPED &&
        (info.Protect == PAGE_READWRITE || info.Protect == PAGE_READONLY);
    if (shared_view) {
      madvise(reinterpret_cast<void*>(page), run_end - page, MADV_DONTNEED);
    }
  }
  SetLastError(ERROR_NOT_LOCKED);
  return FALSE;
}

}  // namespace win32
