/*
 * Fills the Windows memory status record from the Linux sysinfo call, after checking the caller's
 * length field and any injected fault.
 */
#include "win32/memory_status.h"

#include <sys/sysinfo.h>

#include "win32/errors.h"
#include "win32/fault_injection.h"
#include "win32/last_error.h"

namespace win32 {

namespace {
// 128 TiB less the 64 KiB guard regions at both ends.
constexpr DWORDLONG kUserAddressSpace = 0x7FFFFFFE0000ull;
}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD error = fault::Check("GlobalMemoryStatusEx", u"")) {
    SetLastError(error);
    return FALSE;
  }
  struct sysinfo info;
  if (sysinfo(&info) != 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  // sysinfo counts in mem_unit-sized units, and a zero unit is treated as bytes. Buffers count as
  // available, and the page-file figures add swap to physical memory.
  const DWORDLONG unit = info.mem_unit ? info.mem_unit : 1;
  status->ullTotalPhys = DWORDLONG{info.totalram} * unit;
  status->ullAvailPhys = DWORDLONG{info.freeram + info.bufferram} * unit;
  status->ullTotalPageFile =
      status->ullTotalPhys + DWORDLONG{info.totalswap} * unit;
  status->ullAvailPageFile =
      status->ullAvailPhys + DWORDLONG{info.freeswap} * unit;
  // Percent in use is rounded up by the integer division: 8 GiB total with 3 GiB available gives
  // 100 - 37 = 63. A zero total gives 0.
  status->dwMemoryLoad =
      status->ullTotalPhys == 0
          ? 0
          : static_cast<DWORD>(100 - status->ullAvailPhys * 100 /
                                         status->ullTotalPhys);
  // The virtual figures are a fixed 64-bit user address space, reported as entirely free.
  status->ullTotalVirtual = kUserAddressSpace;
  status->ullAvailVirtual = kUserAddressSpace;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}

}  // namespace win32
