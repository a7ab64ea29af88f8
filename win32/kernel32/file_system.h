// Calls on file-system names: attributes, folders, deleting, moving,
// replacing and copying files, symbolic links, path forms and the current
// directory.
//
// The rules of win32/kernel32/file_api.h hold here too: read-only files are
// neither deleted nor overwritten nor replaced (ERROR_ACCESS_DENIED), a running
// image can be renamed but not deleted or overwritten (ERROR_ACCESS_DENIED),
// opens of other processes are respected (ERROR_SHARING_VIOLATION), and the
// system folders change only for an elevated process. Each drive letter is a
// volume of its own: a move to another letter needs MOVEFILE_COPY_ALLOWED
// and never moves a folder (ERROR_NOT_SAME_DEVICE).
//
// Each call consults win32/machine/fault_injection.h under its own name; the
// argument is the Windows path, for the calls with two paths both of them
// joined by a line break (source first).
#ifndef WIN32_KERNEL32_FILE_SYSTEM_H_
#define WIN32_KERNEL32_FILE_SYSTEM_H_

#include "win32/kernel32/file_types.h"
#include "win32/types.h"

namespace win32 {

// A drive root reads as FILE_ATTRIBUTE_DIRECTORY | HIDDEN | SYSTEM. A file
// that nobody gave attributes reads as FILE_ATTRIBUTE_ARCHIVE; a host
// symbolic link reads as FILE_ATTRIBUTE_REPARSE_POINT (plus DIRECTORY when
// it points at a folder).
DWORD GetFileAttributesW(LPCWSTR file_name);
BOOL GetFileAttributesExW(LPCWSTR file_name, GET_FILEEX_INFO_LEVELS level,
                          LPVOID information);
// FILE_ATTRIBUTE_NORMAL alone clears every attribute; DIRECTORY and the
// other bits that cannot be set are ignored.
BOOL SetFileAttributesW(LPCWSTR file_name, DWORD attributes);

// ERROR_ALREADY_EXISTS for any existing name, ERROR_PATH_NOT_FOUND when the
// parent folder is missing.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// ERROR_DIRECTORY for a file, ERROR_DIR_NOT_EMPTY for a folder with entries;
// a symbolic link to a folder is removed as a link.
BOOL RemoveDirectoryW(LPCWSTR path);
// ERROR_ACCESS_DENIED for a folder, a read-only file or a running image.
BOOL DeleteFileW(LPCWSTR file_name);

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// Without MOVEFILE_REPLACE_EXISTING an existing target fails with
// ERROR_ALREADY_EXISTS; with it, a folder, read-only, open or running target
// fails with ERROR_ACCESS_DENIED. A folder with an open file below it cannot
// move (ERROR_ACCESS_DENIED). A copy to another drive that cannot delete its
// source afterwards still succeeds and leaves the source.
// MOVEFILE_DELAY_UNTIL_REBOOT (the target may be null: delete) appends the
// pair to "PendingFileRenameOperations" under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\Session Manager" ("\??\" paths, a "!"
// before a target that may be replaced, an empty target for a deletion);
// only an elevated process may (ERROR_ACCESS_DENIED). The append holds the
// mutex named kPendingFileRenameOperationsMutex; when that cannot be had,
// the call fails with its error and appends nothing.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags);

// The machine-wide mutex (mutex.h) that guards "PendingFileRenameOperations".
// It is no object of Windows itself: it is the convention that this
// stand-in's MoveFileExW and the installer share so that their changes of
// the list never cross. A program that reads the list, changes it and
// writes it back holds it from the read to the write, as MoveFileExW does
// for its append; otherwise one of them could drop the other's entry.
// Take it through PendingFileRenameOperationsLock.
inline constexpr char16_t kPendingFileRenameOperationsMutex[] =
    u"Global\\PendingFileRenameOperations";

// Holds kPendingFileRenameOperationsMutex for as long as it lives, waiting
// for it as long as another thread or process holds it. error() is 0 once
// it is held, else why it could not be taken (such as ERROR_INVALID_HANDLE
// when the name is another object's); the caller must then leave the list
// alone. A mutex is owned by its thread alone, so no child (even one held
// at its start) holds it on the caller's behalf; one whose owner ended
// holding it is taken, as that owner wrote the list back whole or not at
// all. Ending the lock keeps the caller's last error.
class PendingFileRenameOperationsLock {
 public:
  PendingFileRenameOperationsLock();
  PendingFileRenameOperationsLock(const PendingFileRenameOperationsLock&) =
      delete;
  PendingFileRenameOperationsLock&
  operator=(const PendingFileRenameOperationsLock&) = delete;
  ~PendingFileRenameOperationsLock();

  DWORD error() const { return error_; }

 private:
  const HANDLE mutex_;
  DWORD error_;
};

// MoveFileExW with MOVEFILE_COPY_ALLOWED.
BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name);

inline constexpr DWORD REPLACEFILE_WRITE_THROUGH = 0x1;
inline constexpr DWORD REPLACEFILE_IGNORE_MERGE_ERRORS = 0x2;
inline constexpr DWORD REPLACEFILE_IGNORE_ACL_ERRORS = 0x4;

// Puts |replacement| in the place of |replaced|, which keeps its attributes
// and creation time, and moves |replaced| to |backup| when one is given.
// Errors: ERROR_FILE_NOT_FOUND when either file is missing;
// ERROR_UNABLE_TO_REMOVE_REPLACED (1175) when |replaced| cannot be moved
// away (open without delete sharing, or a running image with no backup
// name), both files keeping their names; ERROR_UNABLE_TO_MOVE_REPLACEMENT
// (1176) when |replacement| cannot be moved (open without delete sharing,
// another drive), both keeping their names; ERROR_UNABLE_TO_MOVE_
// REPLACEMENT_2 (1177) when |replaced| went to |backup| but |replacement|
// could not follow. An injected 1177 with a backup name leaves that state
// too.
BOOL ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup,
                  DWORD flags, LPVOID exclude, LPVOID reserved);

// Copies contents, attributes (plus FILE_ATTRIBUTE_ARCHIVE), the host mode
// and the last-write time. ERROR_FILE_EXISTS when |fail_if_exists| finds the
// target; ERROR_ACCESS_DENIED for a folder, or a read-only, hidden or
// running target.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists);

inline constexpr DWORD SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
inline constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
// A host symbolic link; an unelevated process needs
// SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (else
// ERROR_PRIVILEGE_NOT_HELD).
BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags);

// Absolute form of |path|, without checking that it exists. Returns the
// length written, or the size needed (with the terminator) when |buffer| is
// too small. |file_part| receives the last component (null when the path
// ends with a separator).
DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer,
                       LPWSTR* file_part);
// This machine has no short names: both return |path| as given once it
// exists (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND otherwise), with the
// length conventions of GetFullPathNameW.
DWORD GetLongPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size);
DWORD GetShortPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size);

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);

// ---- For tests
// Marks a file or folder as a reparse point with |tag| (0 removes the mark),
// for reparse points that are not symbolic links (a cloud placeholder, ...).
bool SetReparseTagForTesting(LPCWSTR path, DWORD tag);

}  // namespace win32

#endif  // WIN32_KERNEL32_FILE_SYSTEM_H_
