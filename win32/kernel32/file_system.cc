/*
 * Implements the kernel32 name-level file calls, such as attributes, directories, delete, move,
 * replace, copy, symbolic links and path queries, on host paths. Each call first resolves the
 * Windows name into a ResolvedPath (Prepare or PreparePair), which also consults the fault table.
 * It then checks the rules for changing files (CheckMayChange, read-only attributes, running
 * images) before touching the host file system; removals and renames run inside WithSharesChecked
 * against the share records of open files. Windows attributes and creation times kept as stored
 * info beside host files travel with copies and replaces. Moves delayed until reboot are appended
 * to a registry list under a cross-process mutex.
 */
#include "win32/kernel32/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_attributes.h"
#include "win32/machine/file_object.h"
#include "win32/machine/file_share.h"
#include "win32/machine/machine.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/running_image.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"
#include "win32/user32/char_case.h"

namespace win32 {

using files::Fail;
using files::ResolvedPath;

namespace {

// Drive roots report as hidden system directories whatever the host says.
constexpr DWORD kRootAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
constexpr char16_t kSessionManagerKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";

// A three-character canonical path, such as C:\, counts as a drive root.
bool IsRoot(const std::u16string& canonical) { return canonical.size() == 3; }

// Resolves |path| and asks the fault table; false with the last error set.
bool Prepare(LPCWSTR path, const char* call, ResolvedPath* out) {
  // The fault table is asked with the Windows path, so injections match Windows names.
  if (!files::ResolvePath(path, out)) return false;
  if (DWORD error = fault::Check(call, out->windows)) {
    SetLastError(error);
    return false;
  }
  return true;
}

// The fault key joins both Windows names with a newline, e.g. "C:\a\nC:\b".
bool PreparePair(LPCWSTR from, LPCWSTR to, const char* call,
                 ResolvedPath* source, ResolvedPath* target) {
  if (!files::ResolvePath(from, source) || !files::ResolvePath(to, target)) {
    return false;
  }
  if (DWORD error =
          fault::Check(call, source->windows + u"\n" + target->windows)) {
    SetLastError(error);
    return false;
  }
  return true;
}

bool Query(const ResolvedPath& path, files::HostFileInfo* info) {
  if (!files::QueryHostPath(path.host, info)) return false;
  if (IsRoot(path.windows)) info->attributes = kRootAttributes;
  return true;
}

// Too small or null: returns the size needed including the terminator and leaves the last error
// alone. Example: "C:\x" with size 4 returns 5; with size 5 it copies and returns 4.
DWORD CopyOutLength(const std::u16string& text, LPWSTR buffer, DWORD size) {
  if (!buffer || size < text.size() + 1) {
    return static_cast<DWORD>(text.size() + 1);
  }
  memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Copies the bytes of |from| into |to| with reads and writes; 0 or the
// Win32 error.
DWORD CopyContentsThroughBuffer(int from, int to) {
  // Reads until end of file, resuming partial writes and retrying calls cut short by signals.
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno);
    if (n == 0) return 0;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t written = write(to, buffer + done, n - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return ErrorFromErrno(errno);
      done += written;
    }
  }
}

// Copies the bytes of |from| (from its start) into |to| (empty), inside the
// kernel when the file systems allow it; 0 or the Win32 error.
DWORD CopyContents(int from, int to) {
  bool copied_any = false;
  for (;;) {
    // Up to 1 GiB at a time; null offsets advance both descriptors' own offsets, so a fallback
    // copy goes on where the kernel copy stopped.
    const ssize_t n =
        copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    // Some kernels report nothing to copy for files whose size they do not
    // know (under /proc): a copy that moved nothing asks plainly once.
    if (n == 0) return copied_any ? 0 : CopyContentsThroughBuffer(from, to);
    if (errno == EINTR) continue;
    // Not across these file systems, or not at all: the offsets of both
    // descriptors tell where the plain copy goes on.
    return CopyContentsThroughBuffer(from, to);
  }
}

// The copy step of CopyFileW and of moves to another drive, after the
// checks on names. 0 or the Win32 error.
DWORD CopyHostFile(const ResolvedPath& source, const ResolvedPath& target,
                   bool fail_if_exists) {
  // Opened first so that one status query serves; a source that exists but
  // cannot be opened reports that only after the checks on the target.
  struct stat source_st;
  int in = open(source.host.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved before the status query can overwrite errno.
  const int open_error = errno;
  if (in >= 0 ? fstat(in, &source_st) != 0
              : stat(source.host.c_str(), &source_st) != 0) {
    const int error = errno;
    if (in >= 0) close(in);
    return error == ENOENT ? files::MissingPathError(source.host)
                           : ErrorFromErrno(error);
  }
  // Closes |in| on the ways out before the copy.
  struct CloseOnReturn {
    int* fd;
    ~CloseOnReturn() {
      if (*fd >= 0) close(*fd);
    }
  } close_in{&in};
  // A directory cannot be copied.
  if (S_ISDIR(source_st.st_mode)) return ERROR_ACCESS_DENIED;
  if (DWORD error = files::CheckMayChange(target.windows)) return error;
  struct stat target_st;
  const bool target_exists = stat(target.host.c_str(), &target_st) == 0;
  if (target_exists) {
    if (fail_if_exists) return ERROR_FILE_EXISTS;
    if (S_ISDIR(target_st.st_mode)) return ERROR_ACCESS_DENIED;
    // Copying a file onto itself would empty the source when the target is truncated.
    if (target_st.st_dev == source_st.st_dev &&
        target_st.st_ino == source_st.st_ino) {
      return ERROR_SHARING_VIOLATION;
    }
    files::HostFileInfo info;
    if (files::QueryHostPath(target.host, &info) &&
        (info.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN))) {
      return ERROR_ACCESS_DENIED;
    }
    if (IsRunningImage(target_st.st_dev, target_st.st_ino)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  // The source exists but could not be opened; reported only now, after the target checks.
  if (in < 0) return ErrorFromErrno(open_error);
  std::unique_ptr<files::ShareRecord> source_share;
  // Reads the source while sharing everything, so it conflicts only with openers that deny
  // reading.
  DWORD error = files::AcquireShare(
      source_st.st_dev, source_st.st_ino, FILE_GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, source.host,
      &source_share);
  if (error) return error;
  // O_EXCL makes the kernel refuse a target that appeared after the check above.
  const int out = open(
      target.host.c_str(),
      O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : 0), 0777);
  if (out < 0) {
    const int saved = errno;
    if (saved == EEXIST) return ERROR_FILE_EXISTS;
    return saved == ENOENT ? files::MissingPathError(target.host)
                           : ErrorFromErrno(saved);
  }
  struct stat out_st;
  fstat(out, &out_st);
  // The target is written, not deleted, and others may go on reading it: a
  // reader that shares writing does not stop the copy, one that does not
  // share it does.
  std::unique_ptr<files::ShareRecord> target_share;
  error = files::AcquireShare(out_st.st_dev, out_st.st_ino, FILE_GENERIC_WRITE,
                              FILE_SHARE_READ, target.host, &target_share);
  // Truncation waits for the share record, so a refused share leaves an existing target untouched.
  if (!error && ftruncate(out, 0) != 0) error = ErrorFromErrno(errno);
  if (!error) error = CopyContents(in, out);
  if (!error) {
    fchmod(out, source_st.st_mode & 07777);
    // The access time is left as it is; the write time becomes the source's.
    const timespec times[2] = {{0, UTIME_OMIT}, source_st.st_mtim};
    futimens(out, times);
    // The copy keeps the source's settable attributes and is always ready
    // for archiving.
    files::StoredInfo stored = files::ReadStored(in, source.host, source_st);
    stored.attributes = ((stored.has_attributes ? stored.attributes : 0) &
                         files::kSettableAttributes) |
                        FILE_ATTRIBUTE_ARCHIVE;
    stored.has_attributes = true;
    stored.has_creation = false;
    stored.reparse_tag = 0;
    if (!files::WriteStored(out, target.host, out_st, stored)) {
      error = GetLastError();
    }
  }
  close(out);
  // A target this call created is removed on failure; one that existed before stays as it is now.
  if (error && !target_exists) unlink(target.host.c_str());
  return error;
}

// Deletes a file after the checks of DeleteFileW; 0 or the Win32 error.
DWORD DeleteHostFile(const ResolvedPath& path) {
  // One query of the name itself (a link is not followed) serves every
  // check; only a regular file can be a running image.
  files::HostFileInfo info;
  if (!files::QueryHostPath(path.host, &info)) return GetLastError();
  if (info.is_directory) return ERROR_ACCESS_DENIED;
  if (DWORD error = files::CheckMayChange(path.windows)) return error;
  if (info.attributes & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (IsRunningImage(info.device, info.inode)) return ERROR_ACCESS_DENIED;
  // The removal runs only if the open files' share records allow DELETE; a conflict reports
  // ERROR_SHARING_VIOLATION.
  return files::WithSharesChecked(
      {{info.device, info.inode, DELETE, ERROR_SHARING_VIOLATION}},
      [&] { return files::RemoveHostEntry(path.host, false); });
}

// The host name that a rename to |target| must use: an existing entry that
// differs from |source| only in case is renamed to the case asked for.
std::string TargetHostName(const ResolvedPath& source,
                           const ResolvedPath& target) {
  // Example: source C:\dir\readme.txt at host /x/dir/readme.txt and target C:\DIR\ReadMe.TXT give
  // /x/dir/ReadMe.TXT: the source's host directory with the new last name.
  if (!EqualsIgnoreCase(source.windows, target.windows)) return target.host;
  const size_t slash = source.host.find_last_of('/');
  const size_t name_start = target.windows.find_last_of(u'\\') + 1;
  return source.host.substr(0, slash + 1) +
         Utf16ToUtf8(std::u16string_view(target.windows).substr(name_start));
}

// Reads the pending-rename list whole into |list|, without its closing
// terminator (each entry keeps its own); 0 or the Win32 error. Other processes
// append to the list too: when it grew between the size query and the read,
// the read is tried again with the size it reported. A list that could not be
// read whole is never written back, so its other entries are never lost.
DWORD ReadPendingRenames(HKEY key, std::u16string* list) {
  list->clear();
  DWORD type = 0;
  DWORD bytes = 0;
  LONG result =
      RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &bytes);
  if (result == ERROR_FILE_NOT_FOUND) return 0;
  if (result != 0) return static_cast<DWORD>(result);
  // Bounded, so that a list that keeps growing faster than it can be read
  // fails the call instead of holding it forever.
  constexpr int kMaxReads = 16;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxReads) return ERROR_MORE_DATA;
    // Rounds an odd byte count up so no byte is lost (11 bytes give 6 characters); |bytes| then
    // tells the buffer's real size.
    list->resize((bytes + 1) / sizeof(char16_t));
    bytes = static_cast<DWORD>(list->size() * sizeof(char16_t));
    result = RegQueryValueExW(key, kPendingRenames, nullptr, &type,
                              reinterpret_cast<BYTE*>(list->data()), &bytes);
    // On ERROR_MORE_DATA the query has put the larger size in |bytes|, which the next round uses.
    if (result != ERROR_MORE_DATA) break;
  }
  // The value was deleted between the two queries.
  if (result == ERROR_FILE_NOT_FOUND) {
    list->clear();
    return 0;
  }
  if (result != 0) return static_cast<DWORD>(result);
  // A value of another type is no list: it is replaced, as before.
  if (type != REG_MULTI_SZ) {
    list->clear();
    return 0;
  }
  // Cut to the bytes actually read.
  list->resize(bytes / sizeof(char16_t));
  // Drops only the list's closing terminator: "a\0b\0\0" becomes "a\0b\0", ready for appending.
  if (list->size() >= 2 && list->back() == 0 &&
      (*list)[list->size() - 2] == 0) {
    list->pop_back();
  }
  // A lone terminator is an empty list.
  if (list->size() == 1 && (*list)[0] == 0) list->clear();
  return 0;
}

