// Deleting files and directory trees at the next restart, and taking
// entries out of the system's list of file operations pending a restart
// ("PendingFileRenameOperations", shared with the system and with other
// programs).
#ifndef INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_
#define INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "win32/types.h"

namespace installer {

// One pending operation: (source, destination); an empty destination
// deletes the source.
using PendingMove = std::pair<std::u16string, std::u16string>;

// Where the system keeps the list.
inline constexpr char16_t kSessionManagerKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
inline constexpr char16_t kPendingFileRenameOps[] =
    u"PendingFileRenameOperations";

// Schedules one file or directory for deletion at the next restart.
bool ScheduleEntryForDeletion(const base::FilePath& path);

// Schedules a directory tree, its files first, each directory after its
// contents. A missing directory counts as done; a path that names nothing
// below a drive (such as "C:\") is refused.
bool ScheduleDirectoryForDeletion(const base::FilePath& directory);

// The pending operations in order. HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// means that nothing is pending (no key or no value).
win32::HRESULT ReadPendingMoves(std::vector<PendingMove>* pending_moves);

// Splits a REG_MULTI_SZ buffer of |byte_length| bytes into pairs. The
// buffer must end with two NUL units (else E_INVALIDARG); fewer than 4
// bytes read as empty.
win32::HRESULT ParseMultiSzPairs(const char16_t* buffer, size_t byte_length,
                                 std::vector<PendingMove>* pending_moves);

// The REG_MULTI_SZ form of |pending_moves| (empty for no pairs).
void BuildMultiSzFromPairs(const std::vector<PendingMove>& pending_moves,
                           std::vector<char16_t>* buffer);

// The short form of |path| when the system has one, else |path|.
base::FilePath GetShortPathForMatching(const base::FilePath& path);

// Whether |source| (as the list holds it, possibly with a leading "*<digit>"
// and "\??\") is |short_directory| or lies below it, ignoring case. The
// directory matches only up to a separator or the end of the source, so
// "C:\dir" does not take "C:\directory\file".
bool MatchPendingDeletePath(const base::FilePath& short_directory,
                            const std::u16string& source);

// Drops every pending operation whose source is |directory| or lies below
// it, keeping the others and their order. True when nothing needed
// dropping or the list was rewritten.
bool RemoveFromMovesPendingReboot(const base::FilePath& directory);

}  // namespace installer

#endif  // INSTALLER_UTIL_DELETE_AFTER_REBOOT_HELPER_H_
