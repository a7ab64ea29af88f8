/*
 * Builds and runs the command that starts the installed browser from its application directory.
 * LaunchBrowserCommand yields the executable path plus the from-installer switch, and
 * LaunchBrowser runs that without waiting. LaunchBrowserAndWait instead carries the caller's
 * switches and arguments, runs them de-elevated and blocks until the browser exits, so it can hand
 * back its exit code. Both launchers refuse an empty directory before calling the process API.
 */
#include "installer/setup/launch_lumora.h"

#include <variant>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/elevation_util.h"
#include "win32/kernel32/last_error.h"

namespace installer {
namespace {

constexpr char16_t kBrowserExe[] = u"lumora.exe";
constexpr char kFromInstaller[] = "from-installer";
// The platform's exit code of a process that has not ended.
constexpr int kStillActive = 259;

}  // namespace

void LaunchBrowserCommand(base::CommandLine* command_line,
                          const base::FilePath& application_path) {
  *command_line = base::CommandLine(application_path.Append(kBrowserExe));
  // Assigning a whole new object first drops the program, switches and arguments the caller's line
  // held, so only this switch remains.
  command_line->AppendSwitch(kFromInstaller);
}

bool LaunchBrowser(const base::FilePath& application_path) {
  if (application_path.empty()) return false;
  base::CommandLine command_line;
  LaunchBrowserCommand(&command_line, application_path);
  base::Process process =
      base::LaunchProcess(command_line, base::LaunchOptions());
  // The handle closes here; nobody waits for the browser.
  return process.IsValid();
}

bool LaunchBrowserAndWait(const base::FilePath& application_path,
                          const base::CommandLine& options, int* exit_code) {
  if (application_path.empty()) return false;
  base::CommandLine command_line(application_path.Append(kBrowserExe));
  command_line.AppendArguments(options, /*include_program=*/false);

  // RunDeElevated yields either the started process or a platform error code. On error the code is
  // put back as the last error so that PLOG reports it.
  base::win::ProcessOrError launched = base::win::RunDeElevated(command_line);
  if (const win32::DWORD* error = std::get_if<win32::DWORD>(&launched)) {
    win32::SetLastError(*error);
    PLOG(ERROR) << "Failed to launch: "
                << base::UTF16ToUTF8(command_line.GetCommandLineString());
    return false;
  }
  const base::Process& process = std::get<base::Process>(launched);
  int code = kStillActive;
  if (!process.WaitForExit(&code)) {
    PLOG(ERROR) << "Wait for process exit failed";
    return false;
  }
  if (exit_code) *exit_code = code;
  return true;
}

}  // namespace installer
