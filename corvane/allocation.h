// The allocation entry points that the rest of the program calls. Until the
// partitioned allocator serves the process, they sit on the C library heap.
#ifndef CORVANE_ALLOCATION_H_
#define CORVANE_ALLOCATION_H_

#include <cstddef>

namespace corvane {

// A block of |size| bytes or null; never calls the new-handler and never ends
// the process.
void* UncheckedMalloc(size_t size);

// An aligned block or null, without retry. |alignment| is a power of two.
void* UncheckedAlignedMalloc(size_t size, size_t alignment);

// Frees blocks from UncheckedMalloc.
void UncheckedFree(void* block);

// The run time's aligned allocation: retries through the new-handler while
// one is installed, then returns null.
void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* block);

// Sets the run time's new mode and returns the previous one; in mode 1 a
// failed plain allocation calls the new-handler.
int _set_new_mode(int mode);
int _query_new_mode();

}  // namespace corvane

#endif  // CORVANE_ALLOCATION_H_
