/*
 * Wraps a PlatformSharedMemoryRegion of mode writable, maps writable views of it, and converts it
 * into a read-only or unsafe region. Each conversion takes the region by value, so the caller's
 * region is consumed whether the conversion succeeds or not.
 */
#include "base/memory/writable_shared_memory_region.h"

#include <utility>

#include "base/check.h"
#include "base/memory/read_only_shared_memory_region.h"
#include "base/memory/unsafe_shared_memory_region.h"

namespace base {

using Mode = PlatformSharedMemoryRegion::Mode;

// static
WritableSharedMemoryRegion WritableSharedMemoryRegion::Create(size_t size) {
  return WritableSharedMemoryRegion(
      PlatformSharedMemoryRegion::Create(Mode::kWritable, size));
}

// static
WritableSharedMemoryRegion
WritableSharedMemoryRegion::Deserialize(PlatformSharedMemoryRegion handle) {
  return WritableSharedMemoryRegion(std::move(handle));
}

// static
PlatformSharedMemoryRegion
WritableSharedMemoryRegion::TakeHandleForSerialization(
    WritableSharedMemoryRegion region) {
  return std::move(region.handle_);
}

// static
ReadOnlySharedMemoryRegion WritableSharedMemoryRegion::ConvertToReadOnly(
    WritableSharedMemoryRegion region) {
  // When the platform refuses, an empty, invalid read-only region comes back.
  if (!region.handle_.ConvertToReadOnly()) return {};
  return ReadOnlySharedMemoryRegion(std::move(region.handle_));
}

// static
UnsafeSharedMemoryRegion
WritableSharedMemoryRegion::ConvertToUnsafe(WritableSharedMemoryRegion region) {
  // An invalid region has no handle to convert and gives an invalid unsafe region.
  if (!region.IsValid()) return {};
  region.handle_.ConvertToUnsafe();
  // The mode has just been changed in place, as the unsafe region's constructor requires: it stops
  // the process on a valid handle whose mode is not unsafe. That private constructor is reached
  // here as a friend of UnsafeSharedMemoryRegion.
  return UnsafeSharedMemoryRegion(std::move(region.handle_));
}

WritableSharedMemoryRegion::WritableSharedMemoryRegion() = default;
WritableSharedMemoryRegion::WritableSharedMemoryRegion(
    WritableSharedMemoryRegion&&) = default;
WritableSharedMemoryRegion&
WritableSharedMemoryRegion::operator=(WritableSharedMemoryRegion&&) = default;
WritableSharedMemoryRegion::~WritableSharedMemoryRegion() = default;

WritableSharedMemoryRegion::WritableSharedMemoryRegion(
    PlatformSharedMemoryRegion handle)
    : handle_(std::move(handle)) {
  // A valid handle of any other mode stops the process. An invalid handle is accepted as an empty
  // region.
  if (handle_.IsValid()) CHECK(handle_.GetMode() == Mode::kWritable);
}

WritableSharedMemoryMapping
WritableSharedMemoryRegion::Map(SharedMemoryMapper* mapper) const {
  return MapAt(0, GetSize(), mapper);
}

WritableSharedMemoryMapping
WritableSharedMemoryRegion::MapAt(uint64_t offset, size_t size,
                                  SharedMemoryMapper* mapper) const {
  auto view = handle_.MapAt(offset, size, mapper);
  // A failed platform mapping gives a default, invalid mapping.
  if (!view) return {};
  return WritableSharedMemoryMapping(*view, size, GetGUID(), mapper);
}

}  // namespace base
