// Blocks of the process heap, for buffers that a system call allocates and
// its caller frees.
#ifndef WIN32_KERNEL32_HEAP_ALLOC_H_
#define WIN32_KERNEL32_HEAP_ALLOC_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;

// Only the process heap is known: null (HeapAlloc) or FALSE (HeapFree) with
// ERROR_INVALID_HANDLE for another handle. Freeing null succeeds.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

}  // namespace win32

#endif  // WIN32_KERNEL32_HEAP_ALLOC_H_
