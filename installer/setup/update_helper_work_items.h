// The registrations that change together with the browser executable: the
// downgrade clean-up values, the browser's error-reporting helper module and
// an installed tracing service. An install adds them when the browser was
// not running; after an update of a running browser the executable rename
// adds them instead.
#ifndef INSTALLER_SETUP_UPDATE_HELPER_WORK_ITEMS_H_
#define INSTALLER_SETUP_UPDATE_HELPER_WORK_ITEMS_H_

#include "win32/types.h"

namespace base {
class FilePath;
class Version;
}  // namespace base

namespace installer {

class InstallationState;
class InstallerState;
class WorkItemList;

// Adds the helper registrations for |new_version|. |new_setup_path| is the
// copy of the set-up inside the new version's "Installer" directory.
void AddUpdateHelperWorkItems(const InstallationState& installation_state,
                              const base::Version& new_version,
                              const InstallerState& installer_state,
                              const base::FilePath& new_setup_path,
                              WorkItemList* list);

// Adds the removal of the error-reporting helper entries that name the
// helper in a version directory of |target_path|.
void AddWerHelperWorkItems(win32::HKEY root, const base::FilePath& target_path,
                           WorkItemList* list);

// Adds the registration of the error-reporting helper at |helper_path|.
void AddWerHelperRegistrationWorkItems(win32::HKEY root,
                                       const base::FilePath& helper_path,
                                       WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_UPDATE_HELPER_WORK_ITEMS_H_
