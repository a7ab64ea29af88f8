// The C run-time library's heap: malloc and its family, and the run time's
// new mode. In new mode 1 a failed allocation calls the C++ new-handler
// (std::set_new_handler) and tries again for as long as a handler is
// installed and returns; in mode 0, the default, it fails at once. A failure
// returns null with errno ENOMEM (EINVAL for a bad alignment). Fault
// injection fails an allocation by the function's name ("malloc", "calloc",
// "realloc", "_aligned_malloc") as if the heap were exhausted.
//
// Blocks come from the C library heap: free and _aligned_free accept only
// blocks of their own family member, as on Windows. Code that must never
// reach the new-handler uses the allocator's unchecked entry points instead.
#ifndef WIN32_UCRT_CRT_HEAP_H_
#define WIN32_UCRT_CRT_HEAP_H_

#include <cstddef>

namespace win32 {

// Sets the new mode (0 or 1; any other nonzero value acts as 1) and returns
// the previous one.
int _set_new_mode(int mode);
int _query_new_mode();

// Calls the installed new-handler for a failed request of |size| bytes:
// 1 when there was one and it returned, 0 when none is installed.
int _callnewh(size_t size);

// malloc(0) gives a block of its own. calloc zeroes the block; a count
// times size that overflows fails without reaching the new-handler.
// realloc(null, size) is malloc(size); realloc(block, 0) frees the block
// and returns null; a failed realloc leaves the block as it was.
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void* realloc(void* block, size_t size);
void free(void* block);

// |alignment| must be a power of two (smaller ones than a pointer are
// raised to it). Free with _aligned_free.
void* _aligned_malloc(size_t size, size_t alignment);
void _aligned_free(void* block);

}  // namespace win32

#endif  // WIN32_UCRT_CRT_HEAP_H_
