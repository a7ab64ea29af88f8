// A shared-memory region that every holder may only read. It comes from a
// writable region whose contents are final, and may be duplicated freely.
#ifndef BASE_MEMORY_READ_ONLY_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_READ_ONLY_SHARED_MEMORY_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/shared_memory_mapping.h"

namespace base {

class ReadOnlySharedMemoryRegion {
 public:
  // Takes a platform region of mode read-only (another mode stops the
  // process); an invalid one gives an invalid region.
  static ReadOnlySharedMemoryRegion
  Deserialize(PlatformSharedMemoryRegion handle);
  static PlatformSharedMemoryRegion
  TakeHandleForSerialization(ReadOnlySharedMemoryRegion region);

  ReadOnlySharedMemoryRegion();
  ReadOnlySharedMemoryRegion(ReadOnlySharedMemoryRegion&&);
  ReadOnlySharedMemoryRegion& operator=(ReadOnlySharedMemoryRegion&&);
  ~ReadOnlySharedMemoryRegion();

  // A second holder of the same region; invalid when the platform refuses.
  ReadOnlySharedMemoryRegion Duplicate() const;

  // A read-only view of the whole region, or of |size| bytes from |offset|
  // (a multiple of the allocation granularity); invalid on failure.
  ReadOnlySharedMemoryMapping Map(SharedMemoryMapper* mapper = nullptr) const;
  ReadOnlySharedMemoryMapping MapAt(uint64_t offset, size_t size,
                                    SharedMemoryMapper* mapper = nullptr) const;

  bool IsValid() const { return handle_.IsValid(); }
  size_t GetSize() const { return handle_.GetSize(); }
  const UnguessableToken& GetGUID() const { return handle_.GetGUID(); }

 private:
  friend class WritableSharedMemoryRegion;
  explicit ReadOnlySharedMemoryRegion(PlatformSharedMemoryRegion handle);

  PlatformSharedMemoryRegion handle_;
};

}  // namespace base

#endif  // BASE_MEMORY_READ_ONLY_SHARED_MEMORY_REGION_H_
