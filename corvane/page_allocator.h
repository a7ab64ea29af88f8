// The thin layer between the allocator and the system's virtual memory:
// reservations (at an address, anywhere, or at a random aligned place),
// commits and decommits with the allocator's page-access values, discards
// and releases. It counts the reserved bytes and keeps the error of the last
// failed reservation for the pools' start-up report.
#ifndef CORVANE_PAGE_ALLOCATOR_H_
#define CORVANE_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>

namespace corvane {

inline constexpr size_t kSystemPageSize = 4096;
inline constexpr size_t kPageAllocationGranularity = 65536;

// 0, 1: inaccessible (reserve only; for commit calls: decommit);
// 2: read-only; 3, 4: read-write; 5, 6: execute-read; 7, 8:
// execute-read-write. Larger values stop the process.
using PageAccess = uint8_t;
inline constexpr PageAccess kPageInaccessible = 0;
inline constexpr PageAccess kPageReadWrite = 3;

// Reserves (and for accessible values commits) |size| bytes at |hint| or,
// without one, anywhere. Null on failure.
uintptr_t AllocPages(uintptr_t hint, size_t size, PageAccess access);

// A reservation whose address modulo |alignment| is |offset|, or null.
uintptr_t ReserveAlignedPages(uintptr_t hint, size_t size, size_t alignment,
                              size_t offset, PageAccess access);

// Releases a whole reservation; a failure stops the process.
void FreePages(uintptr_t address, size_t size);

// Decommits for values 0 and 1, else commits. A refused commit ends the
// process as out of memory at the commit limit, returns false when the
// system gave no reason, and stops it otherwise.
bool SetSystemPagesAccess(uintptr_t address, size_t size, PageAccess access);

// As SetSystemPagesAccess, but a refused commit returns false.
bool TryRecommitSystemPages(uintptr_t address, size_t size, PageAccess access);

// Decommits; a failure with a reason stops the process.
void DecommitSystemPages(uintptr_t address, size_t size);

// Gives the pages' contents back to the system, keeping them committed.
void DiscardPages(uintptr_t address, size_t size);

uint32_t GetLastReservationError();
uint64_t GetReservedBytes();

// A random 64 KiB-aligned address at or above 2 GiB.
uintptr_t RandomPageBase();

}  // namespace corvane

#endif  // CORVANE_PAGE_ALLOCATOR_H_
