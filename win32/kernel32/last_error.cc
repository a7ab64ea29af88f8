/*
 * Keeps a per-thread Win32 last-error value and maps host errno codes onto Win32 error codes, so
 * the platform calls can report failures through GetLastError. The errno mapping is a pure
 * function; SetLastErrorFromErrno joins the two by reading errno and storing the mapped code.
 */
#include "win32/kernel32/last_error.h"

#include <cerrno>

#include "win32/errors.h"

namespace win32 {

namespace {
// thread_local gives each thread its own value, so a failure on one thread never changes what
// GetLastError returns on another.
thread_local DWORD g_last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return g_last_error; }

void SetLastError(DWORD error) { g_last_error = error; }

// Several errno values can share one Win32 code; for example, EACCES and EISDIR both give
// ERROR_ACCESS_DENIED. Zero gives ERROR_SUCCESS, and any errno not listed falls to
// ERROR_GEN_FAILURE, the same code that EIO gives.
DWORD ErrorFromErrno(int errno_value) {
  switch (errno_value) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EDQUOT:
      return ERROR_DISK_QUOTA_EXCEEDED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Reads errno once, when called, so it must run before any other call that could overwrite errno.
DWORD SetLastErrorFromErrno() {
  DWORD error = ErrorFromErrno(errno);
  SetLastError(error);
  return error;
}

}  // namespace win32
