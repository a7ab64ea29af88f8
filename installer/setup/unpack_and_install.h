// The road of an install or update once the set-up singleton is held: the
// level check, the temporary directories, the archive, the version checks,
// the install proper, the installer result and the first-run launch.
#ifndef INSTALLER_SETUP_UNPACK_AND_INSTALL_H_
#define INSTALLER_SETUP_UNPACK_AND_INSTALL_H_

#include "installer/util/install_status.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

// The entry of the install road: refuses a user-level install where only a
// machine-level one exists (starting that one instead), runs
// UnpackAndInstall otherwise, and disposes of the initial-preferences file
// that `installerdata` handed over. Returns the installer status.
[[nodiscard]] InstallStatus HandleInstall(
    const InstallationState& original_state, const base::FilePath& setup_exe,
    const base::CommandLine& command_line, const InitialPreferences& prefs,
    InstallerState& installer_state);

// Unpacks the archive into the set-up's temporary directory beside the
// target (see SetupTempDir for what stays there after a failed run), checks the
// new version against the installed one, installs or updates, writes the
// installer result and starts the browser after a first user-level install.
// Returns the installer status.
[[nodiscard]] InstallStatus UnpackAndInstall(
    const InstallationState& original_state, const base::FilePath& setup_exe,
    const base::CommandLine& command_line, const InitialPreferences& prefs,
    InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNPACK_AND_INSTALL_H_
