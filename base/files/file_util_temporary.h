// Temporary files and directories, the secure temporary directory, and
// protection of temporary files against being mapped for execution.
#ifndef BASE_FILES_FILE_UTIL_TEMPORARY_H_
#define BASE_FILES_FILE_UTIL_TEMPORARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "win32/types.h"

namespace base {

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

}  // namespace base

#endif  // BASE_FILES_FILE_UTIL_TEMPORARY_H_
