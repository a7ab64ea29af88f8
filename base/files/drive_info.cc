/*
 * Opens the volume named by a path's first component as a device and fills a DriveInfo with
 * whatever the storage driver answers. QueryProperty sends one standard property query into a
 * fixed-size descriptor. Each of the four queries fills only its own fields, so any failure leaves
 * just those fields empty and the result is still returned.
 */
#include "base/files/drive_info.h"

#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "win32/kernel32/volumes.h"

namespace base {

namespace {

// Asks the device for one storage property; true when the answer is whole.
template <typename Descriptor>
bool QueryProperty(win32::HANDLE volume, win32::STORAGE_PROPERTY_ID property,
                   Descriptor* answer) {
  win32::STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = property;
  query.QueryType = win32::PropertyStandardQuery;
  win32::DWORD returned = 0;
  // An answer shorter than the descriptor counts as a failure, so a field is never filled from a
  // partly written structure.
  return win32::DeviceIoControl(volume, win32::IOCTL_STORAGE_QUERY_PROPERTY,
                                &query, sizeof(query), answer,
                                sizeof(Descriptor), &returned, nullptr) &&
         returned >= sizeof(Descriptor);
}

}  // namespace

DriveInfo::DriveInfo() = default;
DriveInfo::DriveInfo(const DriveInfo&) = default;
DriveInfo& DriveInfo::operator=(const DriveInfo&) = default;
DriveInfo::~DriveInfo() = default;

std::optional<DriveInfo> GetDriveInfo(const FilePath& path) {
  const std::vector<std::u16string> components = path.GetComponents();
  // The first component names the drive, so an empty path stops the process here.
  CHECK(!components.empty());
  // "C:" becomes "\\.\C:", which opens the volume device itself rather than a file on it.
  File volume(FilePath(u"\\\\.\\" + components[0]), File::FLAG_OPEN_EXISTING);
  if (!volume.IsValid()) return std::nullopt;
  const win32::HANDLE handle = volume.GetPlatformFile();

  DriveInfo info;
  win32::DEVICE_SEEK_PENALTY_DESCRIPTOR seek_penalty = {};
  if (QueryProperty(handle, win32::StorageDeviceSeekPenaltyProperty,
                    &seek_penalty)) {
    info.has_seek_penalty = seek_penalty.IncursSeekPenalty != 0;
  }
  win32::STORAGE_DEVICE_DESCRIPTOR device = {};
  if (QueryProperty(handle, win32::StorageDeviceProperty, &device)) {
    info.is_usb = device.BusType == win32::BusTypeUsb;
    // Only the exact value 1 counts as removable.
    info.is_removable = device.RemovableMedia == 1;
  }
  win32::STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment = {};
  if (QueryProperty(handle, win32::StorageAccessAlignmentProperty,
                    &alignment)) {
    info.bytes_per_sector = alignment.BytesPerPhysicalSector;
  }
  win32::PARTITION_INFORMATION_EX partition = {};
  win32::DWORD returned = 0;
  // The partition query needs no input buffer, so it calls DeviceIoControl directly rather than
  // through QueryProperty. The same short-answer rule applies.
  if (win32::DeviceIoControl(handle, win32::IOCTL_DISK_GET_PARTITION_INFO_EX,
                             nullptr, 0, &partition, sizeof(partition),
                             &returned, nullptr) &&
      returned >= sizeof(partition)) {
    info.size_bytes = partition.PartitionLength.QuadPart;
  }
  return info;
}

}  // namespace base
