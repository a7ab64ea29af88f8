// The process-wide count of bytes of shared memory mapped into this
// process, each mapping counted in whole allocation-granularity units, the
// way it takes address space.
#ifndef BASE_MEMORY_MAPPED_SHARED_MEMORY_SIZE_H_
#define BASE_MEMORY_MAPPED_SHARED_MEMORY_SIZE_H_

#include <cstddef>
#include <cstdint>

namespace base {

// Adds |size|, rounded up to the allocation granularity, to the count. A
// rounding that overflows stops the process.
void AddMappedSharedMemory(size_t size);

// Takes |size|, rounded up the same way, off the count.
void SubtractMappedSharedMemory(size_t size);

uint64_t GetMappedSharedMemorySize();

}  // namespace base

#endif  // BASE_MEMORY_MAPPED_SHARED_MEMORY_SIZE_H_
