// Maps and unmaps views of shared-memory sections. A mapping remembers the
// mapper that made it and hands its view back to the same one; code that
// needs views placed its own way supplies its own mapper.
#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "win32/types.h"

namespace base {

class SharedMemoryMapper {
 public:
  // A view of |size| bytes of |section| from |offset| (a multiple of the
  // allocation granularity), writable when |write_allowed|. The span is
  // the whole view as the platform made it, which may be longer than
  // |size|; none when the view cannot be made.
  virtual std::optional<std::span<uint8_t>> Map(win32::HANDLE section,
                                                bool write_allowed,
                                                uint64_t offset,
                                                size_t size) = 0;

  // Unmaps the view that starts at the span's start.
  virtual void Unmap(std::span<uint8_t> mapping) = 0;

 protected:
  virtual ~SharedMemoryMapper() = default;
};

// The process-wide mapper of mappings that were given none; it lives as
// long as the process.
SharedMemoryMapper* GetDefaultSharedMemoryMapper();

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
