/*
 * Saves errno and the Win32 last error, zeroes both, and restores them, in reverse order, when the
 * scope ends.
 */
#include "base/scoped_clear_last_error.h"

#include <cerrno>

#include "win32/kernel32/last_error.h"

namespace base {

ScopedClearLastError::ScopedClearLastError()
    : last_errno_(errno), last_system_error_(win32::GetLastError()) {
  errno = 0;
  win32::SetLastError(0);
}

ScopedClearLastError::~ScopedClearLastError() {
  win32::SetLastError(last_system_error_);
  errno = last_errno_;
}

}  // namespace base
