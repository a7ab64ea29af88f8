// A shared-memory region that every holder may read and write. Holders
// must agree among themselves on who writes what: nothing here keeps one
// from overwriting another.
#ifndef BASE_MEMORY_UNSAFE_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_UNSAFE_SHARED_MEMORY_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/shared_memory_mapping.h"

namespace base {

class UnsafeSharedMemoryRegion {
 public:
  // A new region of |size| bytes; invalid on failure.
  static UnsafeSharedMemoryRegion Create(size_t size);

  // Takes a platform region of mode unsafe (another mode stops the
  // process); an invalid one gives an invalid region.
  static UnsafeSharedMemoryRegion
  Deserialize(PlatformSharedMemoryRegion handle);
  static PlatformSharedMemoryRegion
  TakeHandleForSerialization(UnsafeSharedMemoryRegion region);

  UnsafeSharedMemoryRegion();
  UnsafeSharedMemoryRegion(UnsafeSharedMemoryRegion&&);
  UnsafeSharedMemoryRegion& operator=(UnsafeSharedMemoryRegion&&);
  ~UnsafeSharedMemoryRegion();

  // A second holder of the same region; invalid when the platform refuses.
  UnsafeSharedMemoryRegion Duplicate() const;

  // A writable view of the whole region, or of |size| bytes from |offset|
  // (a multiple of the allocation granularity); invalid on failure.
  WritableSharedMemoryMapping Map(SharedMemoryMapper* mapper = nullptr) const;
  WritableSharedMemoryMapping MapAt(uint64_t offset, size_t size,
                                    SharedMemoryMapper* mapper = nullptr) const;

  bool IsValid() const { return handle_.IsValid(); }
  size_t GetSize() const { return handle_.GetSize(); }
  const UnguessableToken& GetGUID() const { return handle_.GetGUID(); }

 private:
  friend class WritableSharedMemoryRegion;
  explicit UnsafeSharedMemoryRegion(PlatformSharedMemoryRegion handle);

  PlatformSharedMemoryRegion handle_;
};

}  // namespace base

#endif  // BASE_MEMORY_UNSAFE_SHARED_MEMORY_REGION_H_
