/*
 * Reports a process heap walk as a three-entry snapshot built from mallinfo2 and the program
 * break: the arena region, its bytes in use, and the mapped blocks. A walk starts when the caller
 * passes an entry whose lpData is null; that call takes the snapshot into shared g_entries. Each
 * later call works out its position from the entry the caller hands back, with no cursor of its
 * own. The recursive mutex is shared with HeapLock, so a thread that holds the lock can still
 * walk.
 */
#include "win32/kernel32/heap_walk.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "win32/errors.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

std::recursive_mutex g_heap_lock;

// The entries of the walk in progress.
PROCESS_HEAP_ENTRY g_entries[3];
// Stands for the separately mapped blocks, which have no one address.
char g_mapped_blocks_marker;

// Sizes above UINT32_MAX saturate to UINT32_MAX instead of wrapping.
DWORD Clamp(size_t value) {
  return static_cast<DWORD>(std::min<size_t>(value, UINT32_MAX));
}

void TakeSnapshot() {
  const struct mallinfo2 info = mallinfo2();
  char* const arena_end = static_cast<char*>(sbrk(0));
  // The arena is taken to end at the current break, so its start is the break minus the arena
  // size.
  char* const arena_start = arena_end - info.arena;
  g_entries[0] = {};
  g_entries[0].lpData = arena_start;
  g_entries[0].cbData = Clamp(info.arena);
  g_entries[0].wFlags = PROCESS_HEAP_REGION;
  g_entries[0].Region.dwCommittedSize = Clamp(info.arena);
  g_entries[0].Region.lpFirstBlock = arena_start;
  g_entries[0].Region.lpLastBlock = arena_end;
  g_entries[1] = {};
  g_entries[1].lpData = arena_start;
  g_entries[1].cbData = Clamp(info.uordblks);
  g_entries[1].wFlags = PROCESS_HEAP_ENTRY_BUSY;
  g_entries[2] = {};
  g_entries[2].lpData = &g_mapped_blocks_marker;
  g_entries[2].cbData = Clamp(info.hblkhd);
  g_entries[2].wFlags = PROCESS_HEAP_ENTRY_BUSY;
}

bool IsProcessHeap(HANDLE heap) { return heap == GetProcessHeap(); }

}  // namespace

BOOL HeapLock(HANDLE heap) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  g_heap_lock.lock();
  return TRUE;
}

BOOL HeapUnlock(HANDLE heap) {
  if (!IsProcessHeap(heap)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  g_heap_lock.unlock();
  return TRUE;
}

BOOL HeapWalk(HANDLE heap, PROCESS_HEAP_ENTRY* entry) {
  if (DWORD error = fault::Check("HeapWalk", u"")) {
    SetLastError(error);
    return FALSE;
  }
  if (!IsProcessHeap(heap) || entry == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> hold(g_heap_lock);
  size_t next = 0;
  // The region maps to 1, the marker to 3 (past the end) and anything else to 2; the busy entry at
  // index 1 shares the region's address but not its flags, so it leads to 2.
  if (entry->lpData != nullptr) {
    // The position is the entry the caller holds: the region, then the two
    // busy blocks in turn (the first shares the region's address).
    if (entry->wFlags == PROCESS_HEAP_REGION) {
      next = 1;
    } else if (entry->lpData == &g_mapped_blocks_marker) {
      next = 3;
    } else {
      next = 2;
    }
  } else {
    TakeSnapshot();
  }
  // With three entries, next == 3 ends the walk.
  if (next >= std::size(g_entries)) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  *entry = g_entries[next];
  return TRUE;
}

}  // namespace win32
