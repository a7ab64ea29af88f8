// How the process ends when memory runs out, and allocations that report
// failure to their caller instead.
#ifndef BASE_PROCESS_MEMORY_H_
#define BASE_PROCESS_MEMORY_H_

#include <cstddef>

#include "corvane/out_of_memory.h"

namespace base {

// The code of the exception that ends a process out of memory. Its
// arguments: the failed size, then the commit limit and the commit still
// available (all bits set when they cannot be read). The allocator raises it.
inline constexpr unsigned long kOomExceptionCode =
    corvane::kOutOfMemoryExceptionCode;

// Records |size| where a crash dump shows it and raises the out-of-memory
// exception, non-continuable.
[[noreturn]] void TerminateBecauseOutOfMemory(size_t size);

// Called by the allocator when an allocation that may not fail fails: the
// allocator's own out-of-memory hook first, then the exception above.
[[noreturn]] void OnAllocatorOutOfMemory(size_t size);

// Makes heap corruption end the process.
void EnableTerminationOnHeapCorruption();

// Makes every failed allocation through operator new or the run time's
// malloc family (new mode 1) end the process with the out-of-memory
// exception (size 0), unless the allocator can free its emergency reserve
// and retry.
void EnableTerminationOnOutOfMemory();

// Allocations that return false (and a null |result|) instead of ending
// the process. Free with UncheckedFree.
[[nodiscard]] bool TryMalloc(size_t size, void** result);
[[nodiscard]] bool TryAlignedAlloc(size_t size, size_t alignment,
                                   void** result);
void UncheckedFree(void* block);

namespace internal {
// The size of the allocation that failed last, for crash dumps.
size_t OutOfMemorySizeForTesting();
}  // namespace internal

}  // namespace base

#endif  // BASE_PROCESS_MEMORY_H_
