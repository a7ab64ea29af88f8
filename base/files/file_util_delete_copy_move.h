// Deleting (also at the next restart), replacing, copying and moving files
// and directory trees.
#ifndef BASE_FILES_FILE_UTIL_DELETE_COPY_MOVE_H_
#define BASE_FILES_FILE_UTIL_DELETE_COPY_MOVE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "win32/types.h"

namespace base {

// ---- Deleting, replacing, copying and moving
//
// A path that is missing counts as deleted, and read-only attributes never
// block a delete. A last component holding '*' or '?' deletes the matching
// entries of its directory (never the directory itself).

// Deletes a file or an empty directory (a whole tree when |recursive|). A
// link to a directory is removed as a link; what it names stays. Paths of
// 260 characters or more fail with ERROR_BAD_PATHNAME.
bool DoDeleteFile(const FilePath& path, bool recursive);
bool DeleteFile(const FilePath& path);
bool DeletePathRecursively(const FilePath& path);

// Deletes the entries of |directory| that match |pattern|; with
// |recursive|, matching subdirectories are emptied of matching entries and
// removed. Goes on past failures; returns 0 or the first Win32 error met.
win32::DWORD DeleteDirectoryContents(const FilePath& directory,
                                     const std::u16string& pattern,
                                     bool recursive);

// Asks the system to delete |path| at the next restart (only an elevated
// process may).
bool DeleteFileAfterReboot(const FilePath& path);

// Puts the file |from_path| in the place of |to_path|, keeping to_path's
// attributes; when the replace fails, a plain move is tried. |error|, when
// not null, receives the reason of a failure.
bool ReplaceFileW(const FilePath& from_path, const FilePath& to_path,
                  File::Error* error);

// Copies one file; the copy is never read-only. Paths with ".." components
// are refused.
bool DoCopyFile(const FilePath& from_path, const FilePath& to_path,
                bool fail_if_exists);
bool CopyFile(const FilePath& from_path, const FilePath& to_path);

// Copies the directory |from_path| to |to_path| (the files directly in it,
// or the whole tree when |recursive|). When |to_path| is an existing
// directory and |recursive|, the copy lands in to_path\<name of from_path>.
// Copying a directory into itself or below itself is refused.
bool DoCopyDirectory(const FilePath& from_path, const FilePath& to_path,
                     bool recursive, bool fail_if_exists);

// Moves a file or directory, replacing an existing file; a directory that
// cannot be moved (to another drive) is copied and then deleted.
bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path);
// MoveUnsafe, refusing paths with ".." components.
bool Move(const FilePath& from_path, const FilePath& to_path);

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_DELETE_COPY_MOVE_H_
