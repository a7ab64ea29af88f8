// Fixes the process's install details from the initial preferences and the
// command line at start-up.
#ifndef INSTALLER_UTIL_INSTALL_DETAILS_FROM_PREFS_H_
#define INSTALLER_UTIL_INSTALL_DETAILS_FROM_PREFS_H_

#include <memory>

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

class InitialPreferences;
class ProcessInstallDetails;

// The details for |command_line|, at system level when the preference
// "system_level" is true.
std::unique_ptr<ProcessInstallDetails>
MakeInstallDetailsFromPrefs(const base::CommandLine& command_line,
                            const InitialPreferences& preferences);

// Makes MakeInstallDetailsFromPrefs's details the process's current ones.
void InitializeInstallDetailsFromPrefs(const base::CommandLine& command_line,
                                       const InitialPreferences& preferences);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_DETAILS_FROM_PREFS_H_
