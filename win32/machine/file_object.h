// The kernel object behind a file handle, and the steps that every file call
// shares: resolving a Windows path, the elevation rule for system folders,
// and the rule that a running image is neither deleted nor overwritten.
// For the file calls of this layer only.
#ifndef WIN32_MACHINE_FILE_OBJECT_H_
#define WIN32_MACHINE_FILE_OBJECT_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "win32/machine/file_share.h"
#include "win32/machine/handle_table.h"
#include "win32/types.h"

namespace win32::files {

// One open of a file, a directory or a volume. Handles duplicated from one
// another share it, and with it the file position and the sharing record.
class FileObject : public KernelObject {
 public:
  FileObject() = default;
  ~FileObject() override;
  ObjectType type() const override { return ObjectType::kFile; }

  int fd = -1;
  bool owns_fd = true;  // false for the standard handles
  std::u16string windows_path;  // canonical
  std::string host_path;
  DWORD access = 0;  // generic rights mapped to file rights
  DWORD share = 0;
  DWORD flags = 0;  // the FILE_FLAG_* bits of the open
  bool directory = false;
  bool link_itself = false;  // opened with FILE_FLAG_OPEN_REPARSE_POINT
  bool append_only = false;
  char16_t volume = 0;  // a volume open ("\\.\C:"): its drive letter
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<bool> delete_on_close{false};
  std::unique_ptr<ShareRecord> share_record;
};

// The file object behind |handle|, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> LookupFile(HANDLE handle);

// A Windows path and its host form.
struct ResolvedPath {
  std::u16string windows;  // canonical
  std::string host;
  // The path as given ended with a separator below the drive root ("C:\a\"):
  // it can name only a folder.
  bool trailing_separator = false;
};
// False with the last error set when |path| is null, empty or cannot be
// mapped.
bool ResolvePath(LPCWSTR path, ResolvedPath* out);

// Maps the generic rights of |access| to the file rights they stand for.
DWORD MapFileAccess(DWORD access);
// Whether |access| changes the file or its attributes.
bool AccessWrites(DWORD access);

// Folders that only an elevated process may change: C:\Windows,
// C:\Program Files and C:\Program Files (x86), with everything below.
bool NeedsElevationToChange(std::u16string_view canonical_path);
// ERROR_ACCESS_DENIED when the path is such a folder and the process is not
// elevated, else 0.
DWORD CheckMayChange(std::u16string_view canonical_path);

// Whether the host file is the image of a running process.
bool IsRunningImagePath(const std::string& host_path);

// Sets the last error and returns FALSE (or the value given).
BOOL Fail(DWORD error);

// The Windows form of the path's parent folder ("C:\a" for "C:\a\b").
std::u16string ParentOf(std::u16string_view canonical_path);

// Removes a file or an empty folder at |host_path| and drops what the side
// store kept about it. Returns 0 or the Win32 error.
DWORD RemoveHostEntry(const std::string& host_path, bool directory);

// Whether the host folder has no entries (besides "." and "..").
bool IsHostDirectoryEmpty(const std::string& host_path);

// The largest size of a live file mapping of (|device|, |inode|) in this
// process, 0 when there is none: the file cannot be cut below it.
uint64_t LargestMappedSection(dev_t device, ino_t inode);

// The mapped view that holds |address|: its start, length and page
// protection (PAGE_READONLY, PAGE_READWRITE or PAGE_WRITECOPY). False when
// no view of this process holds it.
bool FindMappedView(uintptr_t address, uintptr_t* start, size_t* length,
                    DWORD* protect);

}  // namespace win32::files

#endif  // WIN32_MACHINE_FILE_OBJECT_H_
