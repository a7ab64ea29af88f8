// What the storage device that holds a path reports about itself.
#ifndef BASE_FILES_DRIVE_INFO_H_
#define BASE_FILES_DRIVE_INFO_H_

#include <cstdint>
#include <optional>

#include "base/files/file_path.h"

namespace base {

// Each field is empty when its query failed.
struct DriveInfo {
  DriveInfo();
  DriveInfo(const DriveInfo&);
  DriveInfo& operator=(const DriveInfo&);
  ~DriveInfo();

  std::optional<bool> has_seek_penalty;
  std::optional<bool> is_removable;
  // The length of the partition that holds the volume.
  std::optional<int64_t> size_bytes;
  std::optional<bool> is_usb;
  // The device's physical sector size.
  std::optional<uint32_t> bytes_per_sector;
};

// The drive of |path| (its first component, such as "C:"); empty only when
// the volume cannot be opened. An empty |path| stops the process.
std::optional<DriveInfo> GetDriveInfo(const FilePath& path);

}  // namespace base

#endif  // BASE_FILES_DRIVE_INFO_H_
