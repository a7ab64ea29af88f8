/*
 * Chooses between a plain child launch and a launch with a primary copy of the desktop shell's
 * token. The decision rests on the caller's admin status, the shell's split token and the shell's
 * integrity. The shell path enables the impersonation privilege on this process's own token and
 * duplicates the shell token into a primary one. It then calls CreateProcessWithTokenW and grants
 * the child the foreground. A scoped guard returns the privilege to its earlier state on every
 * exit after it was enabled, success included.
 */
#include "base/win/elevation_util.h"

#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process_info.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/user32/shell_window.h"
#include "win32/user32/window_focus.h"

namespace base::win {

namespace {

// CreateProcessWithTokenW requires the caller to hold and enable this privilege.
constexpr char16_t kImpersonatePrivilege[] = u"SeImpersonatePrivilege";

// What the child's primary token must allow CreateProcessWithTokenW.
constexpr win32::DWORD kPrimaryTokenAccess =
    win32::TOKEN_ASSIGN_PRIMARY | win32::TOKEN_DUPLICATE | win32::TOKEN_QUERY |
    win32::TOKEN_ADJUST_DEFAULT | win32::TOKEN_ADJUST_SESSIONID;

// Used whenever there is nothing to de-elevate, so the child inherits this process's token. When
// the launch fails, the error comes from whatever last error LaunchProcess left on this thread.
ProcessOrError LaunchAsChild(const CommandLine& command_line) {
  LaunchOptions options;
  options.grant_foreground_privilege = true;
  Process process = LaunchProcess(command_line, options);
  if (process.IsValid()) return process;
  return win32::GetLastError();
}

// Whether the shell's token is one half of a split token; any failure to
// tell counts as not.
bool ShellTokenIsSplit(ProcessId shell_pid) {
  // Query-limited process access is enough here, since FromProcess asks only for TOKEN_QUERY on
  // the token.
  ScopedHandle shell(win32::OpenProcess(
      win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, shell_pid));
  if (!shell.IsValid()) return false;
  std::optional<AccessToken> token = AccessToken::FromProcess(shell.Get());
  return token && token->IsElevationTypeSplit();
}

// Puts the privilege back as it was, whatever happens after it was enabled.
class ScopedPrivilegeRestore {
 public:
  ScopedPrivilegeRestore(AccessToken& token, bool was_enabled)
      : token_(token), was_enabled_(was_enabled) {}
  ScopedPrivilegeRestore(const ScopedPrivilegeRestore&) = delete;
  ScopedPrivilegeRestore& operator=(const ScopedPrivilegeRestore&) = delete;
  // Keeps the thread's last error as the failing step left it, so the restoring call does not
  // overwrite it. The restore's own result is not checked, so a failure to restore goes
  // unreported.
  ~ScopedPrivilegeRestore() {
    const win32::DWORD error = win32::GetLastError();
    token_.SetPrivilege(kImpersonatePrivilege, was_enabled_);
    win32::SetLastError(error);
  }

 private:
  AccessToken& token_;
  const bool was_enabled_;
};

}  // namespace

ProcessOrError RunDeElevated(const CommandLine& command_line,
                             std::optional<ProcessId> shell_pid) {
  // A non-administrator's token has no elevation to drop.
  if (!win32::IsUserAnAdmin()) return LaunchAsChild(command_line);

  // An explicit pid wins over the shell window's owner. A pid of 0, passed in or left unset
  // because there is no shell window, is refused below.
  ProcessId pid = 0;
  if (shell_pid) {
    pid = *shell_pid;
  } else if (win32::HWND shell_window = win32::GetShellWindow()) {
    win32::GetWindowThreadProcessId(shell_window, &pid);
  }
  if (pid == 0) return win32::ERROR_ACCESS_DENIED;

  // With UAC off the shell's token is as elevated as this one, so a plain child is equivalent.
  if (!ShellTokenIsSplit(pid)) return LaunchAsChild(command_line);

  // Example: an elevated shell at high integrity would give the child full rights, so it is
  // refused just like a missing shell.
  const IntegrityLevel shell_integrity = GetProcessIntegrityLevel(pid);
  if (shell_integrity < UNTRUSTED_INTEGRITY ||
      shell_integrity > MEDIUM_INTEGRITY) {
    return win32::ERROR_ACCESS_DENIED;
  }

  ScopedHandle shell(win32::OpenProcess(
      win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, pid));
  if (!shell.IsValid()) return win32::GetLastError();
  // MAXIMUM_ALLOWED is requested so the handle can adjust privileges. own_token is declared before
  // the guard, so it is destroyed after it, and the guard's reference stays valid until the
  // restore has run.
  std::optional<AccessToken> own_token = AccessToken::FromCurrentProcess(
      /*impersonation=*/false, win32::MAXIMUM_ALLOWED);
  if (!own_token) return win32::GetLastError();
  const std::optional<bool> was_enabled =
      own_token->SetPrivilege(kImpersonatePrivilege, true);
  // Fails here when this token lacks the privilege, before anything of the shell's is touched.
  if (!was_enabled) return win32::GetLastError();
  ScopedPrivilegeRestore restore(*own_token, *was_enabled);

  // TOKEN_DUPLICATE on the shell's token is all DuplicatePrimary needs from the source.
  std::optional<AccessToken> shell_token = AccessToken::FromProcess(
      shell.Get(), /*impersonation=*/false, win32::TOKEN_DUPLICATE);
  if (!shell_token) return win32::GetLastError();
  std::optional<AccessToken> primary =
      shell_token->DuplicatePrimary(kPrimaryTokenAccess);
  if (!primary) return win32::GetLastError();

  const std::u16string program = command_line.GetProgram().value();
  // Copied into a mutable string because the call takes a writable command-line buffer.
  std::u16string text = command_line.GetCommandLineString();
  win32::STARTUPINFOEXW startup_info = {};
  startup_info.StartupInfo.cb = sizeof(startup_info);
  win32::PROCESS_INFORMATION process_info = {};
  if (!win32::CreateProcessWithTokenW(
          primary->get(), 0, program.c_str(), text.data(), 0, nullptr, nullptr,
          &startup_info.StartupInfo, &process_info)) {
    return win32::GetLastError();
  }
  // Only the process handle is kept; Process takes ownership of it.
  win32::CloseHandle(process_info.hThread);
  Process process(process_info.hProcess);

  VLOG(1) << "RunDeElevated"
          << ": Started process, PID: " << process_info.dwProcessId;
  // A refused foreground grant is logged at verbose level only; the started process is still
  // returned.
  if (!win32::AllowSetForegroundWindow(process_info.dwProcessId)) {
    LOGGING_LAZY_STREAM(
        ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, -1,
                                        ::logging::GetLastSystemErrorCode())
            .stream(),
        VLOG_IS_ON(1))
        << "RunDeElevated"
        << ": ::AllowSetForegroundWindow failed";
  }
  return process;
}

}  // namespace base::win
