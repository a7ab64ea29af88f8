#include "corvane/slot_ref_count.h"

#include <cstdlib>

namespace corvane {

bool IsRangeOutsideSlot(const void* address, size_t length) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  if (length != 0 && start + length < start) __builtin_trap();
  // No pool is reserved yet, so no address belongs to a heap slot.
  return false;
}

void SlotRefCount::Acquire(const void* object) {
  // Only pool addresses carry slot references; there are none yet.
  if (!IsInRefCountPool(object)) __builtin_trap();
}

void SlotRefCount::Release(const void* object) {
  if (!IsInRefCountPool(object)) __builtin_trap();
}

void CheckRawPtrTargetAlive(const void*) {}

}  // namespace corvane
