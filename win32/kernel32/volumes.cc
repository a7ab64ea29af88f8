/*
 * Answers drive and volume queries for the emulated machine from two sources: whether the drive's
 * host folder exists, and a per-letter configuration file of key=value lines under the machine
 * root. ConfigureDriveForTesting writes that file and DriveConfig reads it back, so the key names
 * in the two must stay in step. Any key the file lacks keeps the VolumeConfig default. Each public
 * call first works out the drive letter, then consults fault injection, then reads the
 * configuration. Sizes left at zero fall back to the host's statvfs figures for the drive's
 * folder.
 */
#include "win32/kernel32/volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_object.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/text.h"

namespace win32 {

namespace {

// Folds only ASCII a-z, so u'c' (0x63) becomes 0x43 'C'; any other character comes back unchanged.
char16_t Upper(char16_t letter) {
  return (letter >= u'a' && letter <= u'z') ? letter - 0x20 : letter;
}

bool IsLetter(char16_t c) { return Upper(c) >= u'A' && Upper(c) <= u'Z'; }

// The file name is always the lower-case letter: 'D' or 'd' gives 'D' - 'A' + 'a' = 'd', so the
// path is <root>/volumes/d.conf.
std::string ConfigPath(char16_t letter) {
  return machine::Root() + "/volumes/" +
         static_cast<char>(Upper(letter) - u'A' + 'a') + ".conf";
}

// The drive letter of a root such as "C:\" or "c:"; 0 when |root| is not
// one.
char16_t RootLetter(LPCWSTR root) {
  // With no root, the first character of the current directory is taken as the letter, skipping
  // the checks below.
  if (!root) {
    const std::u16string cwd = CurrentDirectoryForMapping();
    return cwd[0];
  }
  std::u16string_view text(root);
  // Only "X:", "X:\" and "X:/" are accepted; "C:\dir" has more than three characters and yields 0.
  if (text.size() < 2 || !IsLetter(text[0]) || text[1] != u':') return 0;
  if (text.size() > 3 ||
      (text.size() == 3 && text[2] != u'\\' && text[2] != u'/')) {
    return 0;
  }
  return Upper(text[0]);
}

// A null buffer means the caller does not want the text, and the copy succeeds. |size| counts the
// terminator, so "NTFS" needs a size of 5.
bool CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (!buffer) return true;
  if (text.size() + 1 > size) return false;
  memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  return true;
}

// The host's figures for the drive's folder.
void HostSizes(char16_t letter, ULONGLONG* total, ULONGLONG* free) {
  // If statvfs fails, both figures are zero, so callers report zero sizes rather than failing.
  std::string dir = machine::DriveHostPath(letter);
  struct statvfs vfs;
  if (statvfs(dir.empty() ? "/" : dir.c_str(), &vfs) == 0) {
    *total = ULONGLONG{vfs.f_blocks} * vfs.f_frsize;
    *free = ULONGLONG{vfs.f_bavail} * vfs.f_frsize;
  } else {
    *total = *free = 0;
  }
}

// The answer is a fixed-size struct copied whole. A short buffer is left untouched, and |returned|
// is written only on success.
template <typename T>
bool Answer(const T& value, LPVOID out, DWORD out_size, DWORD* returned) {
  if (out_size < sizeof(T)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  memcpy(out, &value, sizeof(T));
  if (returned) *returned = sizeof(T);
  return true;
}

}  // namespace

// C and Z exist without a folder. Any other letter needs a directory at its host path, not a plain
// file.
bool DriveExists(char16_t letter) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return false;
  if (letter == u'C' || letter == u'Z') return true;
  struct stat st;
  return stat(machine::DriveHostPath(letter).c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

// If the file is missing, the stream fails, the loop never runs and the defaults stand. Lines
// without '=' are skipped. The value is everything after the first '=', so a label may itself
// contain '='. Numbers that do not parse read as 0, and for a repeated key the last line wins.
VolumeConfig DriveConfig(char16_t letter) {
  VolumeConfig config;
  std::ifstream in(ConfigPath(letter));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    const unsigned long long number = strtoull(value.c_str(), nullptr, 10);
    if (key == "type") config.drive_type = static_cast<UINT>(number);
    if (key == "label") config.label = Utf8ToUtf16(value);
    if (key == "serial") config.serial_number = static_cast<DWORD>(number);
    if (key == "fs") config.file_system = Utf8ToUtf16(value);
    if (key == "fs_flags")
      config.file_system_flags = static_cast<DWORD>(number);
    if (key == "max_component") {
      config.max_component_length = static_cast<DWORD>(number);
    }
    if (key == "total") config.total_bytes = number;
    if (key == "free") config.free_bytes = number;
    if (key == "seek_penalty") config.seek_penalty = number != 0;
    if (key == "removable") config.removable = number != 0;
    if (key == "bus") config.bus_type = static_cast<DWORD>(number);
    if (key == "sector") config.bytes_per_sector = static_cast<DWORD>(number);
    if (key == "partition")
      config.partition_length = static_cast<LONGLONG>(number);
  }
  // A zero serial is derived from the letter. For drive 'c', Upper gives 0x43, which is ORed into
  // the low bits of the fixed high half.
  if (config.serial_number == 0) {
    config.serial_number = 0x5A3C0000u | static_cast<DWORD>(Upper(letter));
  }
  return config;
}

DWORD VolumeSerialNumberOf(char16_t letter) {
  return DriveConfig(letter).serial_number;
}

// mkdir results are ignored, so a folder that already exists does not stop the write.
bool ConfigureDriveForTesting(char16_t letter, const VolumeConfig& config) {
  letter = Upper(letter);
  if (!IsLetter(letter)) return false;
  if (letter != u'C' && letter != u'Z') {
    mkdir(machine::DriveHostPath(letter).c_str(), 0755);
  }
  // ConfigPath points into this directory, and the file cannot be opened unless it exists.
  mkdir((machine::Root() + "/volumes").c_str(), 0755);
  std::ostringstream out;
  out << "type=" << config.drive_type << "\n"
      << "label=" << Utf16ToUtf8(config.label) << "\n"
      << "serial=" << config.serial_number << "\n"
      << "fs=" << Utf16ToUtf8(config.file_system) << "\n"
      << "fs_flags=" << config.file_system_flags << "\n"
      << "max_component=" << config.max_component_length << "\n"
      << "total=" << config.total_bytes << "\n"
      << "free=" << config.free_bytes << "\n"
      << "seek_penalty=" << (config.seek_penalty ? 1 : 0) << "\n"
      << "removable=" << (config.removable ? 1 : 0) << "\n"
      << "bus=" << config.bus_type << "\n"
      << "sector=" << config.bytes_per_sector << "\n"
      << "partition=" << config.partition_length << "\n";
  // Truncating replaces the whole configuration, and every field is written out. A later
  // DriveConfig therefore sees exactly |config| and none of the old keys.
  std::ofstream file(ConfigPath(letter), std::ios::trunc);
  file << out.str();
  return static_cast<bool>(file);
}

// One bit per letter A to Z: drive 'C' sets bit 2, giving 0x4 | 0x2000000 for C and Z alone.
DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    if (DriveExists(letter)) mask |= 1u << (letter - u'A');
  }
  SetLastError(ERROR_SUCCESS);
  return mask;
}

