// The clean-up that a newer installation asks of any older version installed
// over it. Each install stores the lowest version that runs on it without a
// clean-up and a command of its own set-up that performs one; an older
// install reads both and runs the command before it goes on, and runs it
// again in its "revert" form when it is rolled back.
#ifndef INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_
#define INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_

#include <string>
#include <string_view>

namespace base {
class FilePath;
class Version;
}  // namespace base

namespace installer {

class InstallerState;
class WorkItemList;

// The command that the installation being made stores for a later
// downgrade: |setup_path| with the clean-up switches, whose values are the
// placeholders "$1" (the version installed later) and "$2" (the operation
// word).
std::u16string
BuildDowngradeCleanupCommandTemplate(const base::FilePath& setup_path,
                                     const InstallerState& installer_state);

// Adds the item that runs the stored clean-up when |version| is below the
// version the installation asks a clean-up for. True when it added it.
bool AddDowngradeCleanupWorkItems(const base::Version& version,
                                  WorkItemList* list);

// |command_template| with "$1" replaced by |version| and "$2" by |operation|;
// empty unless exactly two placeholders were replaced.
std::u16string
FormatDowngradeCleanupCommand(std::u16string_view command_template,
                              const base::Version& version,
                              std::u16string_view operation);

// Runs |command| as a child and waits for it: true when it ended with the
// clean-up's success code.
bool LaunchDowngradeCleanup(const std::u16string& command);

// Runs the revert |command| and waits for it: true when it ended with the
// revert's success code. A failure is logged.
bool LaunchDowngradeCleanupUndo(const std::u16string& command);

}  // namespace installer

#endif  // INSTALLER_SETUP_DOWNGRADE_CLEANUP_H_
