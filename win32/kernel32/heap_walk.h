// Walking the process heap. The C library's heap here keeps no list of its
// blocks, so a walk reports what the library can tell: one region for the
// memory it took from the system for its main arena, one busy block for
// the bytes in use inside it and one busy block, outside the region, for
// the large blocks it maps on their own.
#ifndef WIN32_KERNEL32_HEAP_WALK_H_
#define WIN32_KERNEL32_HEAP_WALK_H_

#include "win32/types.h"

namespace win32 {

inline constexpr WORD PROCESS_HEAP_REGION = 0x0001;
inline constexpr WORD PROCESS_HEAP_UNCOMMITTED_RANGE = 0x0002;
inline constexpr WORD PROCESS_HEAP_ENTRY_BUSY = 0x0004;

struct PROCESS_HEAP_ENTRY {
  LPVOID lpData;
  DWORD cbData;
  BYTE cbOverhead;
  BYTE iRegionIndex;
  WORD wFlags;
  struct {
    DWORD dwCommittedSize;
    DWORD dwUnCommittedSize;
    LPVOID lpFirstBlock;
    LPVOID lpLastBlock;
  } Region;
};

// Holds the heap's lock; other threads' walks wait. Only the process heap.
BOOL HeapLock(HANDLE heap);
BOOL HeapUnlock(HANDLE heap);

// The entry after |entry| (the first when its lpData is null); FALSE with
// ERROR_NO_MORE_ITEMS after the last. The entries are taken when a walk
// starts. Fault injection names the call "HeapWalk".
BOOL HeapWalk(HANDLE heap, PROCESS_HEAP_ENTRY* entry);

}  // namespace win32

#endif  // WIN32_KERNEL32_HEAP_WALK_H_