// Appends a delayed move to the list, the target prefixed with "!" when it may replace an existing
// file.
BOOL ScheduleAfterReboot(LPCWSTR existing, LPCWSTR new_name, DWORD flags) {
  std::u16string source;
  if (!existing || !CanonicalizeWindowsPath(existing, &source)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::u16string target;
  // Without a new name the entry's target is left empty.
  if (new_name && *new_name) {
    if (!CanonicalizeWindowsPath(new_name, &target)) return FALSE;
    target =
        ((flags & MOVEFILE_REPLACE_EXISTING) ? u"!\\??\\" : u"\\??\\") + target;
  }
  // Asks the fault table with canonical names before the elevation check.
  if (DWORD error = fault::Check("MoveFileExW", source + u"\n" + target)) {
    return Fail(error);
  }
  if (!IsCurrentProcessElevated()) return Fail(ERROR_ACCESS_DENIED);
  HKEY key = nullptr;
  LONG result =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (result != 0) return Fail(static_cast<DWORD>(result));
  // Held to the end of the function, so the read, append and write are not interleaved with
  // another process doing the same.
  const PendingFileRenameOperationsLock lock;
  if (lock.error() != 0) {
    RegCloseKey(key);
    return Fail(lock.error());
  }
  std::u16string list;
  if (DWORD error = ReadPendingRenames(key, &list)) {
    RegCloseKey(key);
    return Fail(error);
  }
  list += u"\\??\\" + source;
  list.push_back(0);
  list += target;
  list.push_back(0);
  list.push_back(0);
  result = RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(list.data()),
                          static_cast<DWORD>(list.size() * sizeof(char16_t)));
  RegCloseKey(key);
  if (result != 0) return Fail(static_cast<DWORD>(result));
  return Succeed();
}

