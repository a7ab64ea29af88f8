// Finishes an update that found the browser running: the browser, once it
// exits, runs the set-up copy of the new version with "rename-lumora-exe",
// which puts new_lumora.exe (and new_lumora_proxy.exe) in place of the
// executables, does the registrations the update left out, and removes the
// records of the pending rename. All in one list that a failure rolls back,
// so the browser can try again.
//
// A rename starts from what it finds, not from what a clean in-use update
// leaves: an earlier rename whose rollback failed half-way may have left no
// lumora.exe, the new executable already in place, or the only copy of one
// executable in the set-up's Temp directory. The rename puts the new
// version's executable in place wherever its copy still is; when none is
// left it puts the previous one back, so that a browser always starts.
#ifndef INSTALLER_SETUP_RENAME_EXECUTABLES_H_
#define INSTALLER_SETUP_RENAME_EXECUTABLES_H_

#include <vector>

#include "base/version.h"
#include "installer/util/install_status.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;

// The version whose in-use update a rename finishes: that of the version
// directory the running set-up was installed into
// (target\<version>\Installer\setup.exe), which the in-use update named in
// the rename command; when the set-up runs from anywhere else, the
// product's registered version; the version compiled into the program only
// when neither can be read.
base::Version GetRenameVersion(const base::FilePath& setup_path,
                               const InstallationState& installation_state,
                               const InstallerState& installer_state);

// What the rename list leaves once done.
struct RenameOutcome {
  // The version whose update the rename finishes (GetRenameVersion).
  base::Version update_version;
  // The new version's lumora.exe is in place and the update is finished.
  bool finishes_update = false;
  // The version of the lumora.exe in place; invalid when none is, or when
  // its version cannot be read.
  base::Version browser_version;
};

// Adds the moves that put the executables in place and, when the update
// can be finished, the registrations and the clean-up of the pending
// rename's records to |list|, with the moves' backups in |temp|. |kept| are
// the entries of |temp| that earlier runs left (SetupTempDir::found), where
// the only copy of an executable may lie.
RenameOutcome AddRenameWorkItems(const base::FilePath& setup_path,
                                 const InstallationState& installation_state,
                                 const InstallerState& installer_state,
                                 const base::FilePath& temp,
                                 const std::vector<base::FilePath>& kept,
                                 WorkItemList* list);

// Returns 23 after the swap (and starts the child that deletes the old
// version). Returns 24 when the list failed and was rolled back, and when no
// copy of the new version's browser was left to put in place: the previous
// lumora.exe is then in place, the product's version names it, and the
// records of the pending rename stay for a later update or rename. What an
// earlier run kept in the temporary directory, and what this run's rollback
// could not put back, stay there (see SetupTempDir), except an executable
// that the rename put in place.
[[nodiscard]] InstallStatus RenameExecutables(
    const base::FilePath& setup_path,
    const InstallationState& installation_state,
    const InstallerState& installer_state);

}  // namespace installer

#endif  // INSTALLER_SETUP_RENAME_EXECUTABLES_H_
