// Free functions over paths: questions about the file system, the current
// and well-known directories, directory creation, and whole-file reading and
// writing. Temporary files are in file_util_temporary.h; deleting,
// replacing, copying and moving in file_util_delete_copy_move.h.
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

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_H_