// The settable attributes and creation time of |from| go to |to|.
void InheritIdentity(const std::string& from, const std::string& to) {
  // Gives up quietly on any failure.
  struct stat from_st;
  struct stat to_st;
  if (lstat(from.c_str(), &from_st) != 0 || lstat(to.c_str(), &to_st) != 0) {
    return;
  }
  files::HostFileInfo info;
  if (!files::QueryHostPath(from, &info)) return;
  // Keeps the target's other stored fields; only attributes and creation time change.
  files::StoredInfo stored = files::ReadStored(-1, to, to_st);
  stored.has_attributes = true;
  stored.attributes = info.attributes & files::kSettableAttributes;
  stored.has_creation = true;
  stored.creation = info.creation;
  files::WriteStored(-1, to, to_st, stored);
}

}  // namespace

// error_ starts nonzero so a failure that leaves the last error 0 still reports an error.
PendingFileRenameOperationsLock::PendingFileRenameOperationsLock()
    : mutex_(CreateMutexW(nullptr, FALSE, kPendingFileRenameOperationsMutex)),
      error_(ERROR_GEN_FAILURE) {
  if (!mutex_) {
    if (GetLastError() != 0) error_ = GetLastError();
    return;
  }
  const DWORD wait = WaitForSingleObject(mutex_, INFINITE);
  // An abandoned mutex is still owned by this wait, so it counts as acquired.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0) {
    error_ = 0;
  } else if (wait == WAIT_FAILED && GetLastError() != 0) {
    error_ = GetLastError();
  }
}

