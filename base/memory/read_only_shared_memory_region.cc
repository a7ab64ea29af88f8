/*
 * Wraps a platform region whose mode must be read-only and maps it into read-only views.
 * Deserialize and the private constructor check the mode of any valid handle, and
 * TakeHandleForSerialization hands the handle back out. Map and MapAt ask the platform region for
 * a view and wrap it in a ReadOnlySharedMemoryMapping that keeps the mapper, so the same mapper
 * later unmaps the view.
 */
#include "base/memory/read_only_shared_memory_region.h"

#include <utility>

#include "base/check.h"

namespace base {

using Mode = PlatformSharedMemoryRegion::Mode;

// static
ReadOnlySharedMemoryRegion
ReadOnlySharedMemoryRegion::Deserialize(PlatformSharedMemoryRegion handle) {
  return ReadOnlySharedMemoryRegion(std::move(handle));
}

// static
PlatformSharedMemoryRegion
ReadOnlySharedMemoryRegion::TakeHandleForSerialization(
    ReadOnlySharedMemoryRegion region) {
  return std::move(region.handle_);
}

ReadOnlySharedMemoryRegion::ReadOnlySharedMemoryRegion() = default;
ReadOnlySharedMemoryRegion::ReadOnlySharedMemoryRegion(
    ReadOnlySharedMemoryRegion&&) = default;
ReadOnlySharedMemoryRegion&
ReadOnlySharedMemoryRegion::operator=(ReadOnlySharedMemoryRegion&&) = default;
ReadOnlySharedMemoryRegion::~ReadOnlySharedMemoryRegion() = default;

ReadOnlySharedMemoryRegion::ReadOnlySharedMemoryRegion(
    PlatformSharedMemoryRegion handle)
    : handle_(std::move(handle)) {
  // An invalid handle is accepted as it is, so a default or failed region can still be
  // constructed; a valid handle of any other mode stops the process.
  if (handle_.IsValid()) CHECK(handle_.GetMode() == Mode::kReadOnly);
}

ReadOnlySharedMemoryRegion ReadOnlySharedMemoryRegion::Duplicate() const {
  return ReadOnlySharedMemoryRegion(handle_.Duplicate());
}

ReadOnlySharedMemoryMapping
ReadOnlySharedMemoryRegion::Map(SharedMemoryMapper* mapper) const {
  return MapAt(0, GetSize(), mapper);
}

ReadOnlySharedMemoryMapping
ReadOnlySharedMemoryRegion::MapAt(uint64_t offset, size_t size,
                                  SharedMemoryMapper* mapper) const {
  auto view = handle_.MapAt(offset, size, mapper);
  if (!view) return {};
  return ReadOnlySharedMemoryMapping(*view, size, GetGUID(), mapper);
}

}  // namespace base
