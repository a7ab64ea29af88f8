// FileEnumerator: lists one directory, or a tree depth-first, one path per
// call, filtered by entry kind and a wildcard pattern. A recursive walk
// returns every entry of a directory before listing any of its
// subdirectories, lists them most recently found first, and never descends
// into a reparse point (symbolic link or junction), which it still returns.
#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

#include <cstdint>
#include <string>

#include "base/containers/circular_deque.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"
#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace base {

class FileEnumerator {
 public:
  // One listed entry.
  class FileInfo {
   public:
    FileInfo();
    ~FileInfo();

    bool IsDirectory() const;
    // The entry's own name, without its directory.
    FilePath GetName() const;
    int64_t GetSize() const;
    Time GetLastModifiedTime() const;

    const win32::WIN32_FIND_DATAW& find_data() const { return find_data_; }

   private:
    friend class FileEnumerator;

    win32::WIN32_FIND_DATAW find_data_;
  };

  enum FileType : int32_t {
    TYPE_FILES = 1 << 0,  // anything that is not a directory
    TYPE_DIRECTORIES = 1 << 1,
    // Also return ".." for every listed directory.
    TYPE_INCLUDE_DOT_DOT = 1 << 2,
    // The same as TYPE_FILES | TYPE_DIRECTORIES.
    TYPE_NAMES_ONLY = 1 << 3,
  };

  enum FolderSearchPolicy : int32_t {
    // The pattern goes to the platform search and applies to the root only:
    // only directories of the root that match are entered, and deeper
    // directories are listed in full.
    SEARCH_MATCH_ONLY = 0,
    // Every directory is listed in full and every name is matched.
    SEARCH_ALL = 1,
  };

  enum ErrorPolicy : int32_t {
    // A directory that cannot be listed is skipped.
    ERRORS_IGNORE = 0,
    // A directory that cannot be listed ends the walk; see GetError().
    ERRORS_STOP = 1,
  };

  // |file_type| is a set of FileType bits; an empty |pattern| means "*".
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::u16string& pattern);
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::u16string& pattern,
                 FolderSearchPolicy folder_search_policy,
                 ErrorPolicy error_policy);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next entry's full path, or an empty path when the walk is over.
  FilePath Next();

  // The entry that Next returned last; stops the process when there is none.
  FileInfo GetInfo() const;

  // FILE_OK, or why the walk stopped under ERRORS_STOP.
  File::Error GetError() const { return error_; }

 private:
  // Whether the current entry is one that the walk returns.
  bool ShouldReturn(bool is_directory) const;

  bool has_find_data_ = false;
  win32::WIN32_FIND_DATAW find_data_;
  win32::HANDLE find_handle_;
  FilePath root_path_;
  const bool recursive_;
  int file_type_;
  std::u16string pattern_;
  const FolderSearchPolicy folder_search_policy_;
  const ErrorPolicy error_policy_;
  File::Error error_ = File::FILE_OK;
  CircularDeque<FilePath> pending_paths_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
