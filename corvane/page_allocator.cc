/*
 * Wraps VirtualAlloc and VirtualFree, translating the allocator's small page-access numbers into
 * reserve/commit flags and protections. Each successful reservation adds to a process-wide byte
 * counter that FreePages subtracts from. Each failed reservation stores the thread's last error
 * for later reading. Aligned reservations first try random high hints, then over-reserve and
 * re-reserve exactly at the aligned place. Commit failures split three ways: at the commit limit
 * the process ends as out of memory, without a system reason the caller gets false, and otherwise
 * it traps.
 */
#include "corvane/page_allocator.h"

#include <atomic>

#include "corvane/out_of_memory.h"
#include "corvane/random.h"
#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/virtual_memory.h"

namespace corvane {

namespace {

constinit std::atomic<uint64_t> g_reserved_bytes{0};
constinit std::atomic<uint32_t> g_last_reservation_error{0};

struct AccessMapping {
  win32::DWORD type;
  win32::DWORD protect;
};

// Values 0 and 1 only reserve; every other accepted value reserves and commits in one call, so
// AllocPages returns usable memory for them.
AccessMapping MapAccess(PageAccess access) {
  switch (access) {
  case 0:
  case 1:
    return {win32::MEM_RESERVE, win32::PAGE_NOACCESS};
  case 2:
    return {win32::MEM_RESERVE | win32::MEM_COMMIT, win32::PAGE_READONLY};
  case 3:
  case 4:
    return {win32::MEM_RESERVE | win32::MEM_COMMIT, win32::PAGE_READWRITE};
  case 5:
  case 6:
    return {win32::MEM_RESERVE | win32::MEM_COMMIT, win32::PAGE_EXECUTE_READ};
  case 7:
  case 8:
    return {win32::MEM_RESERVE | win32::MEM_COMMIT,
            win32::PAGE_EXECUTE_READWRITE};
  default:
    ImmediateCrash();
  }
}

void RecordReservationError() {
  g_last_reservation_error.store(win32::GetLastError(),
                                 std::memory_order_relaxed);
}

uintptr_t VirtualAllocAt(uintptr_t hint, size_t size, AccessMapping mapping) {
  return reinterpret_cast<uintptr_t>(win32::VirtualAlloc(
      reinterpret_cast<void*>(hint), size, mapping.type, mapping.protect));
}

// Commits, or returns the error.
win32::DWORD Commit(uintptr_t address, size_t size, PageAccess access) {
  const AccessMapping mapping = MapAccess(access);
  // Only MEM_COMMIT is asked for, so the range must already be reserved; the protection comes from
  // the access value.
  if (win32::VirtualAlloc(reinterpret_cast<void*>(address), size,
                          win32::MEM_COMMIT, mapping.protect)) {
    return win32::ERROR_SUCCESS;
  }
  const win32::DWORD error = win32::GetLastError();
  // A failure that leaves no last error becomes all ones, letting callers tell "no reason given"
  // apart from success.
  return error == win32::ERROR_SUCCESS ? ~win32::DWORD{0} : error;
}

}  // namespace

uintptr_t AllocPages(uintptr_t hint, size_t size, PageAccess access) {
  const AccessMapping mapping = MapAccess(access);
  uintptr_t result = VirtualAllocAt(hint, size, mapping);
  if (!result) {
    RecordReservationError();
    // A caller that named an address gets no fallback, since any other place would not be what it
    // asked for; ReserveAlignedPages does its own retrying.
    if (hint) return 0;
    // Without a place asked for, the emergency reservation may make room.
    ReleaseReservedAddressSpace();
    result = VirtualAllocAt(0, size, mapping);
    if (!result) {
      RecordReservationError();
      return 0;
    }
  }
  // Only successful reservations count; FreePages subtracts the same size.
  g_reserved_bytes.fetch_add(size, std::memory_order_relaxed);
  return result;
}

uintptr_t ReserveAlignedPages(uintptr_t hint, size_t size, size_t alignment,
                              size_t offset, PageAccess access) {
  const uintptr_t mask = alignment - 1;
  // A random 64 KiB-aligned base is rounded down to the alignment, plus the offset; the mask
  // assumes a power-of-two alignment.
  if (!hint) hint = offset + (RandomPageBase() & ~mask);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      const uintptr_t r = RandomPageBase();
      // Example: alignment 0x100000, offset 0x10000, r = 0x80050000 gives r & mask = 0x50000 and
      // hint 0x80010000. Since the offset is smaller, the hint becomes 0x80110000, the next
      // matching address above r.
      hint = r - (r & mask) + offset;
      if (offset < (r & mask)) hint += alignment;
    }
    const uintptr_t placed = AllocPages(hint, size, access);
    if (!placed) continue;
    if ((placed & mask) == offset) return placed;
    // A reservation landing elsewhere is released before the next try.
    FreePages(placed, size);
  }
  // Reserve more than needed anywhere, find the wanted place inside, give
  // the whole back and take exactly that place; another thread may take it
  // first, hence the loop.
  const size_t padded = size + alignment - kPageAllocationGranularity;
  // Every reservation starts on a 64 KiB boundary, so size + alignment - 64 KiB leaves room for a
  // place with the wanted remainder. For example, 1 MiB at 1 MiB alignment pads to 0x1F0000. A sum
  // that wraps stops the process.
  if (padded < size) ImmediateCrash();
  const AccessMapping mapping = MapAccess(access);
  for (;;) {
    // The padded block is reserved inaccessible; only the place found in it later gets the
    // caller's access.
    const uintptr_t over = AllocPages(0, padded, kPageInaccessible);
    if (!over) return 0;
    uintptr_t wanted = over - (over & mask) + offset;
    // Gives the first address at or above over with the wanted remainder.
    if (wanted < over) wanted += alignment;
    // With 64 KiB alignment the padding is zero, so a block already in place is kept and committed
    // as asked, rather than released and retaken.
    if (wanted == over && alignment == kPageAllocationGranularity) {
      if (access > 1 && !SetSystemPagesAccess(over, padded, access)) {
        FreePages(over, padded);
        return 0;
      }
      return over;
    }
    FreePages(over, padded);
    // This exact reservation fails if another thread took the range after the release; the loop
    // then pads again.
    const uintptr_t placed = VirtualAllocAt(wanted, size, mapping);
    if (placed) {
      g_reserved_bytes.fetch_add(size, std::memory_order_relaxed);
      return placed;
    }
    RecordReservationError();
  }
}

