// The allocator's unchecked entry points: they report failure to the caller
// and never reach the new-handler, whatever the run time's new mode (the run
// time's own malloc family is in win32/ucrt/crt_heap.h). In a program whose
// heap is the allocator (corvane/shim/) they go to the main root; elsewhere
// they sit on the C library heap.
#ifndef CORVANE_ALLOCATION_H_
#define CORVANE_ALLOCATION_H_

#include <cstddef>

namespace corvane {

// A block of |size| bytes or null; never calls the new-handler and never ends
// the process.
void* UncheckedMalloc(size_t size);

// An aligned block or null, without retry. |alignment| is a power of two.
void* UncheckedAlignedMalloc(size_t size, size_t alignment);

// Frees blocks from UncheckedMalloc and UncheckedAlignedMalloc.
void UncheckedFree(void* block);

}  // namespace corvane

#endif  // CORVANE_ALLOCATION_H_
