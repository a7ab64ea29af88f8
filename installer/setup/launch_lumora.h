// Starting the installed browser: after a first install, for the uninstall
// confirmation (the browser answers through its exit code), and the command
// line that the installer result records as the way to start it.
#ifndef INSTALLER_SETUP_LAUNCH_LUMORA_H_
#define INSTALLER_SETUP_LAUNCH_LUMORA_H_

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

// Fills |command_line| (replacing what it held) with the command that starts
// the browser in |application_path|: its "lumora.exe" with `from-installer`.
void LaunchBrowserCommand(base::CommandLine* command_line,
                          const base::FilePath& application_path);

// Starts the browser in |application_path| with the launch command and does
// not wait for it. False for an empty path or a failed launch.
bool LaunchBrowser(const base::FilePath& application_path);

// Starts the browser in |application_path| with the switches and arguments
// of |options| (its program is ignored), at the user's normal privilege
// level, and waits for it without limit. On success |exit_code|, when not
// null, receives the browser's exit code. An empty path launches nothing and
// leaves |exit_code| untouched. False when the launch or the wait failed.
bool LaunchBrowserAndWait(const base::FilePath& application_path,
                          const base::CommandLine& options, int* exit_code);

}  // namespace installer

#endif  // INSTALLER_SETUP_LAUNCH_LUMORA_H_
