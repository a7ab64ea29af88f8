// Execute protection of files in the temporary directory.
//
// Placeholder until the security descriptor functions that deny the execute
// right are in: nothing is changed and the result is false, which File
// ignores for FLAG_NO_EXECUTE.
#include "base/files/file_util.h"
#include "win32/errors.h"
#include "win32/last_error.h"

namespace base {

bool PreventExecuteMapping(const FilePath& path) {
  (void)path;
  win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
  return false;
}

}  // namespace base
