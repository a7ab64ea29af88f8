// Removing an installed browser: its files, shortcuts, registry state and
// shell and system registration, the per-user Active Setup keys of every
// user's hive, optionally the user's profile, and at last the installer
// directory that holds the running set-up itself.
#ifndef INSTALLER_SETUP_UNINSTALL_H_
#define INSTALLER_SETUP_UNINSTALL_H_

#include <string>
#include <string_view>

#include "base/process/process_iterator.h"
#include "installer/util/install_status.h"
#include "installer/util/shell_util.h"
#include "win32/types.h"

namespace base {
class CommandLine;
class FilePath;
}  // namespace base

namespace installer {

class InstallationState;
class InstallerState;

// Accepts the processes whose executable lies in a directory: the image path
// equals it or continues with a path separator after it (ASCII letters
// compared without case). A browser of another installation whose directory
// merely starts with the same characters is not accepted.
class ImagePathProcessFilter : public base::ProcessFilter {
 public:
  // |path| must outlive the filter.
  explicit ImagePathProcessFilter(std::u16string_view path);
  ~ImagePathProcessFilter() override;

  bool Includes(const base::ProcessEntry& entry) const override;

 private:
  std::u16string_view path_;
};

// Whether |image_path| is |directory| or lies below it (see above).
bool IsImagePathInDirectory(std::u16string_view image_path,
                            std::u16string_view directory);

// Whether an uninstall may delete the contents of |target|: not empty, not
// a drive root and neither one of the user's or the machine's well-known
// folders nor an ancestor of one.
bool IsRemovableTarget(const base::FilePath& target);

// Removes the product of |installer_state|'s level. |setup_exe| is the
// running set-up executable. Returns 15 (not installed), 19 (removed), 20
// (a deciding step failed) or 21 (the browser cancelled).
[[nodiscard]] InstallStatus UninstallProduct(
    const InstallationState& original_state,
    const InstallerState& installer_state, const base::FilePath& setup_exe,
    const base::CommandLine& command_line, bool remove_shared_items,
    bool force_uninstall);

// The uninstall operation of the set-up: removes the product, then the
// installer directory and the emptied target path. Returns the status.
[[nodiscard]] InstallStatus HandleUninstall(
    const InstallationState& original_state,
    const InstallerState& installer_state, const base::FilePath& setup_exe,
    const base::CommandLine& command_line);

// With |*status| 19, removes the installer directory holding |setup_exe|
// (moving the executable itself away first), then the version directory
// and the target path when they are left empty; a failure makes |*status|
// 20. Any other status is left alone and nothing is done.
void RemoveInstallerFiles(const base::FilePath& target_path,
                          const base::FilePath& setup_exe,
                          InstallStatus* status);

enum DeleteResult : int {
  DELETE_SUCCEEDED = 0,  // also when the directory did not exist
  DELETE_NOT_EMPTY = 1,
  DELETE_FAILED = 2,
};

// Deletes |path| when it is an empty directory.
DeleteResult DeleteEmptyDirectory(const base::FilePath& path);

// Deletes |path|, then its parent and grandparent, each while they are
// empty. DELETE_FAILED when the last attempt failed, else DELETE_SUCCEEDED.
DeleteResult DeleteDirectoriesIfEmpty(const base::FilePath& path);

// Moves the running |setup_exe| into a temporary directory (which becomes
// the current directory) and has it deleted later. True when it moved.
bool MoveSetupExeToTemp(const base::FilePath& setup_exe);

// Points the current user's shortcuts to |old_target| at |new_target|; for
// user-level installs only.
void RetargetUserShortcuts(const InstallerState& installer_state,
                           const base::FilePath& old_target,
                           const base::FilePath& new_target);

// Removes the app command that runs the set-up after a Windows upgrade.
void RemoveOsUpgradeCommand(const InstallerState& installer_state);

// Removes, under |root|, the registration made with |suffix|: ProgIDs, the
// URL scheme, the toast activator class, the services of a system-level
// install, the Start Menu Internet client, the registered application, the
// application keys, the Open With entries, the protocol handlers and the
// file associations, putting the system's HTML associations back under
// HKEY_LOCAL_MACHINE. Every step is best effort; always returns true with
// |*status| set to 19 (uninstall successful).
bool RemoveRegistration(const InstallerState& installer_state, win32::HKEY root,
                        const std::u16string& suffix, InstallStatus* status);

// Deletes "Software\Classes\<name>" under |root|; |name| must not be empty.
void DeleteSoftwareClassesKey(win32::HKEY root, const std::u16string& name);

// The directory name of the elevated tracing service's state in the system
// temporary directory.
std::u16string GetElevatedTracingStateName();

// For a system-level install: removes the machine's Active Setup key and
// each user's own record of it, from loaded and unloaded hives alike.
void RemoveActiveSetupEntries(const InstallerState& installer_state);

// Removes the extension ProgIDs that older versions registered, under
// HKEY_LOCAL_MACHINE (with |browser_exe|'s installation suffix) and
// HKEY_CURRENT_USER.
void DeleteLegacyExtensionAssociation(const base::FilePath& browser_exe);

}  // namespace installer

#endif  // INSTALLER_SETUP_UNINSTALL_H_