UINT GetDriveTypeW(LPCWSTR root) {
  const char16_t letter = RootLetter(root);
  // A malformed root and a missing drive both give DRIVE_NO_ROOT_DIR.
  if (!letter || !DriveExists(letter)) return DRIVE_NO_ROOT_DIR;
  return DriveConfig(letter).drive_type;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name,
                           DWORD volume_name_size, DWORD* serial_number,
                           DWORD* max_component_length,
                           DWORD* file_system_flags, LPWSTR file_system_name,
                           DWORD file_system_name_size) {
  const char16_t letter = RootLetter(root);
  if (!letter) return files::Fail(ERROR_INVALID_NAME);
  if (!DriveExists(letter)) return files::Fail(ERROR_PATH_NOT_FOUND);
  std::u16string root_text = std::u16string(1, letter) + u":\\";
  // The fault key is the normalized "X:\", so injected faults match however the caller spelled the
  // root.
  if (DWORD error = fault::Check("GetVolumeInformationW", root_text)) {
    return files::Fail(error);
  }
  const VolumeConfig config = DriveConfig(letter);
  // If the label fits but the file system name does not, the label has already been copied. The
  // numeric outputs are written only after both copies succeed.
  if (!CopyOut(config.label, volume_name, volume_name_size) ||
      !CopyOut(config.file_system, file_system_name, file_system_name_size)) {
    return files::Fail(ERROR_BAD_LENGTH);
  }
  if (serial_number) *serial_number = config.serial_number;
  if (max_component_length) *max_component_length = config.max_component_length;
  if (file_system_flags) *file_system_flags = config.file_system_flags;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* free_to_caller,
                         ULARGE_INTEGER* total_bytes,
                         ULARGE_INTEGER* total_free_bytes) {
  files::ResolvedPath path;
  // A null directory means the current directory.
  if (!files::ResolvePath(directory ? directory : u".", &path)) return FALSE;
  if (DWORD error = fault::Check("GetDiskFreeSpaceExW", path.windows)) {
    return files::Fail(error);
  }
  struct stat st;
  // The path must name an existing host directory; an empty host path stands for "/".
  if (stat(path.host.empty() ? "/" : path.host.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return files::Fail(ERROR_PATH_NOT_FOUND);
  }
  const char16_t letter = path.windows[0];
  const VolumeConfig config = DriveConfig(letter);
  ULONGLONG host_total = 0;
  ULONGLONG host_free = 0;
  // Each figure falls back on its own. With total configured as 1000 and free as 0, the call
  // reports total 1000 and the host's free space.
  if (!config.total_bytes || !config.free_bytes) {
    HostSizes(letter, &host_total, &host_free);
  }
  const ULONGLONG total = config.total_bytes ? config.total_bytes : host_total;
  const ULONGLONG free = config.free_bytes ? config.free_bytes : host_free;
  // The caller's free space and the total free space are always the same figure.
  if (free_to_caller) free_to_caller->QuadPart = free;
  if (total_bytes) total_bytes->QuadPart = total;
  if (total_free_bytes) total_free_bytes->QuadPart = free;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetVolumePathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  std::u16string canonical;
  if (!path || !CanonicalizeWindowsPath(path, &canonical)) {
    return files::Fail(ERROR_INVALID_NAME);
  }
  // The root is the first three characters of the canonical path: "C:\dir\f" gives "C:\", which
  // needs a size of at least 4.
  if (!CopyOut(canonical.substr(0, 3), buffer, size)) {
    return files::Fail(ERROR_FILENAME_EXCED_RANGE);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer,
                     DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     DWORD* bytes_returned, OVERLAPPED* overlapped) {
  (void)overlapped;
  std::shared_ptr<files::FileObject> file = files::LookupFile(device);
  if (!file) return FALSE;
  // Zeroed before any later failure, so a failed call never leaves a stale count.
  if (bytes_returned) *bytes_returned = 0;
  if (DWORD error = fault::Check("DeviceIoControl", file->windows_path)) {
    return files::Fail(error);
  }
  // A handle not opened on a volume has no letter here and supports no control code.
  if (!file->volume) return files::Fail(ERROR_INVALID_FUNCTION);
  const VolumeConfig config = DriveConfig(file->volume);
  if (control_code == IOCTL_DISK_GET_PARTITION_INFO_EX) {
    PARTITION_INFORMATION_EX info{};
    // Only the host total is used here; the host free figure is discarded.
    ULONGLONG total = config.total_bytes;
    ULONGLONG free = 0;
    if (!total) HostSizes(file->volume, &total, &free);
    info.StartingOffset.QuadPart = 1024 * 1024;
    info.PartitionLength.QuadPart = config.partition_length
                                        ? config.partition_length
                                        : static_cast<LONGLONG>(total);
    info.PartitionNumber = 1;
    return Answer(info, out_buffer, out_size, bytes_returned);
  }
  // Eight bytes cover PropertyId and QueryType. AdditionalParameters is never read, so only those
  // bytes are copied.
  if (control_code != IOCTL_STORAGE_QUERY_PROPERTY || !in_buffer ||
      in_size < 8) {
    return files::Fail(ERROR_INVALID_FUNCTION);
  }
  STORAGE_PROPERTY_QUERY query;
  memcpy(&query, in_buffer, 8);
  // Existence queries (PropertyExistsQuery) are refused like unknown codes.
  if (query.QueryType != PropertyStandardQuery) {
    return files::Fail(ERROR_INVALID_FUNCTION);
  }
  switch (query.PropertyId) {
    case StorageDeviceSeekPenaltyProperty: {
      DEVICE_SEEK_PENALTY_DESCRIPTOR answer{};
      answer.Version = answer.Size = sizeof(answer);
      answer.IncursSeekPenalty = config.seek_penalty;
      return Answer(answer, out_buffer, out_size, bytes_returned);
    }
    case StorageDeviceProperty: {
      STORAGE_DEVICE_DESCRIPTOR answer{};
      answer.Version = answer.Size = sizeof(answer);
      answer.RemovableMedia = config.removable;
      answer.BusType = config.bus_type;
      return Answer(answer, out_buffer, out_size, bytes_returned);
    }
    case StorageAccessAlignmentProperty: {
      STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR answer{};
      answer.Version = answer.Size = sizeof(answer);
      answer.BytesPerCacheLine = 64;
      // The logical sector size is the same on every drive; only the physical size comes from the
      // configuration.
      answer.BytesPerLogicalSector = kLogicalSectorSize;
      answer.BytesPerPhysicalSector = config.bytes_per_sector;
      return Answer(answer, out_buffer, out_size, bytes_returned);
    }
    default:
      return files::Fail(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace win32
