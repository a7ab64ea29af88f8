#include "win32/user32/shell_window.h"

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

HWND GetShellWindow() { return nullptr; }

DWORD GetWindowThreadProcessId(HWND window, DWORD* pid) {
  (void)window;
  if (pid) *pid = 0;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

}  // namespace win32
