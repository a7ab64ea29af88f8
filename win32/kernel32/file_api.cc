/*
 * Implements the kernel32 file calls on host POSIX descriptors. A handle maps to a shared
 * FileObject that holds the host descriptor, both paths, the mapped access and share, and flags
 * marking a volume, folder or link. Nearly every call runs ForHandle first, which looks up the
 * object and applies fault::Check for the call's name and the object's Windows path. It then
 * checks the handle's access rights and the object's kind before any host system call, and maps
 * errno to the last error. Attributes and creation times the host cannot hold go through
 * files::ReadStored/WriteStored. Most successful paths set ERROR_SUCCESS explicitly.
 */
#include "win32/kernel32/file_api.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include "win32/errors.h"
#include "win32/kernel32/io_completion.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/volumes.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/file_attributes.h"
#include "win32/machine/file_object.h"
#include "win32/machine/running_image.h"

namespace win32 {

using files::Fail;
using files::FileObject;

namespace {

// Sets the error and returns INVALID_HANDLE_VALUE, so a handle-returning call can fail in one
// statement.
HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// A missing name is left to files::MissingPathError, which is given the host path. ENOTDIR means a
// component of the path was not a folder.
DWORD ErrorForOpen(int error, const std::string& host_path) {
  if (error == ENOENT) return files::MissingPathError(host_path);
  if (error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return ErrorFromErrno(error);
}

// "\\.\X:": the drive letter, else 0.
char16_t VolumeLetter(LPCWSTR name) {
  // A null name is simply not a volume name.
  if (!name) return 0;
  std::u16string_view text(name);
  // The name must be exactly six characters: two backslashes, a dot, a backslash, a letter and a
  // colon. For example, "\\.\c:" gives 'C', while "\\.\c:\" has seven characters and is treated as
  // an ordinary path.
  if (text.size() != 6 || text.substr(0, 4) != u"\\\\.\\" || text[5] != u':') {
    return 0;
  }
  char16_t letter = text[4];
  // Folds a lowercase letter to uppercase by the ASCII distance. A non-letter in that position
  // yields 0.
  if (letter >= u'a' && letter <= u'z') letter -= 0x20;
  return (letter >= u'A' && letter <= u'Z') ? letter : 0;
}

// Opens nothing on the host. The object records only the canonical uppercase name, the letter, and
// the access and share. The fault check runs before the existence check, so an injected error wins
// even for a missing drive.
HANDLE OpenVolume(char16_t letter, DWORD access, DWORD share) {
  std::u16string name = u"\\\\.\\";
  name.push_back(letter);
  name.push_back(u':');
  if (DWORD error = fault::Check("CreateFileW", name)) return FailHandle(error);
  if (!DriveExists(letter)) return FailHandle(ERROR_FILE_NOT_FOUND);
  auto object = std::make_shared<FileObject>();
  object->windows_path = name;
  object->volume = letter;
  object->access = files::MapFileAccess(access);
  object->share = share;
  SetLastError(ERROR_SUCCESS);
  return InsertHandle(object, object->access);
}

// The settable attribute bits that a creation asks for.
DWORD CreationAttributes(DWORD flags_and_attributes) {
  // Only settable bits pass and ARCHIVE is always added. A creation asking for no attribute bits
  // therefore yields exactly ARCHIVE, which CreateFileW takes as nothing to store.
  DWORD attributes = flags_and_attributes & files::kSettableAttributes;
  return attributes | FILE_ATTRIBUTE_ARCHIVE;
}

// When the lookup yields no file object, returns false without setting the last error here. The
// injected-fault check uses the given call name, so faults can be aimed at one call on one path.
bool ForHandle(HANDLE handle, std::shared_ptr<FileObject>* file,
               const char* call) {
  *file = files::LookupFile(handle);
  if (!*file) return false;
  if (DWORD error = fault::Check(call, (*file)->windows_path)) {
    SetLastError(error);
    return false;
  }
  return true;
}

bool HasAccess(HANDLE handle, DWORD rights) {
  // Any one of |rights| is enough. For example, WriteFile passes FILE_WRITE_DATA |
  // FILE_APPEND_DATA, so an append-only handle passes.
  if (HandleAccess(handle) & rights) return true;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

// Looks up a handle whose data is read or written: a file (not a folder, a
// link or a volume) opened with one of |rights|.
bool ForDataHandle(HANDLE handle, const char* call, DWORD rights,
                   std::shared_ptr<FileObject>* file) {
  if (!ForHandle(handle, file, call)) return false;
  // The kind is checked before the access. A folder opened without read access therefore reports
  // ERROR_INVALID_FUNCTION, not ERROR_ACCESS_DENIED.
  if ((*file)->volume || (*file)->directory || (*file)->link_itself) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  return HasAccess(handle, rights);
}

// The offset of an OVERLAPPED record; all ones reads as -1.
int64_t OffsetOf(const OVERLAPPED& overlapped) {
  // OffsetHigh 1 and Offset 0x10 give 0x100000010. Both halves all ones give -1 after the signed
  // cast, which callers treat as "not a fixed offset".
  return static_cast<int64_t>((uint64_t{overlapped.u.s.OffsetHigh} << 32) |
                              overlapped.u.s.Offset);
}

// Clears O_DIRECT of |fd|; false when it was not set.
bool StopDirectIo(int fd) {
  const int status = fcntl(fd, F_GETFL);
  // Returning false when O_DIRECT is already clear stops Transfer from retrying EINVAL forever. A
  // second EINVAL then falls through as a real error.
  if (status < 0 || !(status & O_DIRECT)) return false;
  return fcntl(fd, F_SETFL, status & ~O_DIRECT) == 0;
}

// Unbuffered I/O moves whole logical sectors from sector-aligned memory at
// sector-aligned offsets; anything else fails with ERROR_INVALID_PARAMETER.
// |offset| is -1 for the file position.
bool CheckUnbufferedTransfer(const FileObject& file, const void* buffer,
                             DWORD count, int64_t offset) {
  // Without FILE_FLAG_NO_BUFFERING there is no alignment rule.
  if (!(file.flags & FILE_FLAG_NO_BUFFERING)) return true;
  // A failing lseek leaves offset negative, which the check below rejects.
  if (offset < 0) offset = lseek(file.fd, 0, SEEK_CUR);
  constexpr uint64_t kSector = kLogicalSectorSize;
  // Buffer address, byte count and offset must all be whole multiples of the sector size. A count
  // of one and a half sectors fails even when the buffer and offset are aligned.
  if (reinterpret_cast<uintptr_t>(buffer) % kSector != 0 ||
      count % kSector != 0 || offset < 0 ||
      static_cast<uint64_t>(offset) % kSector != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// Moves |count| bytes between the file and |buffer|, at |offset| or, when it
// is negative, at the file position; a read stops early at the end of the
// file. The bytes moved, or -1 with the last error set.
int64_t Transfer(int fd, char* buffer, size_t count, int64_t offset,
                 bool write) {
  size_t total = 0;
  while (total < count) {
    ssize_t n;
    // pread and pwrite at offset + total leave the file pointer alone. read and write advance it,
    // which is what a position-based transfer needs.
    if (offset >= 0) {
      n = write ? pwrite(fd, buffer + total, count - total, offset + total)
                : pread(fd, buffer + total, count - total, offset + total);
    } else {
      n = write ? ::write(fd, buffer + total, count - total)
                : read(fd, buffer + total, count - total);
    }
    // An interrupted call moved nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // The host's own alignment rule for direct I/O can be stricter than the
    // drive's sector size that callers align to: go on without it.
    if (n < 0 && errno == EINVAL && StopDirectIo(fd)) continue;
    if (n < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    // Zero bytes means end of file on a read. The loop stops and returns the short total, not an
    // error.
    if (n == 0) break;
    total += n;
  }
  return static_cast<int64_t>(total);
}

bool Query(const FileObject& file, files::HostFileInfo* info) {
  // A volume, or an object without a host descriptor, has nothing to query.
  if (file.volume || file.fd < 0) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  return files::QueryHostFd(file.fd, file.host_path, file.link_itself, info);
}

void Complete(OVERLAPPED* overlapped, DWORD bytes) {
  if (!overlapped) return;
  // Internal 0 is the success status and InternalHigh carries the byte count. The event is set
  // last, so a waiter sees both fields filled.
  overlapped->Internal = 0;
  overlapped->InternalHigh = bytes;
  if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

bool SetTimes(const FileObject& file, uint64_t last_access,
              uint64_t last_write) {
  // Zero means "leave unchanged", so that slot gets UTIME_OMIT. When both are zero no host call is
  // made and the call succeeds.
  if (!last_access && !last_write) return true;
  timespec times[2];
  times[0] = last_access ? files::TimespecFromFileTime(last_access)
                         : timespec{0, UTIME_OMIT};
  times[1] = last_write ? files::TimespecFromFileTime(last_write)
                        : timespec{0, UTIME_OMIT};
  // An object opened on the link itself holds an O_PATH descriptor. Its times are set by path with
  // AT_SYMLINK_NOFOLLOW, so the link's own times change rather than its target's.
  const int result = file.link_itself
                         ? utimensat(AT_FDCWD, file.host_path.c_str(), times,
                                     AT_SYMLINK_NOFOLLOW)
                         : futimens(file.fd, times);
  if (result != 0) SetLastErrorFromErrno();
  return result == 0;
}

// Changes what the store keeps for the open file.
bool UpdateStored(const FileObject& file, bool set_attributes, DWORD attributes,
                  uint64_t creation) {
  struct stat st;
  // The stored record is read, merged and written back, so the half not being set keeps its old
  // value.
  if (fstat(file.fd, &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // For a link, -1 makes the store work from the host path instead of the descriptor.
  const int fd = file.link_itself ? -1 : file.fd;
  files::StoredInfo stored = files::ReadStored(fd, file.host_path, st);
  if (set_attributes) {
    stored.has_attributes = true;
    stored.attributes = attributes & files::kSettableAttributes;
  }
  if (creation) {
    stored.has_creation = true;
    stored.creation = creation;
  }
  return files::WriteStored(fd, file.host_path, st, stored);
}

// A time of a SetFileTime call that asks for a change: not null, not zero,
// not all ones (which only stops updates).
uint64_t Requested(const FILETIME* time) {
  // Null, zero and all ones all come out as 0, which SetTimes and UpdateStored read as "no
  // change".
  if (!time) return 0;
  const uint64_t value = files::FileTimeValue(*time);
  return value == ~uint64_t{0} ? 0 : value;
}

bool SetDisposition(HANDLE handle, FileObject& file, bool delete_file) {
  // DELETE access is needed both to set and to clear the mark. Only setting it checks the
  // read-only attribute, a running image and an empty folder.
  if (!HasAccess(handle, DELETE)) return false;
  if (delete_file) {
    files::HostFileInfo info;
    if (!Query(file, &info)) return false;
    if (info.attributes & FILE_ATTRIBUTE_READONLY) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (IsRunningImage(file.device, file.inode)) {
      return Fail(ERROR_ACCESS_DENIED);
    }
    if (file.directory && !files::IsHostDirectoryEmpty(file.host_path)) {
      return Fail(ERROR_DIR_NOT_EMPTY);
    }
  }
  file.delete_on_close.store(delete_file);
  return true;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
  (void)template_file;
  // Any disposition outside CREATE_NEW through TRUNCATE_EXISTING is refused before the name is
  // looked at.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  // A "\\.\X:" name skips path resolution entirely.
  if (const char16_t letter = VolumeLetter(file_name)) {
    return OpenVolume(letter, desired_access, share_mode);
  }
  files::ResolvedPath path;
  // Resolution failure returns without setting an error here.
  if (!files::ResolvePath(file_name, &path)) return INVALID_HANDLE_VALUE;
  if (DWORD error = fault::Check("CreateFileW", path.windows)) {
    return FailHandle(error);
  }
  DWORD access = files::MapFileAccess(desired_access);
  // Adding DELETE makes the share acquisition below count the delete-on-close request against
  // other opens.
  if (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
  const bool truncating =
      disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  const bool open_link = flags_and_attributes & FILE_FLAG_OPEN_REPARSE_POINT;

  struct stat link_st;
  // lstat first to tell a link from its target. The target is stat'ed only when the link is to be
  // followed, so a dangling followed link counts as not existing.
  const bool exists_as_name = lstat(path.host.c_str(), &link_st) == 0;
  const bool is_link = exists_as_name && S_ISLNK(link_st.st_mode);
  struct stat st = link_st;
  bool exists = exists_as_name;
  if (is_link && !open_link) exists = stat(path.host.c_str(), &st) == 0;

  // A name that ends with a separator can only be a folder, and a folder
  // opens only with backup semantics; anything else is no path at all,
  // except that opening a name that does not exist reports it missing as
  // without the separator.
  if (path.trailing_separator && !exists && disposition == OPEN_EXISTING) {
    return FailHandle(files::MissingPathError(path.host));
  }
  if (path.trailing_separator &&
      !(exists && S_ISDIR(st.st_mode) &&
        (flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS))) {
    return FailHandle(ERROR_PATH_NOT_FOUND);
  }
  // The checks below are all about existence, so CREATE_NEW on an existing name and opening a
  // missing one fail before anything is opened.
  if (exists && disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
  if (!exists &&
      (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    return FailHandle(files::MissingPathError(path.host));
  }
  // Creating, truncating or write access all go through CheckMayChange on the Windows path before
  // the host is touched.
  const bool changes = !exists || truncating || files::AccessWrites(access);
  if (changes) {
    if (DWORD error = files::CheckMayChange(path.windows)) {
      return FailHandle(error);
    }
  }

  auto object = std::make_shared<FileObject>();
  object->windows_path = path.windows;
  object->host_path = path.host;
  object->access = access;
  object->share = share_mode;
  object->flags = flags_and_attributes & 0xFFF00000;
  bool created = false;

  // An existing folder opens only with backup semantics and never with a truncating disposition. A
  // link opened as itself goes to the next branch instead.
  if (exists && S_ISDIR(st.st_mode) && !(is_link && open_link)) {
    if (!(flags_and_attributes & FILE_FLAG_BACKUP_SEMANTICS) || truncating) {
      return FailHandle(ERROR_ACCESS_DENIED);
    }
    object->directory = true;
    object->fd = open(path.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else if (is_link && open_link) {
    object->link_itself = true;
    object->directory = S_ISDIR(st.st_mode);
    object->fd = open(path.host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else {
    const bool writes =
        (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || truncating;
    // Truncation needs a writable descriptor even without write access asked for.
    int flags = (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    // Append access without write-data access gets O_APPEND, so the host puts every write at the
    // end and WriteFile need not seek.
    object->append_only =
        (access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA);
    if (object->append_only) flags |= O_APPEND;
    if (!exists) {
      // O_EXCL makes created true only when this call made the file. The 0777 mode is still
      // filtered by the process umask.
      object->fd = open(path.host.c_str(), flags | O_CREAT | O_EXCL, 0777);
      created = object->fd >= 0;
      if (object->fd < 0 && errno == EEXIST) {
        // Created by someone else meanwhile.
        if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
        object->fd = open(path.host.c_str(), flags);
        exists = object->fd >= 0;
      }
    } else {
      object->fd = open(path.host.c_str(), flags);
    }
  }
  // Every open failure of the three branches maps its errno here.
  if (object->fd < 0) return FailHandle(ErrorForOpen(errno, path.host));
  if ((flags_and_attributes & FILE_FLAG_NO_BUFFERING) && !object->directory &&
      !object->link_itself) {
    // Data bypasses the host's page cache where its file system allows
    // (tmpfs refuses); the alignment rule holds either way.
    const int status = fcntl(object->fd, F_GETFL);
    // Setting O_DIRECT is best effort, and its failure is ignored.
    if (status >= 0) fcntl(object->fd, F_SETFL, status | O_DIRECT);
  }
  // The identity comes from the opened descriptor rather than the earlier stat. It is the key for
  // the share, running-image and mapped-section checks.
  if (fstat(object->fd, &st) != 0) return FailHandle(SetLastErrorFromErrno());
  object->device = st.st_dev;
  object->inode = st.st_ino;

  // Removes the file only if this call created it. Failures after creation therefore leave no new
  // file behind.
  auto undo_creation = [&](DWORD error) {
    if (created) unlink(path.host.c_str());
    return FailHandle(error);
  };
  if (!created) {
    files::HostFileInfo info;
    if (!files::QueryHostFd(object->fd, path.host, object->link_itself,
                            &info)) {
      return INVALID_HANDLE_VALUE;
    }
    const bool writes_data = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    // An existing read-only file refuses writing, truncating and delete-on-close, but allows
    // reading.
    if ((info.attributes & FILE_ATTRIBUTE_READONLY) &&
        (writes_data || truncating ||
         (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE))) {
      return FailHandle(ERROR_ACCESS_DENIED);
    }
    constexpr DWORD kHiddenSystem =
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    // CREATE_ALWAYS over a hidden or system file needs the caller to ask for those same bits. An
    // existing HIDDEN file with flags lacking HIDDEN gives HIDDEN & ~flags nonzero, so
    // ERROR_ACCESS_DENIED; with HIDDEN in the flags the result is 0 and the open goes on.
    if (disposition == CREATE_ALWAYS &&
        (info.attributes & kHiddenSystem & ~flags_and_attributes)) {
      return FailHandle(ERROR_ACCESS_DENIED);
    }
    if ((truncating || (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE)) &&
        IsRunningImage(st.st_dev, st.st_ino)) {
      return FailHandle(ERROR_ACCESS_DENIED);
    }
  }
  // Checks the access and share against other opens of the same device and inode, and records this
  // open in object->share_record.
  if (DWORD error =
          files::AcquireShare(st.st_dev, st.st_ino, access, share_mode,
                              path.host, &object->share_record, created)) {
    return undo_creation(error);
  }
  if (created) {
    files::ForgetStored(st);
    const DWORD attributes = CreationAttributes(flags_and_attributes);
    // Only a request for more than ARCHIVE needs a stored record.
    if (attributes != FILE_ATTRIBUTE_ARCHIVE &&
        !UpdateStored(*object, true, attributes, 0)) {
      return undo_creation(GetLastError());
    }
  } else if (truncating) {
    // Truncation comes after the share is acquired, so a sharing conflict leaves the data intact.
    if (ftruncate(object->fd, 0) != 0) {
      return FailHandle(SetLastErrorFromErrno());
    }
    // CREATE_ALWAYS replaces the attributes as for a new file. TRUNCATE_EXISTING keeps the old
    // ones.
    if (disposition == CREATE_ALWAYS &&
        !UpdateStored(*object, true, CreationAttributes(flags_and_attributes),
                      0)) {
      return INVALID_HANDLE_VALUE;
    }
  }
  if (flags_and_attributes & FILE_FLAG_DELETE_ON_CLOSE) {
    object->delete_on_close.store(true);
  }
  const DWORD handle_flags =
      security && security->bInheritHandle ? HANDLE_FLAG_INHERIT : 0;
  HANDLE handle = InsertHandle(std::move(object), access, handle_flags);
  const bool reports_existing =
      disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // CREATE_ALWAYS or OPEN_ALWAYS on a file that already existed succeeds but reports
  // ERROR_ALREADY_EXISTS.
  SetLastError(reports_existing && !created ? ERROR_ALREADY_EXISTS
                                            : ERROR_SUCCESS);
  return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytes_to_read,
              DWORD* bytes_read, OVERLAPPED* overlapped) {
  // Zeroed first, so every failure reports no bytes read.
  if (bytes_read) *bytes_read = 0;
  std::shared_ptr<FileObject> file;
  if (!ForDataHandle(handle, "ReadFile", FILE_READ_DATA, &file)) return FALSE;
  const int64_t offset = overlapped ? OffsetOf(*overlapped) : -1;
  if (!CheckUnbufferedTransfer(*file, buffer, bytes_to_read, offset)) {
    return FALSE;
  }
  const int64_t count = Transfer(file->fd, static_cast<char*>(buffer),
                                 bytes_to_read, offset, false);
  if (count < 0) return FALSE;
  if (bytes_read) *bytes_read = static_cast<DWORD>(count);
  if (overlapped) {
    // A positioned read on a synchronous handle moves the file pointer too.
    lseek(file->fd, offset + count, SEEK_SET);
    Complete(overlapped, static_cast<DWORD>(count));
    // Only a positioned read reports end of file as an error: a request for 100 bytes at the end
    // completes the record with 0 and fails with ERROR_HANDLE_EOF. Without OVERLAPPED the same
    // read returns TRUE with 0 bytes.
    if (count == 0 && bytes_to_read > 0) return Fail(ERROR_HANDLE_EOF);
    // A handle associated with a completion port reports there too.
    io::PostFileCompletion(file.get(), overlapped, static_cast<DWORD>(count),
                           ERROR_SUCCESS);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytes_to_write,
               DWORD* bytes_written, OVERLAPPED* overlapped) {
  if (bytes_written) *bytes_written = 0;
  std::shared_ptr<FileObject> file;
  if (!ForDataHandle(handle, "WriteFile", FILE_WRITE_DATA | FILE_APPEND_DATA,
                     &file)) {
    return FALSE;
  }
  // Writes at the end skip the unbuffered alignment check.
  const bool at_end =
      file->append_only || (overlapped && OffsetOf(*overlapped) == -1);
  int64_t offset = overlapped ? OffsetOf(*overlapped) : -1;
  if (!at_end &&
      !CheckUnbufferedTransfer(*file, buffer, bytes_to_write, offset)) {
    return FALSE;
  }
  if (at_end) {
    // An append-only descriptor appends by itself.
    offset = -1;
    // A non-append handle seeks to the end and then writes at the file position.
    if (!file->append_only) lseek(file->fd, 0, SEEK_END);
  }
  const int64_t count =
      Transfer(file->fd, static_cast<char*>(const_cast<void*>(buffer)),
               bytes_to_write, offset, true);
  if (count < 0) return FALSE;
  // A positioned write also leaves the file pointer just past the written bytes, as ReadFile does.
  if (offset >= 0) lseek(file->fd, offset + count, SEEK_SET);
  if (bytes_written) *bytes_written = static_cast<DWORD>(count);
  Complete(overlapped, static_cast<DWORD>(count));
  if (overlapped) {
    io::PostFileCompletion(file.get(), overlapped, static_cast<DWORD>(count),
                           ERROR_SUCCESS);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance,
                      LARGE_INTEGER* new_position, DWORD move_method) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "SetFilePointerEx")) return FALSE;
  // Folders may move their pointer. Volumes and links opened as themselves have no usable
  // descriptor.
  if (file->volume || file->link_itself) return Fail(ERROR_INVALID_FUNCTION);
  int whence;
  switch (move_method) {
  case FILE_BEGIN:
    whence = SEEK_SET;
    break;
  case FILE_CURRENT:
    whence = SEEK_CUR;
    break;
  case FILE_END:
    whence = SEEK_END;
    break;
  default:
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Only a move that could go below zero is measured first. If the pointer is at 100 and
  // FILE_CURRENT asks for -150, the base is 100 and the sum -50 gives ERROR_NEGATIVE_SEEK.
  if (whence != SEEK_SET || distance.QuadPart < 0) {
    const off_t base = lseek(file->fd, 0, whence);
    if (base < 0) return Fail(SetLastErrorFromErrno());
    if (base + distance.QuadPart < 0) return Fail(ERROR_NEGATIVE_SEEK);
  }
  const off_t result = lseek(file->fd, distance.QuadPart, whence);
  if (result < 0) return Fail(SetLastErrorFromErrno());
  if (new_position) new_position->QuadPart = result;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "SetEndOfFile")) return FALSE;
  if (file->volume || file->directory || file->link_itself) {
    return Fail(ERROR_INVALID_FUNCTION);
  }
  if (!HasAccess(handle, FILE_WRITE_DATA)) return FALSE;
  // The new end is the current file pointer, which may lengthen the file as well as shorten it.
  const off_t position = lseek(file->fd, 0, SEEK_CUR);
  if (position < 0) return Fail(SetLastErrorFromErrno());
  // A file may not shrink beneath a mapped view. With a largest section of 8192 bytes, a position
  // of 4096 gives ERROR_USER_MAPPED_FILE, while 10000 truncates.
  if (static_cast<uint64_t>(position) <
      files::LargestMappedSection(file->device, file->inode)) {
    return Fail(ERROR_USER_MAPPED_FILE);
  }
  if (ftruncate(file->fd, position) != 0) return Fail(SetLastErrorFromErrno());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE handle) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "FlushFileBuffers")) return FALSE;
  if (file->volume || file->link_itself) return Fail(ERROR_INVALID_FUNCTION);
  // fsync is allowed only to a handle that can write or append.
  if (!HasAccess(handle, FILE_WRITE_DATA | FILE_APPEND_DATA)) return FALSE;
  if (fsync(file->fd) != 0) return Fail(SetLastErrorFromErrno());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "GetFileSizeEx")) return FALSE;
  files::HostFileInfo info;
  if (!Query(*file, &info)) return FALSE;
  size->QuadPart = static_cast<LONGLONG>(info.size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileType(HANDLE handle) {
  std::shared_ptr<FileObject> file = files::LookupFile(handle);
  // Any file object, folders and volumes included, is reported as a disk file. No fault injection
  // applies here.
  if (!file) return FILE_TYPE_UNKNOWN;
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_DISK;
}

BOOL GetFileInformationByHandle(HANDLE handle,
                                BY_HANDLE_FILE_INFORMATION* information) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "GetFileInformationByHandle")) return FALSE;
  files::HostFileInfo info;
  if (!Query(*file, &info)) return FALSE;
  information->dwFileAttributes = info.attributes;
  information->ftCreationTime = files::MakeFileTime(info.creation);
  information->ftLastAccessTime = files::MakeFileTime(info.last_access);
  information->ftLastWriteTime = files::MakeFileTime(info.last_write);
  // The serial is chosen by the first character of the Windows path.
  information->dwVolumeSerialNumber =
      VolumeSerialNumberOf(file->windows_path[0]);
  // The 64-bit size is split in two: 0x100000005 bytes gives high 1 and low 5. The inode is split
  // the same way.
  information->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
  information->nFileSizeLow = static_cast<DWORD>(info.size);
  information->nNumberOfLinks = info.links;
  information->nFileIndexHigh = static_cast<DWORD>(uint64_t{info.inode} >> 32);
  information->nFileIndexLow = static_cast<DWORD>(info.inode);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE handle,
                                  FILE_INFO_BY_HANDLE_CLASS information_class,
                                  LPVOID information, DWORD size) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "GetFileInformationByHandleEx")) return FALSE;
  files::HostFileInfo info;
  switch (information_class) {
  case FileBasicInfo: {
    // Each class checks the caller's size before querying and copies only its own structure.
    if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
    if (!Query(*file, &info)) return FALSE;
    FILE_BASIC_INFO basic{};
    basic.CreationTime.QuadPart = static_cast<LONGLONG>(info.creation);
    basic.LastAccessTime.QuadPart = static_cast<LONGLONG>(info.last_access);
    basic.LastWriteTime.QuadPart = static_cast<LONGLONG>(info.last_write);
    basic.ChangeTime.QuadPart = static_cast<LONGLONG>(info.change);
    basic.FileAttributes = info.attributes;
    memcpy(information, &basic, sizeof(basic));
    break;
  }
  case FileStandardInfo: {
    if (size < sizeof(FILE_STANDARD_INFO)) return Fail(ERROR_BAD_LENGTH);
    if (!Query(*file, &info)) return FALSE;
    FILE_STANDARD_INFO standard{};
    standard.EndOfFile.QuadPart = static_cast<LONGLONG>(info.size);
    standard.AllocationSize.QuadPart =
        static_cast<LONGLONG>((info.size + 4095) / 4096 * 4096);
    standard.NumberOfLinks = info.links;
    standard.DeletePending = file->delete_on_close.load();
    standard.Directory = info.is_directory;
    memcpy(information, &standard, sizeof(standard));
    break;
  }
  case FileAttributeTagInfo: {
    if (size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) return Fail(ERROR_BAD_LENGTH);
    if (!Query(*file, &info)) return FALSE;
    FILE_ATTRIBUTE_TAG_INFO tag{info.attributes, info.reparse_tag};
    memcpy(information, &tag, sizeof(tag));
    break;
  }
  default:
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE handle,
                                FILE_INFO_BY_HANDLE_CLASS information_class,
                                LPVOID information, DWORD size) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "SetFileInformationByHandle")) return FALSE;
  if (file->volume) return Fail(ERROR_INVALID_FUNCTION);
  switch (information_class) {
  case FileBasicInfo: {
    if (size < sizeof(FILE_BASIC_INFO)) return Fail(ERROR_BAD_LENGTH);
    if (!HasAccess(handle, FILE_WRITE_ATTRIBUTES)) return FALSE;
    FILE_BASIC_INFO basic;
    memcpy(&basic, information, sizeof(basic));
    // Zero and negative times, such as -1, mean "no change" and become 0.
    auto value = [](const LARGE_INTEGER& time) -> uint64_t {
      return time.QuadPart > 0 ? static_cast<uint64_t>(time.QuadPart) : 0;
    };
    if (!SetTimes(*file, value(basic.LastAccessTime),
                  value(basic.LastWriteTime))) {
      return FALSE;
    }
    DWORD attributes = basic.FileAttributes;
    // FILE_ATTRIBUTE_NORMAL clears every settable bit, while a value of 0 leaves the attributes
    // alone. So attributes are written only when basic.FileAttributes is nonzero.
    if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
    if ((basic.FileAttributes || value(basic.CreationTime)) &&
        !UpdateStored(*file, basic.FileAttributes != 0, attributes,
                      value(basic.CreationTime))) {
      return FALSE;
    }
    break;
  }
  case FileDispositionInfo: {
    if (size < sizeof(FILE_DISPOSITION_INFO)) return Fail(ERROR_BAD_LENGTH);
    const auto* disposition =
        static_cast<const FILE_DISPOSITION_INFO*>(information);
    if (!SetDisposition(handle, *file, disposition->DeleteFile != 0)) {
      return FALSE;
    }
    break;
  }
  case FileDispositionInfoEx: {
    if (size < sizeof(FILE_DISPOSITION_INFO_EX)) return Fail(ERROR_BAD_LENGTH);
    const auto* disposition =
        static_cast<const FILE_DISPOSITION_INFO_EX*>(information);
    if (!SetDisposition(handle, *file,
                        disposition->Flags & FILE_DISPOSITION_FLAG_DELETE)) {
      return FALSE;
    }
    break;
  }
  case FileEndOfFileInfo:
  case FileAllocationInfo: {
    if (size < sizeof(LARGE_INTEGER)) return Fail(ERROR_BAD_LENGTH);
    if (file->directory || file->link_itself) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!HasAccess(handle, FILE_WRITE_DATA)) return FALSE;
    LARGE_INTEGER length;
    memcpy(&length, information, sizeof(length));
    if (length.QuadPart < 0) return Fail(ERROR_INVALID_PARAMETER);
    if (information_class == FileAllocationInfo) {
      // Reserving room does not move the end of the file.
      const int result =
          fallocate(file->fd, FALLOC_FL_KEEP_SIZE, 0, length.QuadPart);
      if (result != 0 && errno != EOPNOTSUPP) {
        return Fail(SetLastErrorFromErrno());
      }
      break;
    }
    // The same rule against shrinking below a mapped view as in SetEndOfFile.
    if (static_cast<uint64_t>(length.QuadPart) <
        files::LargestMappedSection(file->device, file->inode)) {
      return Fail(ERROR_USER_MAPPED_FILE);
    }
    if (ftruncate(file->fd, length.QuadPart) != 0) {
      return Fail(SetLastErrorFromErrno());
    }
    break;
  }
  default:
    return Fail(ERROR_INVALID_PARAMETER);
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileTime(HANDLE handle, FILETIME* creation, FILETIME* last_access,
                 FILETIME* last_write) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "GetFileTime")) return FALSE;
  files::HostFileInfo info;
  if (!Query(*file, &info)) return FALSE;
  // Each null output is skipped.
  if (creation) *creation = files::MakeFileTime(info.creation);
  if (last_access) *last_access = files::MakeFileTime(info.last_access);
  if (last_write) *last_write = files::MakeFileTime(info.last_write);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME* creation,
                 const FILETIME* last_access, const FILETIME* last_write) {
  std::shared_ptr<FileObject> file;
  if (!ForHandle(handle, &file, "SetFileTime")) return FALSE;
  if (file->volume) return Fail(ERROR_INVALID_FUNCTION);
  if (!HasAccess(handle, FILE_WRITE_ATTRIBUTES)) return FALSE;
  // Access and write times go to the host. Creation time lives only in the store.
  if (!SetTimes(*file, Requested(last_access), Requested(last_write))) {
    return FALSE;
  }
  if (const uint64_t created = Requested(creation)) {
    if (!UpdateStored(*file, false, 0, created)) return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE GetStdHandle(DWORD std_handle) {
  int fd;
  switch (std_handle) {
  case STD_INPUT_HANDLE:
    fd = 0;
    break;
  case STD_OUTPUT_HANDLE:
    fd = 1;
    break;
  case STD_ERROR_HANDLE:
    fd = 2;
    break;
  default:
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  // Each standard handle is made once per process under the lock, and later calls return the same
  // value. It is protected from close, and the object is marked as not owning its descriptor.
  static HANDLE handles[3] = {};
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!handles[fd]) {
    auto object = std::make_shared<FileObject>();
    object->fd = fd;
    object->owns_fd = false;
    object->access =
        fd == 0 ? FILE_READ_DATA : FILE_WRITE_DATA | FILE_APPEND_DATA;
    handles[fd] =
        InsertHandle(object, object->access, HANDLE_FLAG_PROTECT_FROM_CLOSE);
  }
  return handles[fd];
}

int HostDescriptorOfFile(HANDLE handle) {
  std::shared_ptr<FileObject> file = files::LookupFile(handle);
  // Gives -1 for a handle without a file object.
  return file ? file->fd : -1;
}

}  // namespace win32
