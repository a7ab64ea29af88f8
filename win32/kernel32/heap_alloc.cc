/*
 * Gives out process heap blocks from the C library after checking the heap handle; HeapFree
 * ignores its flags and passes the block to free.
 */
#include "win32/kernel32/heap_alloc.h"

#include <cstdlib>

#include "win32/errors.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A request for zero bytes becomes a request for one, so a success never returns null and a null
  // result always means failure.
  void* memory = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes ? bytes : 1)
                                            : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, LPVOID memory) {
  if (heap != GetProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::free(memory);
  return TRUE;
}

}  // namespace win32
