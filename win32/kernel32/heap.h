// The process heap's settings (HeapSetInformation). Allocation itself goes
// through the C library and the allocator; only the settings that the
// program makes are kept, for tests to read.
#ifndef WIN32_KERNEL32_HEAP_H_
#define WIN32_KERNEL32_HEAP_H_

#include "win32/types.h"

namespace win32 {

enum HEAP_INFORMATION_CLASS {
  HeapCompatibilityInformation = 0,
  HeapEnableTerminationOnCorruption = 1,
  HeapOptimizeResources = 3,
};

// The default process heap; never null.
HANDLE GetProcessHeap();

// Only the process heap is known (ERROR_INVALID_HANDLE for another handle).
// HeapEnableTerminationOnCorruption takes no data and cannot be undone;
// HeapCompatibilityInformation takes a ULONG; other classes fail with
// ERROR_INVALID_PARAMETER, as do wrong data sizes.
BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS information_class,
                        void* information, SIZE_T information_length);

// ---- For tests

bool HeapTerminationOnCorruptionEnabledForTesting();

}  // namespace win32

#endif  // WIN32_KERNEL32_HEAP_H_
