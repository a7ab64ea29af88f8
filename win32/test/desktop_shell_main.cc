// The machine's desktop shell, for tests: a process of the signed-in user
// that names its window the shell window, so that an elevated program can
// start others as that user with the shell's token. It runs until the
// process that started it ends, or until it is terminated. Exits with 1
// when it cannot become the shell.
#include <unistd.h>

#include "win32/kernel32/synch.h"
#include "win32/user32/shell_window.h"
#include "win32/user32/window_messages.h"

namespace {

win32::LRESULT ShellProc(win32::HWND window, win32::UINT message,
                         win32::WPARAM wparam, win32::LPARAM lparam) {
  return win32::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main() {
  const pid_t starter = getppid();
  win32::WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &ShellProc;
  window_class.lpszClassName = u"DesktopShellWindow";
  if (!win32::RegisterClassExW(&window_class)) return 1;
  const win32::HWND window =
      win32::CreateWindowExW(0, u"DesktopShellWindow", u"", 0, 0, 0, 0, 0,
                             win32::HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!window || !win32::SetShellWindow(window)) return 1;
  // A test that dies leaves no shell running behind it.
  while (getppid() == starter) win32::Sleep(50);
  return 0;
}
