#include "win32/kernel32/virtual_memory.h"

#include <cinttypes>
#include <cstdio>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/machine/file_object.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

constexpr uintptr_t kPage = 4096;
// The top of the user address space of an x86-64 process.
constexpr uintptr_t kUserSpaceEnd = uintptr_t{1} << 47;

DWORD ProtectionOf(const char* perms) {
  const bool read = perms[0] == 'r';
  const bool write = perms[1] == 'w';
  const bool execute = perms[2] == 'x';
  if (execute) {
    return write  ? PAGE_EXECUTE_READWRITE
           : read ? PAGE_EXECUTE_READ
                  : PAGE_EXECUTE;
  }
  return write ? PAGE_READWRITE : read ? PAGE_READONLY : PAGE_NOACCESS;
}

// Describes committed pages from |page| up to |end|, of the allocation that
// starts at |start|.
void FillCommitted(uintptr_t page, uintptr_t start, uintptr_t end,
                   DWORD protect, DWORD type, MEMORY_BASIC_INFORMATION* info) {
  info->AllocationBase = reinterpret_cast<LPVOID>(start);
  info->AllocationProtect = protect;
  info->RegionSize = end - page;
  info->State = MEM_COMMIT;
  info->Protect = protect;
  info->Type = type;
}

// Fills |info| from the host's map of the process.
void QueryHostMap(uintptr_t page, MEMORY_BASIC_INFORMATION* info) {
  uintptr_t next_start = kUserSpaceEnd;
  if (FILE* maps = fopen("/proc/self/maps", "re")) {
    char line[512];
    while (fgets(line, sizeof(line), maps)) {
      uintptr_t start;
      uintptr_t end;
      char perms[5] = {};
      if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) !=
          3) {
        continue;
      }
      if (page >= start && page < end) {
        FillCommitted(page, start, end, ProtectionOf(perms), MEM_PRIVATE, info);
        fclose(maps);
        return;
      }
      if (start > page && start < next_start) next_start = start;
    }
    fclose(maps);
  }
  info->RegionSize = next_start > page ? next_start - page : kPage;
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
}

}  // namespace

SIZE_T VirtualQuery(LPCVOID address, MEMORY_BASIC_INFORMATION* info,
                    SIZE_T length) {
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(kPage - 1);
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<LPVOID>(page);
  uintptr_t start;
  size_t view_length;
  DWORD protect;
  if (files::FindMappedView(page, &start, &view_length, &protect)) {
    const uintptr_t end = (start + view_length + kPage - 1) & ~(kPage - 1);
    FillCommitted(page, start, end, protect, MEM_MAPPED, info);
  } else {
    QueryHostMap(page, info);
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

}  // namespace win32
