/*
 * Launches a program for ShellExecuteExW through the machine's process table. It checks the
 * request, resolves the verb, builds a token summary and a command line, and starts the process
 * with LaunchWithToken. Each failure goes through Fail, which clears the output handles and sets
 * the last error.
 */
#include "win32/shell32/shell_execute.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "win32/user32/char_case.h"
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/process_object.h"
#include "win32/machine/token.h"

namespace win32 {

namespace {

// Only the exact answer "no" declines; an unset variable or any other value lets the launch go
// ahead.
bool PromptDeclined() {
  const char* answer = getenv(kElevationPromptAnswerVariable);
  return answer && strcmp(answer, "no") == 0;
}

BOOL Fail(SHELLEXECUTEINFOW* info, DWORD error) {
  if (info) {
    info->hInstApp = nullptr;
    info->hProcess = nullptr;
  }
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFOW) || !info->lpFile ||
      !*info->lpFile) {
    return Fail(info, ERROR_INVALID_PARAMETER);
  }
  const std::u16string_view verb = info->lpVerb ? info->lpVerb : u"";
  const bool runas = EqualsIgnoreCase(verb, u"runas");
  // An empty verb means open; any verb other than open or runas is refused.
  if (!runas && !verb.empty() && !EqualsIgnoreCase(verb, u"open")) {
    return Fail(info, ERROR_NO_ASSOCIATION);
  }
  const bool elevated = IsCurrentProcessElevated();
  // An already elevated process is never asked.
  if (runas && !elevated && PromptDeclined()) {
    return Fail(info, ERROR_CANCELLED);
  }
  // The token is elevated for runas or when the caller already is, and it carries the current
  // user's SID.
  process_table::TokenSummary token =
      process_table::SummaryFor(runas || elevated);
  token.user_sid = CurrentUserSid();
  // The file is quoted so the splitter gives it back as one argument; the parameters are appended
  // as given.
  std::u16string command_line = QuoteArgument(info->lpFile);
  if (info->lpParameters && *info->lpParameters) {
    command_line += u" ";
    command_line += info->lpParameters;
  }
  HANDLE process = nullptr;
  DWORD pid = 0;
  // An empty directory string counts as none.
  const LPCWSTR directory =
      info->lpDirectory && *info->lpDirectory ? info->lpDirectory : nullptr;
  if (!LaunchWithToken(token, command_line, directory, &process, &pid)) {
    return Fail(info, GetLastError());
  }
  // Any value above 32 means success.
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
  // Without SEE_MASK_NOCLOSEPROCESS the handle is closed here, so none is left open for the
  // caller.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    info->hProcess = process;
  } else {
    CloseHandle(process);
    info->hProcess = nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace win32
