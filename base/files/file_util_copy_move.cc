// Copying files and directory trees, and moving with a copy-and-delete
// fallback for directories that cannot be moved (to another drive).
#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_may_load_library_at_background_priority.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/user32/char_case.h"

namespace base {

namespace {

bool TooLong(const FilePath& path) {
  return path.value().size() >= win32::MAX_PATH;
}

// |path| in a form that compares equal for every spelling of the same
// name: names that differ only in case, or in a trailing separator, name
// the same directory.
FilePath Comparable(const FilePath& path) {
  std::u16string folded = path.value();
  for (char16_t& unit : folded) unit = win32::UpperCaseUnit(unit);
  return FilePath(folded).StripTrailingSeparators();
}

// DoCopyFile, for a source whose attributes the caller knows already
// (|source_attributes|, or INVALID_FILE_ATTRIBUTES when it does not): the
// copy takes the source's read-only attribute, so only a read-only source
// needs the copy's attributes read back and changed.
bool CopyOneFile(const FilePath& from_path, const FilePath& to_path,
                 bool fail_if_exists, win32::DWORD source_attributes) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (from_path.ReferencesParent() || to_path.ReferencesParent() ||
      TooLong(from_path) || TooLong(to_path)) {
    return false;
  }
  {
    // The copy may load a library.
    ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);
    if (!win32::CopyFileW(from_path.value().c_str(), to_path.value().c_str(),
                          fail_if_exists)) {
      return false;
    }
  }
  if (source_attributes != win32::INVALID_FILE_ATTRIBUTES &&
      !(source_attributes & win32::FILE_ATTRIBUTE_READONLY)) {
    return true;
  }
  // A copy is never read-only, so that it can be replaced and deleted.
  const win32::DWORD attributes =
      win32::GetFileAttributesW(to_path.value().c_str());
  if (attributes == win32::INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & win32::FILE_ATTRIBUTE_READONLY) {
    const win32::DWORD cleared = attributes & ~win32::FILE_ATTRIBUTE_READONLY;
    win32::SetFileAttributesW(to_path.value().c_str(),
                              cleared ? cleared : win32::FILE_ATTRIBUTE_NORMAL);
  }
  return true;
}

bool CopyAndDeleteDirectory(const FilePath& from_path,
                            const FilePath& to_path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  return DoCopyDirectory(from_path, to_path, true, false) &&
         DoDeleteFile(from_path, true);
}

}  // namespace

bool DoCopyFile(const FilePath& from_path, const FilePath& to_path,
                bool fail_if_exists) {
  return CopyOneFile(from_path, to_path, fail_if_exists,
                     win32::INVALID_FILE_ATTRIBUTES);
}

bool CopyFile(const FilePath& from_path, const FilePath& to_path) {
  return DoCopyFile(from_path, to_path, false);
}

bool DoCopyDirectory(const FilePath& from_path, const FilePath& to_path,
                     bool recursive, bool fail_if_exists) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (TooLong(from_path) || TooLong(to_path)) return false;

  // Refuse to copy a directory into itself or below itself, which would
  // never end.
  const FilePath real_to_path =
      MakeAbsoluteFilePath(PathExists(to_path) ? to_path : to_path.DirName());
  if (real_to_path.empty()) return false;
  const FilePath real_from_path = MakeAbsoluteFilePath(from_path);
  if (real_from_path.empty()) return false;
  const FilePath folded_to = Comparable(real_to_path);
  const FilePath folded_from = Comparable(real_from_path);
  if (folded_from == folded_to || folded_from.IsParent(folded_to)) {
    return false;
  }

  int file_types = FileEnumerator::TYPE_FILES;
  if (recursive) file_types |= FileEnumerator::TYPE_DIRECTORIES;
  FileEnumerator traversal(from_path, recursive, file_types);
  if (!PathExists(from_path)) return false;

  bool current_is_dir = DirectoryExists(from_path);
  // The attributes of |current| as the traversal found them; the first
  // path was not found by it.
  win32::DWORD current_attributes = win32::INVALID_FILE_ATTRIBUTES;
  // A recursive copy into an existing directory copies the top directory
  // itself into it.
  FilePath from_path_base = from_path;
  if (recursive && DirectoryExists(to_path)) {
    from_path_base = from_path.DirName();
  }

  for (FilePath current = from_path; !current.empty();) {
    FilePath target_path = to_path;
    if (from_path_base != current &&
        !from_path_base.AppendRelativePath(current, &target_path)) {
      return false;
    }
    if (current_is_dir) {
      if (!DirectoryExists(target_path) &&
          !win32::CreateDirectoryW(target_path.value().c_str(), nullptr)) {
        return false;
      }
    } else if (!CopyOneFile(current, target_path, fail_if_exists,
                            current_attributes)) {
      return false;
    }
    current = traversal.Next();
    if (!current.empty()) {
      current_is_dir = traversal.GetInfo().IsDirectory();
      current_attributes = traversal.GetInfo().find_data().dwFileAttributes;
    }
  }
  return true;
}

bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  if (TooLong(from_path) || TooLong(to_path)) return false;
  if (win32::MoveFileExW(from_path.value().c_str(), to_path.value().c_str(),
                         win32::MOVEFILE_COPY_ALLOWED |
                             win32::MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  const win32::DWORD move_error = win32::GetLastError();
  // Directories do not move across volumes.
  if (DirectoryExists(from_path) &&
      CopyAndDeleteDirectory(from_path, to_path)) {
    return true;
  }
  win32::SetLastError(move_error);
  return false;
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
  if (from_path.ReferencesParent() || to_path.ReferencesParent()) {
    return false;
  }
  return MoveUnsafe(from_path, to_path);
}

}  // namespace base
