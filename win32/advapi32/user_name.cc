/*
 * Reports machine::UserName() using the Win32 size rules. The count includes the terminator, so a
 * 5-character name needs 6. A null or short buffer fails with ERROR_INSUFFICIENT_BUFFER after
 * storing that count.
 */
#include "win32/advapi32/user_name.h"

#include <string>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/machine.h"

namespace win32 {

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string name = machine::UserName();
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  name.copy(buffer, name.size());
  buffer[name.size()] = u'\0';
  *size = needed;
  return TRUE;
}

}  // namespace win32
