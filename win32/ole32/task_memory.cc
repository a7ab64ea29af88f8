/*
 * Backs the task allocator with malloc and free; a request for zero bytes gets one, so a null
 * result only means the allocation failed.
 */
#include "win32/ole32/task_memory.h"

#include <cstdlib>

namespace win32 {

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return malloc(bytes ? bytes : 1); }

void CoTaskMemFree(LPVOID block) { free(block); }

}  // namespace win32
