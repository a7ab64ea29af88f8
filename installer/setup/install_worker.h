// The work items of an install, repair, update or downgrade, and the
// uninstall entry that every install writes. Building adds items only; the
// caller runs the list and rolls it back on failure.
#ifndef INSTALLER_SETUP_INSTALL_WORKER_H_
#define INSTALLER_SETUP_INSTALL_WORKER_H_

#include <string>

namespace base {
class CommandLine;
}  // namespace base

namespace installer {

class InstallerState;
class WorkItemList;
struct InstallContext;

// Appends every change of the install to |install_list|, in order.
void AddInstallWorkItems(const InstallContext& context,
                         WorkItemList* install_list);

// Appends the uninstall command under the product state key and, unless
// Windows Installer owns the product, the entry of the list of installed
// programs.
void AddUninstallEntryWorkItems(const InstallContext& context,
                                WorkItemList* install_list);

// Appends the uninstall switches to |command_line|.
void AppendUninstallArguments(const InstallerState& installer_state,
                              base::CommandLine* command_line);

// The selected language tag as the product state records it: "en-us" in
// any letter case becomes its first two characters, others stay as they
// are.
std::u16string LanguageTagToRecord(std::u16string tag);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_WORKER_H_