void FreePages(uintptr_t address, size_t size) {
  // MEM_RELEASE takes size 0 and frees the whole reservation at its base. For the counter to stay
  // right, address must be a reservation's base and size its reserved length.
  if (!win32::VirtualFree(reinterpret_cast<void*>(address), 0,
                          win32::MEM_RELEASE)) {
    ImmediateCrash();
  }
  g_reserved_bytes.fetch_sub(size, std::memory_order_relaxed);
}

bool SetSystemPagesAccess(uintptr_t address, size_t size, PageAccess access) {
  if (access > 8) ImmediateCrash();
  if (access <= 1) {
    DecommitSystemPages(address, size);
    return true;
  }
  const win32::DWORD error = Commit(address, size, access);
  if (error == win32::ERROR_SUCCESS) return true;
  // Commit-limit errors end the process through OnAllocatorOutOfMemory, which does not return.
  if (error == win32::ERROR_COMMITMENT_MINIMUM ||
      error == win32::ERROR_COMMITMENT_LIMIT) {
    OnAllocatorOutOfMemory(size);
  }
  if (error == ~win32::DWORD{0}) return false;
  ImmediateCrash();
}

bool TryRecommitSystemPages(uintptr_t address, size_t size, PageAccess access) {
  if (access > 8) ImmediateCrash();
  if (access <= 1) {
    DecommitSystemPages(address, size);
    return true;
  }
  return Commit(address, size, access) == win32::ERROR_SUCCESS;
}

void DecommitSystemPages(uintptr_t address, size_t size) {
  // A failed decommit that leaves no last error is tolerated.
  if (!win32::VirtualFree(reinterpret_cast<void*>(address), size,
                          win32::MEM_DECOMMIT) &&
      win32::GetLastError() != win32::ERROR_SUCCESS) {
    ImmediateCrash();
  }
}

void DiscardPages(uintptr_t address, size_t size) {
  void* start = reinterpret_cast<void*>(address);
  // DiscardVirtualMemory returns an error code rather than a BOOL; on any failure, MEM_RESET marks
  // the contents as unneeded instead.
  if (win32::DiscardVirtualMemory(start, size) == win32::ERROR_SUCCESS) return;
  if (!win32::VirtualAlloc(start, size, win32::MEM_RESET,
                           win32::PAGE_READWRITE)) {
    ImmediateCrash();
  }
}

uint32_t GetLastReservationError() {
  return g_last_reservation_error.load(std::memory_order_relaxed);
}

uint64_t GetReservedBytes() {
  return g_reserved_bytes.load(std::memory_order_relaxed);
}

uintptr_t RandomPageBase() {
  uint64_t random = uint64_t{RandomValue()} << 32;
  random |= RandomValue();
  // Bits 16 to 46 are kept, then 2 GiB is added, so results run from 0x80000000 to 0x80007FFF0000
  // in 64 KiB steps.
  return (random & 0x7FFFFFFF0000ull) + 0x80000000ull;
}

}  // namespace corvane
