/*
 * Keeps the process heap's settings. GetProcessHeap returns the address of a private tag, so the
 * heap handle is stable, non-null and unlike any other handle. HeapSetInformation checks fault
 * injection first, then the handle, then the data for each class, and stores the values in atomics
 * that a test hook reads back.
 */
#include "win32/kernel32/heap.h"

#include <atomic>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

namespace {

std::atomic<bool> g_terminate_on_corruption{false};
std::atomic<ULONG> g_compatibility{0};

// Any stable, non-null value that no other handle uses.
int g_process_heap_tag;

}  // namespace

HANDLE GetProcessHeap() { return &g_process_heap_tag; }

BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS information_class,
                        void* information, SIZE_T information_length) {
  if (DWORD error = fault::Check("HeapSetInformation", u"")) {
    SetLastError(error);
    return FALSE;
  }
  // A null heap is accepted only for termination on corruption; null with the compatibility class
  // fails with ERROR_INVALID_HANDLE.
  if (heap != GetProcessHeap() &&
      !(heap == nullptr &&
        information_class == HeapEnableTerminationOnCorruption)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  switch (information_class) {
    case HeapEnableTerminationOnCorruption:
      // Each break leads to ERROR_INVALID_PARAMETER below.
      if (information != nullptr || information_length != 0) break;
      g_terminate_on_corruption = true;
      return TRUE;
    case HeapCompatibilityInformation:
      if (information == nullptr || information_length != sizeof(ULONG)) break;
      g_compatibility = *static_cast<const ULONG*>(information);
      return TRUE;
    default:
      break;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

bool HeapTerminationOnCorruptionEnabledForTesting() {
  return g_terminate_on_corruption;
}

}  // namespace win32
