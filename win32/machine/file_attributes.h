// What Windows keeps about a file that a Linux file system has no place for:
// the attribute bits (read-only, hidden, system, archive, temporary, ...), a
// creation time that was set explicitly, and the reparse tag of a reparse
// point that is not a host symbolic link. They live in one user extended
// attribute of the file; on a file system without user extended attributes
// they live in a side store under the machine root, keyed by device and
// inode. Also: the Windows view of a host file (attributes, times, size).
#ifndef WIN32_MACHINE_FILE_ATTRIBUTES_H_
#define WIN32_MACHINE_FILE_ATTRIBUTES_H_

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "win32/types.h"

namespace win32::files {

// The attribute bits that SetFileAttributesW and CreateFileW may set.
inline constexpr DWORD kSettableAttributes = 0x00003127;

struct StoredInfo {
  bool has_attributes = false;
  DWORD attributes = 0;  // settable bits only
  bool has_creation = false;
  uint64_t creation = 0;  // FILETIME units
  DWORD reparse_tag = 0;  // 0: none
};

// Reads what is stored for the file (|fd| when >= 0, else |host_path|,
// without following a final link). Nothing stored reads as an empty record.
StoredInfo ReadStored(int fd, const std::string& host_path,
                      const struct stat& st);
// Replaces what is stored. False with the last error set when neither store
// can take it.
bool WriteStored(int fd, const std::string& host_path, const struct stat& st,
                 const StoredInfo& info);
// Drops a side-store record of a file whose last name is gone, so that a new
// file that reuses the inode does not inherit it.
void ForgetStored(const struct stat& st);

// Makes every file use the side store, as on a file system without user
// extended attributes.
void UseSideStoreOnlyForTesting(bool side_store_only);

// FILETIME units (100 ns since 1601) and host times.
uint64_t FileTimeFromTimespec(const timespec& time);
timespec TimespecFromFileTime(uint64_t file_time);
inline uint64_t FileTimeValue(const FILETIME& time) {
  return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}
inline FILETIME MakeFileTime(uint64_t value) {
  return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}
uint64_t NowFileTime();

// The Windows view of one host file.
struct HostFileInfo {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  uint64_t creation = 0;
  uint64_t last_access = 0;
  uint64_t last_write = 0;
  uint64_t change = 0;
  uint64_t size = 0;
  DWORD links = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool is_directory = false;
};

// Fills |info| for |host_path| without following a final symbolic link (a
// link reads as a reparse point, a directory one when its target is a
// directory). False with the last error 2 or 3 when it does not exist.
bool QueryHostPath(const std::string& host_path, HostFileInfo* info);
// The same for an open descriptor; |is_link| for a descriptor of the link
// itself (O_PATH).
bool QueryHostFd(int fd, const std::string& host_path, bool is_link,
                 HostFileInfo* info);

// The Win32 error for a path that lstat could not find: 3 when its parent
// folder is missing too, else 2.
DWORD MissingPathError(const std::string& host_path);

}  // namespace win32::files

#endif  // WIN32_MACHINE_FILE_ATTRIBUTES_H_
