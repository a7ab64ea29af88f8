#include "corvane/slot_ref_count.h"

#include <cstdlib>

namespace corvane {

namespace {

// Stops the process with a breakpoint trap, as every failed check does.
[[noreturn]] void Trap() {
  __asm__ volatile("int3");
  __builtin_unreachable();
}

}  // namespace

bool IsRangeOutsideSlot(const void* address, size_t length) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (length != 0 && start + length < start) Trap();
  // No pool is reserved yet, so no address belongs to a heap slot.
  return false;
}

void SlotRefCount::Acquire(const void* object) {
  // Only pool addresses carry slot references; there are none yet.
  if (!IsInRefCountPool(object)) Trap();
}

void SlotRefCount::Release(const void* object) {
  if (!IsInRefCountPool(object)) Trap();
}

void CheckRawPtrTargetAlive(const void*) {}

}  // namespace corvane
