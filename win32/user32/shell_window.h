// The desktop shell's window and the owners of windows. No desktop shell
// runs on this machine, so there is no shell window.
#ifndef WIN32_USER32_SHELL_WINDOW_H_
#define WIN32_USER32_SHELL_WINDOW_H_

#include "win32/types.h"

namespace win32 {

// The desktop shell's window: none here (null).
HWND GetShellWindow();

// The thread that created |window|, and its process in |*pid| when |pid| is
// given. 0 with ERROR_INVALID_WINDOW_HANDLE for a window that does not
// exist (window_messages.h makes the only windows there are).
DWORD GetWindowThreadProcessId(HWND window, DWORD* pid);

}  // namespace win32

#endif  // WIN32_USER32_SHELL_WINDOW_H_
