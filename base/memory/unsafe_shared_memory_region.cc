/*
 * Wraps a PlatformSharedMemoryRegion of mode unsafe and maps writable views of it. Every way in
 * goes through the private constructor, which stops the process on a valid handle of another mode.
 */
#include "base/memory/unsafe_shared_memory_region.h"

#include <utility>

#include "base/check.h"

namespace base {

using Mode = PlatformSharedMemoryRegion::Mode;

// static
UnsafeSharedMemoryRegion UnsafeSharedMemoryRegion::Create(size_t size) {
  return UnsafeSharedMemoryRegion(
      PlatformSharedMemoryRegion::Create(Mode::kUnsafe, size));
}

// static
UnsafeSharedMemoryRegion
UnsafeSharedMemoryRegion::Deserialize(PlatformSharedMemoryRegion handle) {
  return UnsafeSharedMemoryRegion(std::move(handle));
}

// static
PlatformSharedMemoryRegion UnsafeSharedMemoryRegion::TakeHandleForSerialization(
    UnsafeSharedMemoryRegion region) {
  // The region was taken by value, so moving its handle out leaves only an empty region to be
  // destroyed here.
  return std::move(region.handle_);
}

UnsafeSharedMemoryRegion::UnsafeSharedMemoryRegion() = default;
UnsafeSharedMemoryRegion::UnsafeSharedMemoryRegion(UnsafeSharedMemoryRegion&&) =
    default;
UnsafeSharedMemoryRegion&
UnsafeSharedMemoryRegion::operator=(UnsafeSharedMemoryRegion&&) = default;
UnsafeSharedMemoryRegion::~UnsafeSharedMemoryRegion() = default;

UnsafeSharedMemoryRegion::UnsafeSharedMemoryRegion(
    PlatformSharedMemoryRegion handle)
    : handle_(std::move(handle)) {
  // An invalid handle, such as one from a failed create or duplicate, passes unchecked and yields
  // an invalid region.
  if (handle_.IsValid()) CHECK(handle_.GetMode() == Mode::kUnsafe);
}

UnsafeSharedMemoryRegion UnsafeSharedMemoryRegion::Duplicate() const {
  return UnsafeSharedMemoryRegion(handle_.Duplicate());
}

WritableSharedMemoryMapping
UnsafeSharedMemoryRegion::Map(SharedMemoryMapper* mapper) const {
  // Offset 0 and the full size, so Map is MapAt over the whole region.
  return MapAt(0, GetSize(), mapper);
}

WritableSharedMemoryMapping
UnsafeSharedMemoryRegion::MapAt(uint64_t offset, size_t size,
                                SharedMemoryMapper* mapper) const {
  auto view = handle_.MapAt(offset, size, mapper);
  // A failed platform mapping gives a default mapping, which is invalid.
  if (!view) return {};
  return WritableSharedMemoryMapping(*view, size, GetGUID(), mapper);
}

}  // namespace base
