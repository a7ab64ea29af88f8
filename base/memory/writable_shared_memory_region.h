// A shared-memory region with exactly one holder, who may write it. It
// cannot be duplicated; to share it, convert it: to read-only, once its
// contents are final, or to unsafe, to write it together with others.
#ifndef BASE_MEMORY_WRITABLE_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_WRITABLE_SHARED_MEMORY_REGION_H_

#include <cstddef>
#include <cstdint>

#include "base/memory/platform_shared_memory_region.h"
#include "base/memory/shared_memory_mapping.h"

namespace base {

class ReadOnlySharedMemoryRegion;
class UnsafeSharedMemoryRegion;

class WritableSharedMemoryRegion {
 public:
  // A new region of |size| bytes; invalid on failure.
  static WritableSharedMemoryRegion Create(size_t size);

  // Takes a platform region of mode writable (another mode stops the
  // process); an invalid one gives an invalid region.
  static WritableSharedMemoryRegion
  Deserialize(PlatformSharedMemoryRegion handle);
  // The platform region, to pass on or to take the handle out of.
  static PlatformSharedMemoryRegion
  TakeHandleForSerialization(WritableSharedMemoryRegion region);

  // The region made read-only for every holder to come; invalid when the
  // platform refuses.
  static ReadOnlySharedMemoryRegion
  ConvertToReadOnly(WritableSharedMemoryRegion region);
  static UnsafeSharedMemoryRegion
  ConvertToUnsafe(WritableSharedMemoryRegion region);

  WritableSharedMemoryRegion();
  WritableSharedMemoryRegion(WritableSharedMemoryRegion&&);
  WritableSharedMemoryRegion& operator=(WritableSharedMemoryRegion&&);
  ~WritableSharedMemoryRegion();

  // A writable view of the whole region, or of |size| bytes from |offset|
  // (a multiple of the allocation granularity); invalid on failure.
  WritableSharedMemoryMapping Map(SharedMemoryMapper* mapper = nullptr) const;
  WritableSharedMemoryMapping MapAt(uint64_t offset, size_t size,
                                    SharedMemoryMapper* mapper = nullptr) const;

  bool IsValid() const { return handle_.IsValid(); }
  size_t GetSize() const { return handle_.GetSize(); }
  const UnguessableToken& GetGUID() const { return handle_.GetGUID(); }

 private:
  explicit WritableSharedMemoryRegion(PlatformSharedMemoryRegion handle);

  PlatformSharedMemoryRegion handle_;
};

}  // namespace base

#endif  // BASE_MEMORY_WRITABLE_SHARED_MEMORY_REGION_H_
