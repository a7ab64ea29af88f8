/*
 * Answers two process-status queries, and only for the current process. K32GetModuleInformation
 * treats a module handle as the page-aligned start of a loaded ELF object. It walks the dynamic
 * loader's object list with FindImage, which works out each object's span from its loadable
 * segments and stops at the first whose lowest segment rounds down to that handle.
 * QueryWorkingSetEx asks the kernel through mincore whether each requested page is resident. Both
 * calls run the fault-injection check first, so a configured error fails the call before any
 * argument is looked at.
 */
#include "win32/kernel32/process_memory.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>

#include <sys/auxv.h>
#include <sys/mman.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

// Pages are taken as 4096 bytes. Masking with ~(kPageSize - 1) rounds down, so 0x401234 becomes
// 0x401000.
constexpr uintptr_t kPageSize = 4096;

// Carries the wanted base into FindImage and its findings back out. The caller sets base; end and
// is_executable mean something only when found is true.
struct ImageSearch {
  uintptr_t base;
  bool found = false;
  uintptr_t end = 0;
  bool is_executable = false;
};

// A module handle is the address at which its first loaded segment starts.
int FindImage(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ImageSearch*>(data);
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    if (start < low) low = start;
    if (start + header.p_memsz > high) high = start + header.p_memsz;
  }
  // An object with no PT_LOAD segment leaves low at UINTPTR_MAX and is skipped. Otherwise the
  // lowest segment start is rounded down to a page and compared with the handle. Returning 0 lets
  // dl_iterate_phdr go on to the next object.
  if (low == UINTPTR_MAX || (low & ~(kPageSize - 1)) != search->base) {
    return 0;
  }
  search->found = true;
  // The top is rounded up to a page, so a top of 0x402010 gives 0x403000 and SizeOfImage is a
  // whole number of pages.
  search->end = (high + kPageSize - 1) & ~(kPageSize - 1);
  // The main program is the first object and has an empty name.
  search->is_executable = info->dlpi_name == nullptr || *info->dlpi_name == 0;
  // A nonzero return stops the iteration at the first match.
  return 1;
}

}  // namespace

BOOL K32GetModuleInformation(HANDLE process, HMODULE module, MODULEINFO* info,
                             DWORD cb) {
  if (DWORD error = fault::Check("K32GetModuleInformation", u"")) {
    SetLastError(error);
    return FALSE;
  }
  if (process != GetCurrentProcess() || module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (cb < sizeof(MODULEINFO) || info == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Only base is set here. found stays false unless FindImage matches, which covers a handle that
  // starts no loaded object.
  ImageSearch search{reinterpret_cast<uintptr_t>(module)};
  dl_iterate_phdr(&FindImage, &search);
  // SizeOfImage is a DWORD, so a span wider than UINT32_MAX is reported as a bad handle rather
  // than truncated.
  if (!search.found || search.end - search.base > UINT32_MAX) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->lpBaseOfDll = module;
  info->SizeOfImage = static_cast<DWORD>(search.end - search.base);
  // Only the main program gets an entry point, read from the auxiliary vector's AT_ENTRY; shared
  // objects get null.
  info->EntryPoint = search.is_executable
                         ? reinterpret_cast<LPVOID>(getauxval(AT_ENTRY))
                         : nullptr;
  return TRUE;
}

BOOL QueryWorkingSetEx(HANDLE process, LPVOID records, DWORD cb) {
  if (DWORD error = fault::Check("QueryWorkingSetEx", u"")) {
    SetLastError(error);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (records == nullptr && cb != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* entries = static_cast<PSAPI_WORKING_SET_EX_INFORMATION*>(records);
  // cb is divided down, so trailing bytes short of a whole record are ignored. A cb of zero
  // processes nothing and still succeeds.
  const size_t count = cb / sizeof(PSAPI_WORKING_SET_EX_INFORMATION);
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t page =
        reinterpret_cast<uintptr_t>(entries[i].VirtualAddress) &
        ~(kPageSize - 1);
    unsigned char resident = 0;
    // An address that is not mapped fails with ENOMEM: not resident.
    const bool mapped =
        mincore(reinterpret_cast<void*>(page), kPageSize, &resident) == 0;
    // Only bit 0 of mincore's byte, the page's residency flag, is used. An unmapped page is
    // reported the same as one that is not resident.
    entries[i].VirtualAttributes =
        mapped && (resident & 1) ? kWorkingSetExValid : 0;
  }
  return TRUE;
}

}  // namespace win32
