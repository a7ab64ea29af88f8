/*
 * Checks that a scope zeroes both error codes and that its end brings back the caller's values,
 * even after nested scopes.
 */
#include "base/scoped_clear_last_error.h"

#include <cerrno>

#include "gtest/gtest.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace base {
namespace {

using win32::DWORD;
using win32::ERROR_ACCESS_DENIED;
using win32::ERROR_FILE_NOT_FOUND;

TEST(ScopedClearLastErrorTest, ClearsThenRestoresBoth) {
  errno = EACCES;
  win32::SetLastError(ERROR_FILE_NOT_FOUND);
  {
    ScopedClearLastError clear;
    EXPECT_EQ(0, errno);
    EXPECT_EQ(0u, win32::GetLastError());
    // Work inside the scope changes both; the caller never sees it.
    errno = ENOENT;
    win32::SetLastError(ERROR_ACCESS_DENIED);
    {
      // The nested scope saves ENOENT and ERROR_ACCESS_DENIED, and its end restores them, so the
      // EINVAL written inside never reaches the outer scope.
      ScopedClearLastError nested;
      errno = EINVAL;
    }
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), win32::GetLastError());
  }
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), win32::GetLastError());
}

}  // namespace
}  // namespace base
