/*
 * Checks the requested region against the access mode before any mapping work. It then takes
 * ownership of the file and hands off to the platform mapping routine. On failure CloseHandles
 * runs, so the object stays unmapped and can be initialized again.
 */
#include "base/files/memory_mapped_file.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace base {

const MemoryMappedFile::Region MemoryMappedFile::Region::kWholeFile = {0, 0};

MemoryMappedFile::MemoryMappedFile() = default;

MemoryMappedFile::~MemoryMappedFile() { CloseHandles(); }

bool MemoryMappedFile::Initialize(File file, Access access) {
  return Initialize(std::move(file), Region::kWholeFile, access);
}

bool MemoryMappedFile::Initialize(File file, const Region& region,
                                  Access access) {
  if (IsValid()) return false;
  switch (access) {
  case ACCESS_READ_WRITE_EXTEND:
    // The region's end must fit in int64_t. For example, offset 1 with size INT64_MAX leaves room
    // for only INT64_MAX - 1, so it is refused. A negative offset counts as 0 here and is rejected
    // below.
    if (region.size >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                              std::max<int64_t>(region.offset, 0))) {
      return false;
    }
    [[fallthrough]];
  case ACCESS_READ_ONLY:
  case ACCESS_READ_WRITE:
  case ACCESS_READ_WRITE_COPY:
    if (region.offset < 0) return false;
    // An empty region would map a view and still report no mapping.
    if (region.size == 0 && region != Region::kWholeFile) return false;
    break;
  case ACCESS_READ_CODE_IMAGE:
    break;
  default:
    return false;
  }
  file_ = std::move(file);
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

}  // namespace base
