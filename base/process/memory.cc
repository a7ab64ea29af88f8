#include "base/process/memory.h"

#include <new>

#include "corvane/allocation.h"
#include "corvane/out_of_memory.h"
#include "win32/ucrt/crt_heap.h"
#include "win32/kernel32/heap.h"

namespace base {

namespace {

// Volatile so that the store survives into a crash dump.
volatile size_t g_oom_size = 0;

void OnNoMemory() {
  // With an emergency reserve released the allocation is worth a retry.
  if (corvane::ReleaseReservedAddressSpace()) return;
  TerminateBecauseOutOfMemory(0);
}

}  // namespace

void TerminateBecauseOutOfMemory(size_t size) {
  g_oom_size = size;
  corvane::RaiseOutOfMemoryException(size);
}

void OnAllocatorOutOfMemory(size_t size) {
  corvane::OnAllocatorOutOfMemory(size);
}

void EnableTerminationOnHeapCorruption() {
  win32::HeapSetInformation(win32::GetProcessHeap(),
                            win32::HeapEnableTerminationOnCorruption, nullptr,
                            0);
}

void EnableTerminationOnOutOfMemory() {
  std::set_new_handler(&OnNoMemory);
  // The run time's malloc family goes through the new-handler too.
  win32::_set_new_mode(1);
}

bool TryMalloc(size_t size, void** result) {
  *result = corvane::UncheckedMalloc(size);
  return *result != nullptr;
}

bool TryAlignedAlloc(size_t size, size_t alignment, void** result) {
  *result = corvane::UncheckedAlignedMalloc(size, alignment);
  return *result != nullptr;
}

void UncheckedFree(void* block) { corvane::UncheckedFree(block); }

namespace internal {
size_t OutOfMemorySizeForTesting() { return g_oom_size; }
}  // namespace internal

}  // namespace base
