// The two registrations that make the set-up run again later without an
// installer: the machine's Active Setup entry (a stub that configures each
// user who logs on) and the app command that an updater runs after a
// Windows upgrade.
#ifndef INSTALLER_SETUP_ACTIVE_SETUP_WORK_ITEMS_H_
#define INSTALLER_SETUP_ACTIVE_SETUP_WORK_ITEMS_H_

namespace base {
class FilePath;
class Version;
}  // namespace base

namespace installer {

class InstallerState;
class WorkItemList;

// At system level, the items that write the Active Setup entry for
// |new_version| and raise its "Version"; nothing at user level.
void AddActiveSetupWorkItems(const InstallerState& installer_state,
                             const base::Version& new_version,
                             WorkItemList* list);

// The items that publish the "on-os-upgrade" app command, run by the copy of
// the set-up in |new_version|'s installer directory; for an uninstall, the
// items that remove it (|setup_path| and |new_version| are then unused).
void AddOsUpgradeCommandWorkItems(const InstallerState& installer_state,
                                  const base::FilePath& setup_path,
                                  const base::Version& new_version,
                                  WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_ACTIVE_SETUP_WORK_ITEMS_H_
