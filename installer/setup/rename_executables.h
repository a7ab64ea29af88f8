// Finishes an update that found the browser running: the browser, once it
// exits, runs the set-up copy of the new version with "rename-lumora-exe",
// which puts new_lumora.exe (and new_lumora_proxy.exe) in place of the
// executables, does the registrations the update left out, and removes the
// records of the pending rename. All in one list that a failure rolls back
// completely, so the browser can try again.
#ifndef INSTALLER_SETUP_RENAME_EXECUTABLES_H_
#define INSTALLER_SETUP_RENAME_EXECUTABLES_H_

#include "installer/util/install_status.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;

// Adds the swap and the clean-up of the pending rename's records to |list|,
// with the moves' backups in |temp|.
void AddRenameWorkItems(const base::FilePath& setup_path,
                        const InstallationState& installation_state,
                        const InstallerState& installer_state,
                        const base::FilePath& temp, WorkItemList* list);

// Returns 23 after the swap (and starts the child that deletes the old
// version), 24 when it failed and was rolled back. What an earlier run kept
// in the temporary directory, and what this run's rollback could not put
// back, stay there (see SetupTempDir).
[[nodiscard]] InstallStatus RenameExecutables(
    const base::FilePath& setup_path,
    const InstallationState& installation_state,
    const InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_RENAME_EXECUTABLES_H_
