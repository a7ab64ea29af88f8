// Bounds tests for heap blocks and the slot reference count behind guarded
// pointers. Until the partitioned allocator's pools exist, no address lies in
// a pool: the published pool base is one no real pointer can match, so
// guarded pointers store plain pointers and never take slot references.
#ifndef CORVANE_SLOT_REF_COUNT_H_
#define CORVANE_SLOT_REF_COUNT_H_

#include <cstddef>
#include <cstdint>

namespace corvane {

// Low bits of an address within the reference-counted pool.
inline constexpr int kRefCountPoolShift = 34;

// The published base of the reference-counted pool. It lies outside the
// canonical user address range, so masking any real pointer never yields it.
inline constexpr uintptr_t kRefCountPoolBase = uintptr_t{1} << 63;

// The inline test that callers make before touching slot references.
inline bool IsInRefCountPool(const void* address) {
  constexpr uintptr_t kMask = ~((uintptr_t{1} << kRefCountPoolShift) - 1);
  return (reinterpret_cast<uintptr_t>(address) & kMask) == kRefCountPoolBase;
}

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

// Reports a dangling guarded pointer when detection is on; it never is here.
void CheckRawPtrTargetAlive(const void* object);

}  // namespace corvane

#endif  // CORVANE_SLOT_REF_COUNT_H_
