// Deleting files, directory trees and the entries matching a wildcard, now
// or at the next restart.
#include <string>

#include "base/feature_list.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"

namespace base {

namespace {

// Whether deletion stops at links to directories instead of emptying the
// directory they name.
constinit Feature kPreventReparsePointTraversal("PreventReparsePointTraversal",
                                                FEATURE_ENABLED_BY_DEFAULT);

// Both the missing-file and the missing-directory errors count as not found, so a path whose
// parent is missing is treated like a missing leaf.
bool IsNotFound(win32::DWORD error) {
  return error == win32::ERROR_FILE_NOT_FOUND ||
         error == win32::ERROR_PATH_NOT_FOUND;
}

// The result of one step: 0, also for a missing path, else the error.
win32::DWORD StepResult(bool succeeded) {
  if (succeeded) return 0;
  const win32::DWORD error = win32::GetLastError();
  // The last error is read at once, before any later call can overwrite it.
  return IsNotFound(error) ? 0 : error;
}

// Clears FILE_ATTRIBUTE_READONLY from |attributes| of |path|, keeping the
// others.
bool ClearReadOnly(const FilePath& path, win32::DWORD attributes) {
  attributes &= ~win32::FILE_ATTRIBUTE_READONLY;
  // With no attribute left, FILE_ATTRIBUTE_NORMAL is passed as the value for "no attributes". For
  // example, READONLY|ARCHIVE becomes ARCHIVE, and READONLY alone becomes NORMAL.
  if (attributes == 0) attributes = win32::FILE_ATTRIBUTE_NORMAL;
  return win32::SetFileAttributesW(path.value().c_str(), attributes) != 0;
}

// True only when the feature is on and |path| is a link. With the feature off, a link to a
// directory is entered, and the entries of the directory it names are deleted before the link is
// removed.
bool StopsAtLink(const FilePath& path) {
  return FeatureList::IsEnabled(kPreventReparsePointTraversal) && IsLink(path);
}

// Deletes one enumerated entry using the attributes the enumerator already read. Returns 0 on
// success or when the entry is already gone, else the Win32 error.
win32::DWORD DeleteEntry(const FilePath& path, win32::DWORD attributes,
                         const std::u16string& pattern, bool recursive) {
  const bool is_directory = (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A non-recursive wildcard delete leaves matching directories alone and counts that as success.
  if (is_directory && !recursive) return 0;
  // The read-only bit is cleared first, so it never blocks the delete that follows.
  if (attributes & win32::FILE_ATTRIBUTE_READONLY) {
    if (const win32::DWORD error = StepResult(ClearReadOnly(path, attributes));
        error != 0) {
      return error;
    }
  }
  if (!is_directory) {
    return StepResult(win32::DeleteFileW(path.value().c_str()));
  }
  if (!StopsAtLink(path)) {
    // Recursion keeps the caller's |pattern|, not "*". Deleting "*.txt" removes dir.txt\x.txt but
    // leaves dir.txt\y.log, so removing dir.txt itself then fails.
    if (const win32::DWORD error = DeleteDirectoryContents(path, pattern, true);
        error != 0) {
      return error;
    }
  }
  // A directory link that was stopped at comes straight here, and only the link is removed.
  return StepResult(win32::RemoveDirectoryW(path.value().c_str()));
}

}  // namespace

// Returns true on success or when the path is missing. On failure the Win32 error is left as the
// last error. Wildcards in the last component go to DeleteDirectoryContents on the parent;
// otherwise the path's own attributes choose between a file delete and a directory delete.
bool DoDeleteFile(const FilePath& path, bool recursive) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (path.empty()) return true;
  // The length is checked before any file-system call: 259 characters pass and 260 fail.
  if (path.value().size() >= win32::MAX_PATH) {
    win32::SetLastError(win32::ERROR_BAD_PATHNAME);
    return false;
  }

  const std::u16string name = path.BaseName().value();
  // Only the last component is checked for wildcards. C:\d\*.txt deletes the matching entries of
  // C:\d, never C:\d itself.
  if (name.find_first_of(u"*?") != std::u16string::npos) {
    const win32::DWORD error =
        DeleteDirectoryContents(path.DirName(), name, recursive);
    if (error == 0) return true;
    win32::SetLastError(error);
    return false;
  }

  const char16_t* const native = path.value().c_str();
  bool succeeded = false;
  const win32::DWORD attributes = win32::GetFileAttributesW(native);
  // If the attributes cannot be read or the read-only bit cannot be cleared, succeeded stays false
  // and that call's error is judged below. A missing path therefore still returns true.
  if (attributes != win32::INVALID_FILE_ATTRIBUTES &&
      (!(attributes & win32::FILE_ATTRIBUTE_READONLY) ||
       ClearReadOnly(path, attributes))) {
    if (attributes & win32::FILE_ATTRIBUTE_DIRECTORY) {
      // Without recursion, and for a link being stopped at, the emptying step is skipped. A
      // directory with entries then fails in RemoveDirectoryW with ERROR_DIR_NOT_EMPTY.
      if (recursive && !StopsAtLink(path)) {
        const win32::DWORD error = DeleteDirectoryContents(path, u"*", true);
        if (error != 0) {
          win32::SetLastError(error);
          return false;
        }
      }
      succeeded = win32::RemoveDirectoryW(native) != 0;
    } else {
      succeeded = win32::DeleteFileW(native) != 0;
    }
  }
  if (succeeded) return true;

  const win32::DWORD error = win32::GetLastError();
  // Not-found from any step counts as deleted, including a file that vanished between the
  // attribute read and the delete.
  if (error == 0 || IsNotFound(error)) return true;
  win32::SetLastError(error);
  return false;
}

bool DeleteFile(const FilePath& path) { return DoDeleteFile(path, false); }

bool DeletePathRecursively(const FilePath& path) {
  return DoDeleteFile(path, true);
}

// Only the direct entries of |directory| that match |pattern| are enumerated, and enumeration
// errors are ignored. DeleteEntry does the recursion into subdirectories.
win32::DWORD DeleteDirectoryContents(const FilePath& directory,
                                     const std::u16string& pattern,
                                     bool recursive) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  win32::DWORD first_error = 0;
  FileEnumerator entries(
      directory, false,
      FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES, pattern,
      FileEnumerator::SEARCH_MATCH_ONLY, FileEnumerator::ERRORS_IGNORE);
  // Every entry is tried, whatever failed before.
  for (FilePath entry = entries.Next(); !entry.empty();
       entry = entries.Next()) {
    const win32::DWORD error =
        DeleteEntry(entry, entries.GetInfo().find_data().dwFileAttributes,
                    pattern, recursive);
    // Only the first error is kept. With entries a, locked and z, where locked fails, a and z are
    // still deleted and locked's error is returned.
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

bool DeleteFileAfterReboot(const FilePath& path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  // An over-long path fails before any call, and no error is set here.
  if (path.value().size() >= win32::MAX_PATH) return false;
  // A null destination with MOVEFILE_DELAY_UNTIL_REBOOT schedules a deletion rather than a move.
  // The file stays in place until the restart.
  return win32::MoveFileExW(path.value().c_str(), nullptr,
                            win32::MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

}  // namespace base
