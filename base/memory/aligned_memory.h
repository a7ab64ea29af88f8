// Aligned heap blocks for callers that cannot go on without them.
#ifndef BASE_MEMORY_ALIGNED_MEMORY_H_
#define BASE_MEMORY_ALIGNED_MEMORY_H_

#include <cstddef>

namespace base {

// A block of |size| bytes at a multiple of |alignment| (a power of two);
// stops the process when none can be had. Free with AlignedFree.
void* AlignedAllocOrDie(size_t size, size_t alignment);
void AlignedFree(void* block);

}  // namespace base

#endif  // BASE_MEMORY_ALIGNED_MEMORY_H_