PendingFileRenameOperationsLock::~PendingFileRenameOperationsLock() {
  // Saved so that releasing and closing leave the caller's last error unchanged.
  const DWORD last_error = GetLastError();
  if (mutex_) {
    // Released only when the wait acquired it.
    if (error_ == 0) ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  SetLastError(last_error);
}

DWORD GetFileAttributesW(LPCWSTR file_name) {
  ResolvedPath path;
  if (!Prepare(file_name, "GetFileAttributesW", &path)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  files::HostFileInfo info;
  if (!Query(path, &info)) return INVALID_FILE_ATTRIBUTES;
  SetLastError(ERROR_SUCCESS);
  return info.attributes;
}

BOOL GetFileAttributesExW(LPCWSTR file_name, GET_FILEEX_INFO_LEVELS level,
                          LPVOID information) {
  // Only the standard level is supported.
  if (level != GetFileExInfoStandard || !information) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  ResolvedPath path;
  if (!Prepare(file_name, "GetFileAttributesExW", &path)) return FALSE;
  files::HostFileInfo info;
  if (!Query(path, &info)) return FALSE;
  WIN32_FILE_ATTRIBUTE_DATA data;
  data.dwFileAttributes = info.attributes;
  data.ftCreationTime = files::MakeFileTime(info.creation);
  data.ftLastAccessTime = files::MakeFileTime(info.last_access);
  data.ftLastWriteTime = files::MakeFileTime(info.last_write);
  // The 64-bit size splits into its high and low halves.
  data.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(info.size);
  memcpy(information, &data, sizeof(data));
  return Succeed();
}

BOOL SetFileAttributesW(LPCWSTR file_name, DWORD attributes) {
  ResolvedPath path;
  if (!Prepare(file_name, "SetFileAttributesW", &path)) return FALSE;
  struct stat st;
  if (lstat(path.host.c_str(), &st) != 0) {
    return Fail(files::MissingPathError(path.host));
  }
  if (DWORD error = files::CheckMayChange(path.windows)) return Fail(error);
  files::StoredInfo stored = files::ReadStored(-1, path.host, st);
  stored.has_attributes = true;
  // Attributes that cannot be set are dropped without an error.
  stored.attributes = attributes & files::kSettableAttributes;
  if (!files::WriteStored(-1, path.host, st, stored)) return FALSE;
  return Succeed();
}

BOOL CreateDirectoryW(LPCWSTR path_name, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  ResolvedPath path;
  if (!Prepare(path_name, "CreateDirectoryW", &path)) return FALSE;
  struct stat st;
  // An existing entry fails; at a root it reports ERROR_ACCESS_DENIED.
  if (lstat(path.host.c_str(), &st) == 0) {
    return Fail(IsRoot(path.windows) ? ERROR_ACCESS_DENIED
                                     : ERROR_ALREADY_EXISTS);
  }
  if (DWORD error = files::CheckMayChange(path.windows)) return Fail(error);
  if (mkdir(path.host.c_str(), 0777) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(SetLastErrorFromErrno());
  }
  // Drops any stored info kept for this new directory's host identity, so a former entry's
  // attributes do not show.
  if (lstat(path.host.c_str(), &st) == 0) files::ForgetStored(st);
  return Succeed();
}

BOOL RemoveDirectoryW(LPCWSTR path_name) {
  ResolvedPath path;
  if (!Prepare(path_name, "RemoveDirectoryW", &path)) return FALSE;
  struct stat st;
  if (lstat(path.host.c_str(), &st) != 0) {
    return Fail(files::MissingPathError(path.host));
  }
  files::HostFileInfo info;
  if (!Query(path, &info)) return FALSE;
  if (!info.is_directory) return Fail(ERROR_DIRECTORY);
  if (DWORD error = files::CheckMayChange(path.windows)) return Fail(error);
  if (IsRoot(path.windows) || (info.attributes & FILE_ATTRIBUTE_READONLY)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // A link to a directory is removed as a link and is not checked for emptiness.
  const bool link = S_ISLNK(st.st_mode);
  if (!link && !files::IsHostDirectoryEmpty(path.host)) {
    return Fail(ERROR_DIR_NOT_EMPTY);
  }
  const DWORD error = files::WithSharesChecked(
      {{st.st_dev, st.st_ino, DELETE, ERROR_SHARING_VIOLATION}},
      [&] { return files::RemoveHostEntry(path.host, !link); });
  // ERROR_ALREADY_EXISTS from the removal is reported as ERROR_DIR_NOT_EMPTY.
  if (error)
    return Fail(error == ERROR_ALREADY_EXISTS ? ERROR_DIR_NOT_EMPTY : error);
  return Succeed();
}

BOOL DeleteFileW(LPCWSTR file_name) {
  ResolvedPath path;
  if (!Prepare(file_name, "DeleteFileW", &path)) return FALSE;
  if (DWORD error = DeleteHostFile(path)) return Fail(error);
  return Succeed();
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR new_name, DWORD flags) {
  // A delayed move touches no file now; it cannot be combined with copying.
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return Fail(ERROR_INVALID_PARAMETER);
    return ScheduleAfterReboot(existing, new_name, flags);
  }
  if (!existing || !new_name) return Fail(ERROR_INVALID_PARAMETER);
  ResolvedPath source;
  ResolvedPath target;
  if (!PreparePair(existing, new_name, "MoveFileExW", &source, &target)) {
    return FALSE;
  }
  struct stat source_st;
  if (lstat(source.host.c_str(), &source_st) != 0) {
    return Fail(files::MissingPathError(source.host));
  }
  const bool source_is_dir = S_ISDIR(source_st.st_mode);
  if (DWORD error = files::CheckMayChange(source.windows)) return Fail(error);
  if (DWORD error = files::CheckMayChange(target.windows)) return Fail(error);
  if (IsRoot(source.windows) || IsRoot(target.windows)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // The same canonical name: nothing to do. A change of case only differs here and goes on.
  if (source.windows == target.windows) return Succeed();

  // Across drives a file is copied and the source deleted; directories cannot cross.
  if (DriveLetterOf(source.windows) != DriveLetterOf(target.windows)) {
    if (!(flags & MOVEFILE_COPY_ALLOWED) || source_is_dir) {
      return Fail(ERROR_NOT_SAME_DEVICE);
    }
    if (DWORD error = CopyHostFile(source, target,
                                   !(flags & MOVEFILE_REPLACE_EXISTING))) {
      return Fail(error == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : error);
    }
    // A source that cannot be deleted stays; the move still counts.
    DeleteHostFile(source);
    return Succeed();
  }

  const std::string target_host = TargetHostName(source, target);
  const bool case_change = target_host != target.host;
  struct stat target_st;
  // A case change renames the source itself, so the target counts as absent.
  const bool target_exists =
      !case_change && lstat(target_host.c_str(), &target_st) == 0;
  std::vector<files::ShareCheck> checks = {
      {source_st.st_dev, source_st.st_ino, DELETE, ERROR_SHARING_VIOLATION}};
  if (target_exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      return Fail(ERROR_ALREADY_EXISTS);
    }
    files::HostFileInfo info;
    if (!files::QueryHostPath(target_host, &info)) return FALSE;
    if (info.is_directory || source_is_dir ||
        (info.attributes & FILE_ATTRIBUTE_READONLY) ||
        (S_ISREG(target_st.st_mode) &&
         IsRunningImage(target_st.st_dev, target_st.st_ino))) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    // A conflict on the target reports ERROR_ACCESS_DENIED rather than a sharing violation.
    checks.push_back(
        {target_st.st_dev, target_st.st_ino, DELETE, ERROR_ACCESS_DENIED});
  }
  // A directory with any file open below it cannot be moved.
  if (source_is_dir && files::AnyOpenBelow(source.host)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  const DWORD error = files::WithSharesChecked(checks, [&]() -> DWORD {
    // RENAME_NOREPLACE makes the kernel refuse an existing target atomically; it is dropped when
    // replacing or when only the case changes.
    const unsigned int no_replace =
        (flags & MOVEFILE_REPLACE_EXISTING) || case_change ? 0
                                                           : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, source.host.c_str(), AT_FDCWD, target_host.c_str(),
                  no_replace) != 0) {
      if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
      if (errno == ENOENT || errno == ENOTDIR) return ERROR_PATH_NOT_FOUND;
      return ErrorFromErrno(errno);
    }
    return 0;
  });
  if (error) return Fail(error);
  // The replaced target's last link is gone, so its stored info is forgotten.
  if (target_exists && target_st.st_nlink <= 1) files::ForgetStored(target_st);
  // Open handles of the source follow it to its new name.
  files::RenameOpenFile(source_st.st_dev, source_st.st_ino, target_host);
  if (flags & MOVEFILE_WRITE_THROUGH) sync();
  return Succeed();
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR new_name) {
  return MoveFileExW(existing, new_name, MOVEFILE_COPY_ALLOWED);
}

BOOL ReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup,
                  DWORD flags, LPVOID exclude, LPVOID reserved) {
  (void)flags;
  (void)exclude;
  (void)reserved;
  ResolvedPath replaced_path;
  ResolvedPath replacement_path;
  ResolvedPath backup_path;
  if (!files::ResolvePath(replaced, &replaced_path) ||
      !files::ResolvePath(replacement, &replacement_path)) {
    return FALSE;
  }
  const bool has_backup = backup && *backup;
  if (has_backup && !files::ResolvePath(backup, &backup_path)) return FALSE;
  const std::string backup_host =
      has_backup ? TargetHostName(replaced_path, backup_path) : std::string();
  if (DWORD error =
          fault::Check("ReplaceFileW", replaced_path.windows + u"\n" +
                                           replacement_path.windows)) {
    // An injected ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 first renames the replaced file to the backup
    // name, leaving the files in the state that error describes.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && has_backup) {
      rename(replaced_path.host.c_str(), backup_host.c_str());
    }
    return Fail(error);
  }
  struct stat replaced_st;
  struct stat replacement_st;
  if (lstat(replaced_path.host.c_str(), &replaced_st) != 0 ||
      lstat(replacement_path.host.c_str(), &replacement_st) != 0) {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  if (S_ISDIR(replaced_st.st_mode) || S_ISDIR(replacement_st.st_mode)) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  // Without a backup its Windows path is empty and skipped.
  for (const ResolvedPath* path :
       {&replaced_path, &replacement_path, &backup_path}) {
    if (path->windows.empty()) continue;
    if (DWORD error = files::CheckMayChange(path->windows)) return Fail(error);
  }
  files::HostFileInfo replaced_info;
  if (!files::QueryHostPath(replaced_path.host, &replaced_info)) return FALSE;
  if (replaced_info.attributes & FILE_ATTRIBUTE_READONLY) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (DriveLetterOf(replaced_path.windows) !=
          DriveLetterOf(replacement_path.windows) ||
      (has_backup && DriveLetterOf(backup_path.windows) !=
                         DriveLetterOf(replaced_path.windows))) {
    return Fail(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  }
  // A running image may be renamed to the backup name, never removed.
  if (!has_backup && IsRunningImage(replaced_st.st_dev, replaced_st.st_ino)) {
    return Fail(ERROR_UNABLE_TO_REMOVE_REPLACED);
  }
  const DWORD error = files::WithSharesChecked(
      {{replaced_st.st_dev, replaced_st.st_ino, DELETE,
        ERROR_UNABLE_TO_REMOVE_REPLACED},
       {replacement_st.st_dev, replacement_st.st_ino, DELETE,
        ERROR_UNABLE_TO_MOVE_REPLACEMENT}},
      [&]() -> DWORD {
        // The replacement takes the replaced file's attributes and creation time before the
        // renames.
        InheritIdentity(replaced_path.host, replacement_path.host);
        if (has_backup &&
            rename(replaced_path.host.c_str(), backup_host.c_str()) != 0) {
          return ERROR_UNABLE_TO_REMOVE_REPLACED;
        }
        if (rename(replacement_path.host.c_str(), replaced_path.host.c_str()) !=
            0) {
          // With a backup the replaced file has already moved to the backup name.
          return has_backup ? ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
                            : ERROR_UNABLE_TO_MOVE_REPLACEMENT;
        }
        return 0;
      });
  if (error) return Fail(error);
  // Open handles of the replaced file follow it to the backup name; without a backup its last link
  // may be gone.
  if (has_backup) {
    files::RenameOpenFile(replaced_st.st_dev, replaced_st.st_ino, backup_host);
  } else if (replaced_st.st_nlink <= 1) {
    files::ForgetStored(replaced_st);
  }
  files::RenameOpenFile(replacement_st.st_dev, replacement_st.st_ino,
                        replaced_path.host);
  return Succeed();
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists) {
  ResolvedPath source;
  ResolvedPath target;
  if (!PreparePair(existing, new_name, "CopyFileW", &source, &target)) {
    return FALSE;
  }
  if (DWORD error = CopyHostFile(source, target, fail_if_exists)) {
    return Fail(error);
  }
  return Succeed();
}

BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) {
  ResolvedPath link_path;
  if (!Prepare(link, "CreateSymbolicLinkW", &link_path)) return FALSE;
  if (!target || !*target) return Fail(ERROR_INVALID_PARAMETER);
  if (!IsCurrentProcessElevated() &&
      !(flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return Fail(ERROR_PRIVILEGE_NOT_HELD);
  }
  if (DWORD error = files::CheckMayChange(link_path.windows)) {
    return Fail(error);
  }
  std::u16string_view target_text(target);
  std::string host_target;
  const bool absolute = target_text.size() >= 2 &&
                        (target_text[1] == u':' ||
                         (target_text[0] == u'\\' && target_text[1] == u'\\'));
  if (absolute) {
    if (!ToHostPath(target_text, &host_target)) return FALSE;
  } else {
    host_target = Utf16ToUtf8(target_text);
    for (char& c : host_target) {
      if (c == '\\') c = '/';
    }
  }
  if (symlink(host_target.c_str(), link_path.host.c_str()) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(SetLastErrorFromErrno());
  }
  return Succeed();
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer,
                       LPWSTR* file_part) {
  if (file_part) *file_part = nullptr;
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // Wildcards are allowed here (the name need not exist); they ride through
  // the canonical form as private-use characters.
  std::u16string text(path);
  for (char16_t& c : text) {
    // Example: "C:\*.txt" is canonicalized with a private character for "*", which is then put
    // back.
    if (c == u'*') c = 0xE000;
    if (c == u'?') c = 0xE001;
  }
  std::u16string full;
  if (!CanonicalizeWindowsPath(text, &full)) return 0;
  for (char16_t& c : full) {
    if (c == 0xE000) c = u'*';
    if (c == 0xE001) c = u'?';
  }
  // The canonical form upper-cases the drive letter; the caller's stays,
  // except where the path continues the drive's current directory ("c:foo"),
  // which keeps that directory as it is stored.
  std::u16string_view given(text);
  if (given.size() >= 4 && given.substr(0, 4) == u"\\\\?\\") {
    given.remove_prefix(4);
  }
  const auto is_separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  const bool has_drive =
      given.size() >= 2 && given[1] == u':' && DriveLetterOf(given) != 0;
  if (has_drive) {
    // "c:foo" while the current directory is on C: keeps the stored directory's letter; "c:\foo"
    // keeps "c".
    const bool drive_relative = given.size() == 2 || !is_separator(given[2]);
    char16_t cwd[MAX_PATH];
    const DWORD cwd_length = GetCurrentDirectoryW(MAX_PATH, cwd);
    const bool on_current_drive =
        cwd_length > 0 && cwd_length < MAX_PATH &&
        DriveLetterOf(std::u16string_view(cwd, cwd_length)) ==
            DriveLetterOf(given);
    // "d:\x" canonicalizes to "D:\x" and comes back as "d:\x".
    if (!(drive_relative && on_current_drive)) full[0] = given[0];
  }
  // A trailing separator stays. So does the one before a last name of dots
  // and spaces that a path relative to the current directory ends with: the
  // name goes ("App." is "App"), the separator that joined it does not.
  bool keep_separator = is_separator(text.back());
  // The path is non-empty, checked above. Example: relative "sub\..." ends in a name of dots only,
  // so the result keeps the separator after sub.
  if (!keep_separator && !has_drive && !is_separator(given[0])) {
    const size_t start = given.find_last_of(u"\\/");
    const std::u16string_view name =
        given.substr(start == std::u16string_view::npos ? 0 : start + 1);
    keep_separator = name != u"." && name != u".." &&
                     name.find_first_not_of(u". ") == std::u16string_view::npos;
  }
  // A root already ends in its separator.
  if (keep_separator && full.size() > 3) full.push_back(u'\\');
  const DWORD result = CopyOutLength(full, buffer, size);
  // Set only when the copy succeeded and a name ends the path; it points into the caller's buffer
  // just after the last backslash.
  if (result == full.size() && file_part && full.back() != u'\\') {
    *file_part = buffer + full.find_last_of(u'\\') + 1;
  }
  return result;
}

namespace {

// Returns the path as the caller gave it once the name exists; no long or short form is built.
DWORD ExistingPathAsGiven(LPCWSTR path, LPWSTR buffer, DWORD size,
                          const char* call) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ResolvedPath resolved;
  if (!Prepare(path, call, &resolved)) return 0;
  struct stat st;
  if (lstat(resolved.host.c_str(), &st) != 0) {
    SetLastError(files::MissingPathError(resolved.host));
    return 0;
  }
  return CopyOutLength(path, buffer, size);
}

}  // namespace

