// Runs the machine's desktop shell (win32/test/desktop_shell_main.cc) for
// the life of a scope: the signed-in user's shell, whose token an elevated
// program starts others with when it drops its elevation.
#ifndef WIN32_TEST_SCOPED_DESKTOP_SHELL_H_
#define WIN32_TEST_SCOPED_DESKTOP_SHELL_H_

#include <string>

#include "win32/machine/token.h"
#include "win32/types.h"

namespace win32::test {

class ScopedDesktopShell {
 public:
  // Starts the shell program at the host path |program| with the token of
  // |settings| (by default the administrator's limited half, as a user
  // signs in with user account control on) and waits until it is the shell.
  explicit ScopedDesktopShell(const std::string& program);
  ScopedDesktopShell(const std::string& program, const TokenSettings& settings);
  ScopedDesktopShell(const ScopedDesktopShell&) = delete;
  ScopedDesktopShell& operator=(const ScopedDesktopShell&) = delete;
  // Ends the shell; the machine has no shell window afterwards.
  ~ScopedDesktopShell();

  // Whether the shell runs and holds the shell window.
  bool ok() const { return ok_; }
  DWORD pid() const { return pid_; }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  bool ok_ = false;
};

}  // namespace win32::test

#endif  // WIN32_TEST_SCOPED_DESKTOP_SHELL_H_
