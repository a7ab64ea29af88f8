// The last items of an install: the records that an update of a running
// browser leaves for the later executable rename (previous and critical
// version, the rename command, the new proxy executable beside the running
// one), or, when the browser was not running, the work that the rename would
// otherwise do. Which of the two runs is decided when the install list
// reaches them, after the executable swap.
#ifndef INSTALLER_SETUP_VERSION_KEY_WORK_ITEMS_H_
#define INSTALLER_SETUP_VERSION_KEY_WORK_ITEMS_H_

#include <string>

#include "win32/types.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

class InstallerState;
class WorkItemList;
struct InstallContext;

// Appends the conditional item that chooses between the in-use and the
// regular list, and the MSI marker of an install that Windows Installer
// owns.
void AddVersionKeyWorkItems(const InstallContext& context, WorkItemList* list);

// The command that finishes an update of a running browser: the set-up at
// |new_setup_path| with "rename-lumora-exe".
base::CommandLine BuildRenameCommand(const base::FilePath& new_setup_path,
                                     const InstallerState& installer_state);

// Sets "channel" under root\|state_key| to the process's channel override,
// or deletes it when the channel comes from the install mode.
void AddChannelWorkItem(win32::HKEY root, const std::u16string& state_key,
                        WorkItemList* list);

// Writes "msi" (1 for |value|, else 0) under the product state key.
void AddMsiMarkerWorkItem(const InstallerState& installer_state, bool value,
                          WorkItemList* list);

}  // namespace installer

#endif  // INSTALLER_SETUP_VERSION_KEY_WORK_ITEMS_H_
