/*
 * Implements mapping ownership. The constructor counts a view in the process's mapped
 * shared-memory total and records it in the tracker under its start address. Unmap undoes both and
 * then hands the view back to its mapper. A moved-from mapping keeps nothing and has size 0, which
 * is how Unmap knows there is nothing to undo; the read-only and writable subclasses only forward
 * to these members.
 */
#include "base/memory/shared_memory_mapping.h"

#include <utility>

#include "base/check.h"
#include "base/memory/mapped_shared_memory_size.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/system/sys_info.h"

namespace base {

SharedMemoryMapping::SharedMemoryMapping() = default;

SharedMemoryMapping::SharedMemoryMapping(std::span<uint8_t> mapped_span,
                                         size_t size,
                                         const UnguessableToken& guid,
                                         SharedMemoryMapper* mapper)
    : memory_(mapped_span.data()), size_(size), guid_(guid), mapper_(mapper) {
  // A null start, a size of 0, or a view shorter than the size wanted stops the process.
  CHECK(memory_ && size_ != 0 && size_ <= mapped_span.size());
  AddMappedSharedMemory(size_);
  SharedMemoryTracker::GetInstance()->AddMapping(*this);
}

// The view's address does not change, so the tracker's record, keyed by that address, stays
// correct without being touched; setting the source's size to 0 keeps its destructor from
// unmapping.
SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      size_(std::exchange(other.size_, 0)), guid_(other.guid_),
      mapper_(other.mapper_) {}

SharedMemoryMapping&
SharedMemoryMapping::operator=(SharedMemoryMapping&& other) noexcept {
  if (this != &other) {
    // Whatever this mapping held is unmapped first, so assigning over a live mapping does not leak
    // its view.
    Unmap();
    memory_ = std::exchange(other.memory_, nullptr);
    size_ = std::exchange(other.size_, 0);
    guid_ = other.guid_;
    mapper_ = other.mapper_;
  }
  return *this;
}

SharedMemoryMapping::~SharedMemoryMapping() { Unmap(); }

void SharedMemoryMapping::Unmap() {
  if (size_ == 0) return;
  SubtractMappedSharedMemory(size_);
  // This must run while memory_ is still set, since the tracker finds the record by that address.
  SharedMemoryTracker::GetInstance()->RemoveMapping(*this);
  SharedMemoryMapper* mapper =
      mapper_ ? mapper_ : GetDefaultSharedMemoryMapper();
  // The view starts at the granularity boundary at or below the memory.
  const uintptr_t granularity = SysInfo::GetAllocationGranularity();
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory_);
  // The mask assumes the granularity is a power of two; with 0x10000, an address of 0x7FFE0010
  // gives 0x7FFE0000.
  auto* view_start = reinterpret_cast<uint8_t*>(address & ~(granularity - 1));
  mapper->Unmap(std::span<uint8_t>(view_start, memory_ + size_));
  memory_ = nullptr;
  size_ = 0;
}

ReadOnlySharedMemoryMapping::ReadOnlySharedMemoryMapping() = default;
ReadOnlySharedMemoryMapping::ReadOnlySharedMemoryMapping(
    ReadOnlySharedMemoryMapping&&) noexcept = default;
ReadOnlySharedMemoryMapping& ReadOnlySharedMemoryMapping::operator=(
    ReadOnlySharedMemoryMapping&&) noexcept = default;
ReadOnlySharedMemoryMapping::~ReadOnlySharedMemoryMapping() = default;
ReadOnlySharedMemoryMapping::ReadOnlySharedMemoryMapping(
    std::span<uint8_t> mapped_span, size_t size, const UnguessableToken& guid,
    SharedMemoryMapper* mapper)
    : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

WritableSharedMemoryMapping::WritableSharedMemoryMapping() = default;
WritableSharedMemoryMapping::WritableSharedMemoryMapping(
    WritableSharedMemoryMapping&&) noexcept = default;
WritableSharedMemoryMapping& WritableSharedMemoryMapping::operator=(
    WritableSharedMemoryMapping&&) noexcept = default;
WritableSharedMemoryMapping::~WritableSharedMemoryMapping() = default;
WritableSharedMemoryMapping::WritableSharedMemoryMapping(
    std::span<uint8_t> mapped_span, size_t size, const UnguessableToken& guid,
    SharedMemoryMapper* mapper)
    : SharedMemoryMapping(mapped_span, size, guid, mapper) {}

}  // namespace base
