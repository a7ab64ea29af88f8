// Bounds tests for heap blocks and the slot reference count behind guarded
// pointers. Only a root built with checked pointers places slots in the
// reference-counted pool; until one does (none of the program's roots do),
// the pool test fails for every pointer and guarded pointers take no
// references.
#ifndef CORVANE_SLOT_REF_COUNT_H_
#define CORVANE_SLOT_REF_COUNT_H_

#include <cstddef>
#include <cstdint>

#include "corvane/address_pools.h"

namespace corvane {

// The inline test that callers make before touching slot references. Before
// the pools are reserved the base is all ones, which no masked pointer
// equals.
inline bool IsInRefCountPool(const void* address) {
  return (reinterpret_cast<uintptr_t>(address) & kPoolBaseMask) ==
         g_pools.brp_base;
}

// The bits of a slot's reference-count word.
inline constexpr uint32_t kRefCountAllocated = 1;
inline constexpr uint32_t kRefCountReferences = 0x7FFFFFFE;
inline constexpr uint32_t kRefCountToQuarantine = 0x80000000;

// For an address inside one of the allocator's pools: whether the range runs
// past the usable size of its heap block. False for any other address. A
// range whose end wraps around the address space stops the process.
bool IsRangeOutsideSlot(const void* address, size_t length);

class SlotRefCount {
 public:
  // Adds a reference to the slot of |object|, which lies in the pool.
  static void Acquire(const void* object);
  // Drops a reference; frees the slot when the object was freed already and
  // this was its last reference.
  static void Release(const void* object);
};

// Pointer arithmetic of a guarded pointer into the pool: stops the process
// when |moved| leaves the slot of |base| (its usable end is allowed).
void CheckPointerWithinSlot(const void* base, const void* moved);

// Reports a dangling guarded pointer when detection is on; it never is here.
void CheckRawPtrTargetAlive(const void* object);

}  // namespace corvane

#endif  // CORVANE_SLOT_REF_COUNT_H_
