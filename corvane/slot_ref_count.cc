#include "corvane/slot_ref_count.h"

#include "corvane/address_pools.h"
#include "corvane/out_of_memory.h"
#include "corvane/root.h"

namespace corvane {

bool IsRangeOutsideSlot(const void* address, size_t length) {
  if (length == 0) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  // A wrapping range is a caller's bug wherever it starts.
  if (start + length < start) ImmediateCrash();
  const PoolHandle pool = GetPoolOfAddress(start);
  if (pool == kNoPool) return false;
  if (OffsetEntry(pool, start) == kOffsetTableNotInUse) return false;
  uintptr_t slot_start;
  size_t slot_size;
  GetSlotStartAndSize(start, pool, &slot_start, &slot_size);
  // The span record of the slot says whether it keeps its raw size.
  const SlotSpanRecord* span = SpanFromAddress(slot_start, pool);
  const CorvaneRoot* root = HeaderOf(span)->root;
  const size_t size = span->stores_raw_size() ? RawSizeOf(span) : slot_size;
  const uintptr_t usable_end = slot_start + size - root->extras;
  return start + length > usable_end || start + length < slot_start;
}

void SlotRefCount::Acquire(const void* object) {
  // No root of this program keeps slot references, so nothing in the pool
  // ever asks.
  if (!IsInRefCountPool(object)) ImmediateCrash();
}

void SlotRefCount::Release(const void* object) {
  if (!IsInRefCountPool(object)) ImmediateCrash();
}

void CheckRawPtrTargetAlive(const void*) {}

}  // namespace corvane
