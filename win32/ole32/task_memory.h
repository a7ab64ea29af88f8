// The task allocator: memory that one party allocates and another frees,
// such as the strings the shell returns (SHGetKnownFolderPath).
#ifndef WIN32_OLE32_TASK_MEMORY_H_
#define WIN32_OLE32_TASK_MEMORY_H_

#include "win32/types.h"

namespace win32 {

// Null when |bytes| cannot be allocated.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
// Null is allowed and ignored.
void CoTaskMemFree(LPVOID block);

}  // namespace win32

#endif  // WIN32_OLE32_TASK_MEMORY_H_
