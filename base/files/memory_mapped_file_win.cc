#include <cstring>
#include <limits>

#include "base/check.h"
#include "base/files/memory_mapped_file.h"
#include "base/system/sys_info.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/pe_image.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {

namespace {

struct AccessRights {
  win32::DWORD protect;
  win32::DWORD view_access;
};

AccessRights RightsFor(MemoryMappedFile::Access access) {
  switch (access) {
  case MemoryMappedFile::ACCESS_READ_WRITE:
  case MemoryMappedFile::ACCESS_READ_WRITE_EXTEND:
    return {win32::PAGE_READWRITE, win32::FILE_MAP_WRITE};
  case MemoryMappedFile::ACCESS_READ_WRITE_COPY:
    return {win32::PAGE_WRITECOPY, win32::FILE_MAP_COPY};
  default:
    return {win32::PAGE_READONLY, win32::FILE_MAP_READ};
  }
}

// SizeOfImage of a mapped image view, read within the view's own extent:
// the headers come from the file and may point anywhere. 0 when they do
// not lie inside the view.
uint32_t SizeOfImage(const void* view) {
  win32::MEMORY_BASIC_INFORMATION info;
  if (win32::VirtualQuery(view, &info, sizeof(info)) != sizeof(info) ||
      info.BaseAddress != view || info.State != win32::MEM_COMMIT) {
    return 0;
  }
  return win::PEImage(view, info.RegionSize).GetSizeOfImage();
}

}  // namespace

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region,
                                             Access access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingType::kMayBlock);
  if (!file_.IsValid()) return false;
  if (access == ACCESS_READ_CODE_IMAGE) return MapImageToMemory();

  const AccessRights rights = RightsFor(access);
  // Growing the file: the section reaches to the end of the region. For a
  // region at offset 0, the usual case, that is the region's size.
  uint64_t maximum_size = 0;
  if (access == ACCESS_READ_WRITE_EXTEND) {
    maximum_size = static_cast<uint64_t>(region.offset) + region.size;
  }
  file_mapping_.Set(win32::CreateFileMappingW(
      file_.GetPlatformFile(), nullptr, rights.protect,
      static_cast<win32::DWORD>(maximum_size >> 32),
      static_cast<win32::DWORD>(maximum_size), nullptr));
  if (!file_mapping_.IsValid()) return false;

  uint64_t view_start = 0;
  size_t view_size = 0;
  uint64_t delta = 0;
  uint64_t length;
  if (region == Region::kWholeFile) {
    const int64_t file_length = file_.GetLength();
    if (file_length < 1) return false;
    length = static_cast<uint64_t>(file_length);
  } else {
    const uint64_t granularity = SysInfo::GetAllocationGranularity();
    CHECK(granularity >= 1 && granularity <= (uint64_t{1} << 31));
    delta = static_cast<uint64_t>(region.offset) % granularity;
    view_start = static_cast<uint64_t>(region.offset) - delta;
    if (region.size > std::numeric_limits<size_t>::max() - delta) {
      return false;
    }
    view_size = static_cast<size_t>(region.size + delta);
    if (view_size == 0) return false;
    length = region.size;
  }

  void* view =
      win32::MapViewOfFile(file_mapping_.Get(), rights.view_access,
                           static_cast<win32::DWORD>(view_start >> 32),
                           static_cast<win32::DWORD>(view_start), view_size);
  if (!view) return false;
  data_ = static_cast<uint8_t*>(view) + delta;
  length_ = length;
  return true;
}

bool MemoryMappedFile::MapImageToMemory() {
  file_mapping_.Set(win32::CreateFileMappingW(
      file_.GetPlatformFile(), nullptr,
      win32::SEC_IMAGE_NO_EXECUTE | win32::PAGE_READONLY, 0, 0, nullptr));
  if (!file_mapping_.IsValid()) return false;
  void* view =
      win32::MapViewOfFile(file_mapping_.Get(), win32::FILE_MAP_READ, 0, 0, 0);
  if (!view) return false;
  const uint32_t size = SizeOfImage(view);
  if (size == 0) {
    // No length means no mapping to close later: let the view go now.
    win32::UnmapViewOfFile(view);
    return false;
  }
  data_ = static_cast<uint8_t*>(view);
  length_ = size;
  return true;
}

void MemoryMappedFile::CloseHandles() {
  if (length_ != 0) {
    // Any address inside the view unmaps all of it.
    win32::UnmapViewOfFile(data_);
  }
  file_mapping_.Close();
  if (file_.IsValid()) file_.Close();
  data_ = nullptr;
  length_ = 0;
}

}  // namespace base
