// An anonymous shared-memory section, backed by the paging file, that no
// other process can open by name or by its security: it is shared only by
// handing over a handle. The mode says what the holder may do with it:
// read only, write (then it has exactly one holder, so that it can later be
// made read-only for good), or write while shared ("unsafe"). The typed
// classes (read_only_/writable_/unsafe_shared_memory_region.h) keep the
// modes apart; this class is what they hold and what crosses processes.
#ifndef BASE_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/unguessable_token.h"
#include "base/win/scoped_handle.h"

namespace base {

class SharedMemoryMapper;

class PlatformSharedMemoryRegion {
 public:
  enum class Mode : int32_t {
    kReadOnly = 0,
    kWritable = 1,
    kUnsafe = 2,
  };

  // Sections are made in whole units of this many bytes.
  static constexpr size_t kSectionUnit = 65536;
  // The largest size that can be asked for (the largest multiple of the
  // unit that fits in a signed 32-bit size).
  static constexpr size_t kMaximumSize = 0x7FFF0000;

  // A new zero-filled section of at least |size| bytes; the region records
  // |size| itself. The empty region on failure, whose reason is left in
  // the crash key "SharedMemoryRegionCreationFailure". A read-only region
  // cannot be created (there would be nothing to read): that stops the
  // process.
  static PlatformSharedMemoryRegion Create(Mode mode, size_t size);

  // The empty region: no handle, read-only, size 0, an empty identifier.
  PlatformSharedMemoryRegion();
  // Takes |handle|, a section of |mode| and |size| named |guid|.
  PlatformSharedMemoryRegion(win::ScopedHandle handle, Mode mode, size_t size,
                             const UnguessableToken& guid);
  PlatformSharedMemoryRegion(PlatformSharedMemoryRegion&&);
  PlatformSharedMemoryRegion& operator=(PlatformSharedMemoryRegion&&);
  PlatformSharedMemoryRegion(const PlatformSharedMemoryRegion&) = delete;
  PlatformSharedMemoryRegion&
  operator=(const PlatformSharedMemoryRegion&) = delete;
  ~PlatformSharedMemoryRegion();

  bool IsValid() const { return handle_.IsValid(); }
  win32::HANDLE GetPlatformHandle() const { return handle_.Get(); }
  // Hands the handle to the caller; the region is invalid afterwards.
  win::ScopedHandle PassPlatformHandle();

  Mode GetMode() const { return mode_; }
  size_t GetSize() const { return size_; }
  const UnguessableToken& GetGUID() const { return guid_; }

  // A second handle to the same section, same mode. Only read-only and
  // unsafe regions may have several holders; duplicating a writable one
  // stops the process. The empty region when the platform refuses.
  PlatformSharedMemoryRegion Duplicate() const;

  // Writable regions only (anything else stops the process).
  // ConvertToReadOnly replaces the handle by one that can no longer map the
  // section for writing; false, with the region unchanged, when the
  // platform refuses. ConvertToUnsafe only changes the mode, after which the
  // region may be duplicated.
  bool ConvertToReadOnly();
  void ConvertToUnsafe();

  // A view of |size| bytes from |offset|, which must be a multiple of the
  // allocation granularity, made by |mapper| (null: the default mapper);
  // writable unless the region is read-only. The span covers the whole
  // view. None for an invalid region, a range outside the region or a
  // failed mapping.
  std::optional<std::span<uint8_t>> MapAt(uint64_t offset, size_t size,
                                          SharedMemoryMapper* mapper) const;

 private:
  win::ScopedHandle handle_;
  Mode mode_ = Mode::kReadOnly;
  size_t size_ = 0;
  UnguessableToken guid_;
};

}  // namespace base

#endif  // BASE_MEMORY_PLATFORM_SHARED_MEMORY_REGION_H_
