// Free functions over paths: questions about the file system, the current
// and well-known directories, directory creation, whole-file reading and
// writing, deleting, copying and moving, and temporary files.
//
// None of them logs. Failures come back as a bool (or an empty value), with
// the thread's last Win32 error left meaningful and, where a function takes
// one, a File::Error. Paths go to the platform as given.
#ifndef BASE_FILES_FILE_UTIL_H_
#define BASE_FILES_FILE_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "win32/types.h"

namespace base {

// ---- Queries

// Whether anything exists at |path|.
bool PathExists(const FilePath& path);
// Whether a directory exists at |path|.
bool DirectoryExists(const FilePath& path);

// Whether |path| opens with |directory_access| (a directory) or
// |file_access| (anything else).
bool PathHasAccess(const FilePath& path, uint32_t directory_access,
                   uint32_t file_access);
bool PathIsReadable(const FilePath& path);
// For a directory: whether entries may be created in it.
bool PathIsWritable(const FilePath& path);

// Whether |path| is a reparse point that names another path (a symbolic
// link, a junction or a mount point).
bool IsLink(const FilePath& path);

// Fills |info| except is_symbolic_link; |info| is untouched on failure.
bool GetFileInfo(const FilePath& path, File::Info* info);
// The size of a file (0 for a directory).
std::optional<int64_t> GetFileSize(const FilePath& path);

// The absolute form of |path|, which need not exist; empty on failure.
FilePath MakeAbsoluteFilePath(const FilePath& path);
// The long form of an existing |path|; empty on failure.
FilePath MakeLongFilePath(const FilePath& path);

// ---- Directories

// Without trailing separators (a root keeps its separator).
bool GetCurrentDirectoryW(FilePath* path);
bool SetCurrentDirectoryW(const FilePath& path);

// The temporary directory, without its trailing separator.
bool GetTempDir(FilePath* path);
// The user's profile directory, else the temporary directory, else "C:\".
FilePath GetHomeDir();

// Creates |path| with every missing parent. An existing directory succeeds;
// an existing file fails with FILE_ERROR_NOT_A_DIRECTORY (last error
// ERROR_FILE_EXISTS); a missing root with FILE_ERROR_NOT_FOUND (last error
// ERROR_FILE_NOT_FOUND). |error| may be null.
bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error);
bool CreateDirectory(const FilePath& path);

// ---- Reading and writing

// A C stream on |path|, opened with |mode| (as for fopen), shared for
// reading and writing with others and not inherited by children. Null on
// failure. Close it with fclose.
FILE* OpenFile(const FilePath& path, const char* mode);

// Reads |stream| from its start through the buffer that |resize| gives for
// a requested size (it returns the whole buffer, at least that size). Reads
// at most |max_size| bytes: a longer stream leaves its first |max_size|
// bytes and returns false. The buffer ends at the size read.
bool ReadStreamToSpanWithMaxSize(
    FILE* stream, size_t max_size,
    absl::FunctionRef<std::span<uint8_t>(size_t)> resize);

// Reads the whole file into |contents| (when not null). A file larger than
// |max_size| leaves its first |max_size| bytes and returns false; a path
// with a ".." component leaves |contents| empty and returns false.
bool ReadFileToStringWithMaxSize(const FilePath& path, std::string* contents,
                                 size_t max_size);
bool ReadFileToString(const FilePath& path, std::string* contents);

// Creates or replaces the file with |data|; true only when every byte was
// written.
bool WriteFile(const FilePath& path, std::span<const uint8_t> data);
bool WriteFile(const FilePath& path, std::string_view data);

// The total size of the files below |root|, not counting what lies behind
// reparse points.
int64_t ComputeDirectorySize(const FilePath& root);

// Whether |dir| lists no entry (also when it cannot be listed).
bool IsDirectoryEmpty(const FilePath& dir);

// ---- Temporary files and execute protection
//
// A temporary file is named <prefix><random lower-case UUID>.tmp and a
// temporary directory <prefix><process id>_<random number>. Both are made
// by guessing names: creation fails for a name that exists, so concurrent
// creators never share one.

// The flags of a temporary file unless the caller gives others: read and
// write, shared with nobody, may be deleted on close.
inline constexpr uint32_t kDefaultTemporaryFileFlags =
    File::FLAG_READ | File::FLAG_WRITE | File::FLAG_EXCLUSIVE_READ |
    File::FLAG_EXCLUSIVE_WRITE | File::FLAG_CAN_DELETE_ON_CLOSE;

// |identifier| + ".tmp".
FilePath FormatTemporaryFileName(std::u16string_view identifier);

// The prefix of a temporary file's name: what stands before the lower-case
// UUID of a name that ends with ".tmp". Nothing for any other name, or for
// a name without a prefix.
std::optional<std::u16string> ParseTemporaryFileName(const FilePath& path);

// Creates and opens a new temporary file in |dir| with |flags| (plus
// FLAG_CREATE_NEW) and stores its path in |temp_path|. After 100 names that
// could not be created, returns an invalid File with the last attempt's
// error, |temp_path| untouched.
File CreateAndOpenTemporaryFileInDirWithFlags(const FilePath& dir,
                                              FilePath* temp_path,
                                              uint32_t flags,
                                              std::u16string_view prefix);
// The same with kDefaultTemporaryFileFlags | |extra_flags|.
File CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* temp_path,
                                     uint32_t extra_flags = 0,
                                     std::u16string_view prefix = {});
// Creates an empty temporary file in |dir| and closes it.
bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_path);
// The same in the temporary directory.
bool CreateTemporaryFile(FilePath* temp_path);

// The most recently modified temporary file in |dir| whose prefix is
// exactly |prefix|. Neither may be empty.
std::optional<FilePath> FindNewestTemporaryFile(const FilePath& dir,
                                                std::u16string_view prefix);

// Creates a new directory in |base_dir| and stores its path in |new_dir|;
// false after 50 names that could not be created.
bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             std::u16string_view prefix, FilePath* new_dir);

// Whether the process runs as a member of Administrators whose token is
// neither split nor filtered (user account control off, or the system).
bool IsUserAdminWithDefaultElevation();

// A temporary directory that only administrators can write for such a
// user (SYSTEM_TEMP_DIR), else the user's temporary directory.
bool GetSecureTempDirectory(FilePath* temp_dir);

// Denies everyone the right to execute the file at |path| when it lies in
// the temporary directory (or, for an administrator with default
// elevation, the secure temporary directory); false otherwise or when that
// fails.
bool PreventExecuteMapping(const FilePath& path);
// |skip_path_check| protects the file wherever it lies.
bool PreventExecuteMappingInternal(const FilePath& path, bool skip_path_check);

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

#endif  // BASE_FILES_FILE_UTIL_H_
