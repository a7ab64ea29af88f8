/*
 * Starts a shell program under a temporary token and polls until the machine's shell window
 * belongs to the new process, recording ok_ only then. The destructor kills and reaps whatever
 * process was started, even when it never took the shell window.
 */
#include "win32/test/scoped_desktop_shell.h"

#include <string>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_token.h"
#include "win32/user32/shell_window.h"

namespace win32::test {

ScopedDesktopShell::ScopedDesktopShell(const std::string& program)
    : ScopedDesktopShell(program, AdministratorSettings(/*elevated=*/false)) {}

ScopedDesktopShell::ScopedDesktopShell(const std::string& program,
                                       const TokenSettings& settings) {
  const std::u16string path = ToWindowsPath(program);
  // The path is quoted so that a path with spaces stays one argument. The string is non-const
  // because CreateProcessW may write into its command-line buffer.
  std::u16string command_line = u"\"" + path + u"\"";
  STARTUPINFOW startup_info = {};
  startup_info.cb = sizeof(startup_info);
  PROCESS_INFORMATION info = {};
  {
    // The settings are in effect only for the CreateProcessW call, so the child starts with them
    // and this process gets its own back when the block ends.
    const ScopedTokenSettings token(settings);
    if (!CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr,
                        FALSE, 0, nullptr, nullptr, &startup_info, &info)) {
      // On failure process_ stays null, so ok() is false and the destructor does nothing.
      return;
    }
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  // At most 1000 rounds of up to 10 ms each, so about 10 seconds before giving up with ok_ false.
  for (int i = 0; i < 1000; ++i) {
    DWORD owner = 0;
    if (HWND window = GetShellWindow();
        window && GetWindowThreadProcessId(window, &owner) && owner == pid_) {
      ok_ = true;
      return;
    }
    // If the process exits before owning the shell window, stop waiting; its handle is still
    // closed by the destructor.
    if (WaitForSingleObject(process_, 10) == WAIT_OBJECT_0) return;
  }
}

ScopedDesktopShell::~ScopedDesktopShell() {
  if (!process_) return;
  TerminateProcess(process_, 0);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
}

}  // namespace win32::test
