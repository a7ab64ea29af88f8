/*
 * Implements the file object's teardown and the helpers that every file call shares. A
 * FileObject's destructor carries out delete-on-close through RemoveHostEntry, which also drops
 * the side-store record, and then releases the share record and the descriptor. ResolvePath turns
 * a Windows path into its canonical and host forms. MapFileAccess feeds AccessWrites, and
 * NeedsElevationToChange feeds CheckMayChange.
 */
#include "win32/machine/file_object.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/file_attributes.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/running_image.h"
#include "win32/machine/token.h"

namespace win32::files {

FileObject::~FileObject() {
  // Delete-on-close applies only to opens of a file or folder; a volume open, which has volume
  // set, skips it.
  if (delete_on_close.load() && volume == 0) {
    // The name may have moved on since the open; only the file this object
    // opened is removed.
    struct stat st;
    if (lstat(host_path.c_str(), &st) == 0 && st.st_dev == device &&
        st.st_ino == inode) {
      RemoveHostEntry(host_path, S_ISDIR(st.st_mode));
    }
  }
  // The share record is dropped here, before the descriptor closes. Left to member destruction, it
  // would go only after the body, and so after the close.
  share_record.reset();
  if (fd >= 0 && owns_fd) close(fd);
}

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
  // LookupHandleOfType hands back only objects of type kFile, which is what the static cast relies
  // on; a null result passes through.
  return std::static_pointer_cast<FileObject>(
      LookupHandleOfType(handle, ObjectType::kFile));
}

bool ResolvePath(LPCWSTR path, ResolvedPath* out) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!CanonicalizeWindowsPath(path, &out->windows) ||
      !ToHostPath(out->windows, &out->host)) {
    return false;
  }
  const std::u16string_view given(path);
  // Only a path longer than a drive root counts. "C:\" (three characters) ends with a separator
  // yet leaves this false, while "C:\a\" sets it. The path cannot be empty here, so back() is
  // valid.
  out->trailing_separator = (given.back() == u'\\' || given.back() == u'/') &&
                            out->windows.size() > 3;
  return true;
}

DWORD MapFileAccess(DWORD access) {
  // Generic bits are cleared and replaced by the specific rights they stand for, and other bits
  // pass unchanged. For example, GENERIC_READ|DELETE gives FILE_GENERIC_READ|DELETE, and
  // MAXIMUM_ALLOWED gives FILE_ALL_ACCESS.
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                            GENERIC_ALL | MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

bool AccessWrites(DWORD access) {
  constexpr DWORD kWriting =
      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
      FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
  // The rights are mapped first, so GENERIC_WRITE and GENERIC_ALL count as writing through the
  // rights they expand to.
  return (MapFileAccess(access) & kWriting) != 0;
}

bool NeedsElevationToChange(std::u16string_view canonical_path) {
  // Only drive C qualifies. substr(3) skips "C:\", and with no further separator the whole rest is
  // the first component: "C:\Windows\System32" gives "Windows".
  if (canonical_path.size() < 4 || canonical_path[0] != u'C') return false;
  std::u16string_view rest = canonical_path.substr(3);
  const size_t end = rest.find(u'\\');
  const std::u16string_view first = rest.substr(0, end);
  return EqualsIgnoreCase(first, u"Windows") ||
         EqualsIgnoreCase(first, u"Program Files") ||
         EqualsIgnoreCase(first, u"Program Files (x86)");
}

DWORD CheckMayChange(std::u16string_view canonical_path) {
  return NeedsElevationToChange(canonical_path) && !IsCurrentProcessElevated()
             ? ERROR_ACCESS_DENIED
             : 0;
}

bool IsRunningImagePath(const std::string& host_path) {
  struct stat st;
  // stat follows links, so a link to a running image also counts; only regular files are checked.
  return stat(host_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         IsRunningImage(st.st_dev, st.st_ino);
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::u16string ParentOf(std::u16string_view canonical_path) {
  const size_t slash = canonical_path.find_last_of(u'\\');
  // "C:\a\b" gives "C:\a", "C:\a" gives "C:\", and "C:\" gives itself. A path without a backslash
  // gives an empty string.
  if (slash == std::u16string_view::npos) return std::u16string();
  // "C:\a" has the parent "C:\".
  return std::u16string(canonical_path.substr(0, slash == 2 ? 3 : slash));
}

DWORD RemoveHostEntry(const std::string& host_path, bool directory) {
  struct stat st;
  // The inode is read before removal, since no name is left to stat afterwards.
  const bool known = lstat(host_path.c_str(), &st) == 0;
  const int result =
      directory ? rmdir(host_path.c_str()) : unlink(host_path.c_str());
  if (result != 0) return ErrorFromErrno(errno);
  // A file that still has other hard links keeps its side-store record, because those names still
  // reach the inode. Nothing is forgotten when the lstat failed.
  if (known && (directory || st.st_nlink <= 1)) ForgetStored(st);
  return 0;
}

bool IsHostDirectoryEmpty(const std::string& host_path) {
  DIR* dir = opendir(host_path.c_str());
  // A folder that cannot be opened reads as empty.
  if (!dir) return true;
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

}  // namespace win32::files
