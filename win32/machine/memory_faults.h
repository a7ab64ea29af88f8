// The faults of virtual-memory calls. They live apart from the general
// fault table because the heap is built on those calls: this table is
// constant-initialised, takes no lock and never allocates. Tests arm it
// through fault::Inject("VirtualAlloc", ...) (fault_injection.h).
#ifndef WIN32_MACHINE_MEMORY_FAULTS_H_
#define WIN32_MACHINE_MEMORY_FAULTS_H_

#include "win32/types.h"

namespace win32::fault {

// The calls a fault may match, as bits.
enum MemoryCall : unsigned { kReserve = 1, kCommit = 2, kDiscard = 4 };

// Arms a fault: |error| for the |occurrence|-th matching call (from 1), or
// for every one with 0; |calls| is the set of MemoryCall bits that match.
// Returns false when the table is full.
bool InjectMemory(unsigned calls, DWORD error, int occurrence);

void ClearMemory();

// The error |call| must fail with, or 0.
DWORD CheckMemory(MemoryCall call);

}  // namespace win32::fault

#endif  // WIN32_MACHINE_MEMORY_FAULTS_H_
