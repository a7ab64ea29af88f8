/*
 * Walks a directory tree depth-first with a stack of pending directories and one open find handle
 * at a time. Each Next call reads entries until one passes the type and pattern filters. When
 * recursion is on, it pushes each subdirectory found, except ".." and reparse points. When the
 * current handle runs out, it pops the next directory. Under SEARCH_MATCH_ONLY the pattern goes
 * into the root's search and is then reset to "*". Under SEARCH_ALL every directory is listed in
 * full and each name is matched against the pattern. Errors either skip a directory or end the
 * walk with error_ set.
 */
#include "base/files/file_enumerator.h"

#include <string_view>

#include "base/check.h"
#include "base/threading/scoped_blocking_call.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/find_files.h"
#include "win32/shlwapi/path_match_spec.h"
#include "win32/kernel32/last_error.h"

namespace base {

// Zero-filled, so an info not copied from a search reports size 0 and no attributes.
FileEnumerator::FileInfo::FileInfo() : find_data_{} {}

FileEnumerator::FileInfo::~FileInfo() = default;

bool FileEnumerator::FileInfo::IsDirectory() const {
  return (find_data_.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FilePath FileEnumerator::FileInfo::GetName() const {
  return FilePath(std::u16string_view(find_data_.cFileName));
}

// The size comes in two 32-bit halves: high 1 with low 5 gives 4294967301.
int64_t FileEnumerator::FileInfo::GetSize() const {
  return static_cast<int64_t>(
      (static_cast<uint64_t>(find_data_.nFileSizeHigh) << 32) |
      find_data_.nFileSizeLow);
}

Time FileEnumerator::FileInfo::GetLastModifiedTime() const {
  return Time::FromFileTime(find_data_.ftLastWriteTime);
}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type)
    : FileEnumerator(root_path, recursive, file_type, std::u16string(),
                     SEARCH_MATCH_ONLY, ERRORS_IGNORE) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::u16string& pattern)
    : FileEnumerator(root_path, recursive, file_type, pattern,
                     SEARCH_MATCH_ONLY, ERRORS_IGNORE) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::u16string& pattern,
                               FolderSearchPolicy folder_search_policy,
                               ErrorPolicy error_policy)
    : find_data_{},
      find_handle_(win32::INVALID_HANDLE_VALUE),
      recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? u"*" : pattern),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  CHECK(folder_search_policy == SEARCH_MATCH_ONLY ||
        folder_search_policy == SEARCH_ALL);
  CHECK(error_policy == ERRORS_IGNORE || error_policy == ERRORS_STOP);
  // TYPE_NAMES_ONLY implies returning both files and directories.
  if (file_type_ & TYPE_NAMES_ONLY) {
    file_type_ |= TYPE_FILES | TYPE_DIRECTORIES;
  }
  // Nothing is searched until the first Next call.
  pending_paths_.push_back(root_path);
}

FileEnumerator::~FileEnumerator() {
  // The handle is still open if the walk stopped partway through a directory.
  if (find_handle_ != win32::INVALID_HANDLE_VALUE) {
    win32::FindClose(find_handle_);
  }
}

FileEnumerator::FileInfo FileEnumerator::GetInfo() const {
  // Stops the process unless a search is in progress, as it is right after Next returned a path.
  // After Next returns an empty path, the flag is false.
  CHECK(has_find_data_);
  FileInfo info;
  info.find_data_ = find_data_;
  return info;
}

bool FileEnumerator::ShouldReturn(bool is_directory) const {
  return (file_type_ & (is_directory ? TYPE_DIRECTORIES : TYPE_FILES)) != 0;
}

FilePath FileEnumerator::Next() {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  while (true) {
    win32::DWORD last_error = win32::ERROR_SUCCESS;
    // Continues the open directory. On failure, the error is saved (ERROR_NO_MORE_FILES at a
    // normal end) and the handle is closed, so the check below moves on.
    if (has_find_data_) {
      if (!win32::FindNextFileW(find_handle_, &find_data_)) {
        last_error = win32::GetLastError();
        win32::FindClose(find_handle_);
        find_handle_ = win32::INVALID_HANDLE_VALUE;
      }
    } else {
      // An empty path marks the end of the walk.
      if (pending_paths_.empty()) return FilePath();
      // Popping from the back makes the walk depth-first: the directory found last is searched
      // first.
      root_path_ = std::move(pending_paths_.back());
      pending_paths_.pop_back();
      const FilePath search = root_path_.Append(
          folder_search_policy_ == SEARCH_ALL ? std::u16string_view(u"*")
                                              : pattern_);
      find_handle_ = win32::FindFirstFileExW(
          search.value().c_str(), win32::FindExInfoBasic, &find_data_,
          win32::FindExSearchNameMatch, nullptr,
          win32::FIND_FIRST_EX_LARGE_FETCH);
      if (find_handle_ == win32::INVALID_HANDLE_VALUE) {
        last_error = win32::GetLastError();
      }
      // Set even when the search failed. The invalid-handle check below clears it again.
      has_find_data_ = true;
    }

    if (find_handle_ == win32::INVALID_HANDLE_VALUE) {
      has_find_data_ = false;
      // Only the root is searched with the pattern; every directory entered
      // below it is listed in full.
      if (folder_search_policy_ == SEARCH_MATCH_ONLY) pattern_ = u"*";
      // ERROR_NO_MORE_FILES is the normal end of a directory. Under ERRORS_IGNORE, any other error
      // just skips the directory.
      if (last_error != win32::ERROR_NO_MORE_FILES &&
          error_policy_ == ERRORS_STOP) {
        error_ = File::OSErrorToFileError(last_error);
        return FilePath();
      }
      continue;
    }

    const std::u16string_view name(find_data_.cFileName);
    // "." is always skipped. ".." is kept only with TYPE_INCLUDE_DOT_DOT.
    if (name == u"." || (name == u".." && !(file_type_ & TYPE_INCLUDE_DOT_DOT))) {
      continue;
    }

    FilePath path = root_path_.Append(name);
    const bool is_directory =
        (find_data_.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
    // ".." is returned when asked for but never entered: that would walk
    // back up the tree without end.
    if (is_directory && recursive_ && name != u"..") {
      // A failing attribute query reads as all bits set: such a directory is
      // not entered either.
      if (!(win32::GetFileAttributesW(path.value().c_str()) &
            win32::FILE_ATTRIBUTE_REPARSE_POINT)) {
        pending_paths_.push_back(path);
      }
    }

    // A directory is still entered when TYPE_DIRECTORIES is unset; it is just not returned.
    if (!ShouldReturn(is_directory)) continue;
    // Under SEARCH_MATCH_ONLY the search itself already applied the pattern. Under SEARCH_ALL with
    // "*.txt", folder "docs" is entered but not returned, and "docs\a.txt" is returned.
    if (folder_search_policy_ == SEARCH_MATCH_ONLY ||
        win32::PathMatchSpecW(find_data_.cFileName, pattern_.c_str())) {
      return path;
    }
  }
}

}  // namespace base
