// Crash reporting of a set-up process: the crash-reporter client, the crash
// keys that say what the run is doing, the dump directory of a
// machine-level run and the files a report would carry.
#ifndef INSTALLER_SETUP_INSTALLER_CRASH_REPORTING_H_
#define INSTALLER_SETUP_INSTALLER_CRASH_REPORTING_H_

#include <vector>

#include "base/files/file_path.h"

namespace base {
class CommandLine;
class Version;
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallerState;

// Installs the client and the crash-key back end, points a machine-level
// run's dumps into the system's temporary directory and asks for a handler
// (none exists here). Call once, after the installer state is built.
void ConfigureInstallerCrashReporting(const InitialPreferences& preferences,
                                      const InstallerState& installer_state);

// The files a crash report of this run would carry: the installer log, then
// the updater's log and history at the run's level when they are known.
std::vector<base::FilePath>
GetInstallerCrashAttachments(const InitialPreferences& preferences,
                             const InstallerState& installer_state);

// Operation, level, state key and the install details' update texts.
void SetInstallerCrashKeys(const InstallerState& installer_state);

// The command line's switches.
void SetSwitchCrashKeys(const base::CommandLine& command_line);

// The version already installed; an invalid one clears the key.
void SetNewVersionCrashKey(const base::Version& version);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLER_CRASH_REPORTING_H_
