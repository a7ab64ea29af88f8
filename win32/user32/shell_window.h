// The desktop shell's window and the owners of windows.
//
// A desktop shell is a process that named one of its windows the shell
// window (SetShellWindow); the machine keeps that choice for every process
// to read while the shell runs. Windows here live in their own process
// (window_messages.h), so another process sees the shell window as a handle
// that only names it: it answers GetWindowThreadProcessId and carries no
// messages. Without a running shell there is no shell window.
#ifndef WIN32_USER32_SHELL_WINDOW_H_
#define WIN32_USER32_SHELL_WINDOW_H_

#include "win32/types.h"

namespace win32 {

// The desktop shell's window, or null when no shell runs.
HWND GetShellWindow();

// Makes |window| (one of this process's windows) the desktop shell's
// window. FALSE when the window is not this process's
// (ERROR_INVALID_WINDOW_HANDLE) or while another running process is the
// shell (ERROR_ACCESS_DENIED). A null |window| gives the role up when this
// process holds it.
BOOL SetShellWindow(HWND window);

// The thread that created |window|, and its process in |*pid| when |pid| is
// given. 0 with ERROR_INVALID_WINDOW_HANDLE for a window that does not
// exist (window_messages.h makes the only windows there are, besides the
// shell window of another process).
DWORD GetWindowThreadProcessId(HWND window, DWORD* pid);

// For window_messages.cc: when |window| is the shell window of another
// running process, its thread (and in |*pid| its process); else 0.
DWORD ForeignShellWindowOwner(HWND window, DWORD* pid);

}  // namespace win32

#endif  // WIN32_USER32_SHELL_WINDOW_H_