DWORD GetLongPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  return ExistingPathAsGiven(path, buffer, size, "GetLongPathNameW");
}

DWORD GetShortPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  return ExistingPathAsGiven(path, buffer, size, "GetShortPathNameW");
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  return CopyOutLength(CurrentDirectoryForMapping(), buffer, size);
}

BOOL SetCurrentDirectoryW(LPCWSTR path_name) {
  ResolvedPath path;
  if (!Prepare(path_name, "SetCurrentDirectoryW", &path)) return FALSE;
  struct stat st;
  // An empty host path stands for the host root "/".
  const std::string host = path.host.empty() ? "/" : path.host;
  if (stat(host.c_str(), &st) != 0) {
    return Fail(files::MissingPathError(path.host));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (chdir(host.c_str()) != 0) return Fail(SetLastErrorFromErrno());
  return Succeed();
}

// Changes only the stored reparse tag of an existing entry.
bool SetReparseTagForTesting(LPCWSTR path_name, DWORD tag) {
  ResolvedPath path;
  if (!files::ResolvePath(path_name, &path)) return false;
  struct stat st;
  if (lstat(path.host.c_str(), &st) != 0) return false;
  files::StoredInfo stored = files::ReadStored(-1, path.host, st);
  stored.reparse_tag = tag;
  return files::WriteStored(-1, path.host, st, stored);
}

}  // namespace win32
