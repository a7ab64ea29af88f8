// Install or update: runs the install work item list, rolls it back on
// failure, classifies the outcome into an installer status and, after
// success, does what cannot be undone (initial preferences copy, shortcuts
// in a child set-up, browser registration, old-version removal). Also the
// work of the OS-upgrade and user-settings operations, which reuse the
// shortcut child and the registration.
#ifndef INSTALLER_SETUP_INSTALL_H_
#define INSTALLER_SETUP_INSTALL_H_

#include "installer/util/install_status.h"

namespace base {
class FilePath;
class Version;
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallerState;
struct InstallContext;

// What a shortcut-creation child does with the browser's shortcuts (the
// value of its "create-shortcuts" switch).
enum class ShortcutOperation : int {
  kCreateAlways = 0,
  // A per-user shortcut only where no all-users shortcut of that name
  // exists.
  kCreateIfNoSystemLevel = 1,
  kReplaceExisting = 2,
};

// Installs, repairs, updates or downgrades to |context.new_version|.
// |prefs_path| is the initial-preferences file given to the set-up (may be
// empty). Returns the installer status. A failed install is rolled back;
// |rollback_incomplete|, when given, tells whether that rollback left
// something it could not undo, which the items have logged and kept: where
// it is kept is for the caller to say once it has ended the run's temporary
// directory (LogIncompleteRollback).
[[nodiscard]] InstallStatus
InstallOrUpdate(const InstallContext& context, const base::FilePath& prefs_path,
                const InitialPreferences& prefs,
                bool* rollback_incomplete = nullptr);

// Runs a child set-up that creates the browser's shortcuts and waits for
// it. |prefs_path| may be null. Failures are logged only.
void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_path,
                                   const base::FilePath* prefs_path,
                                   bool system_level,
                                   ShortcutOperation operation);

// The media-player inclusion key, the event-log provider at system level and
// the browser's shell registration; best effort.
void RegisterBrowserOnMachine(const InstallerState& installer_state,
                              const base::Version& new_version);

// Starts a child set-up that deletes old versions; does not wait for it.
void LaunchDeleteOldVersionsProcess(const base::FilePath& setup_path,
                                    const InstallerState& installer_state);

// The work of "on-os-upgrade".
void HandleOsUpgrade(const InstallerState& installer_state,
                     const base::Version& installed_version,
                     const base::FilePath& setup_path);

// The work of "configure-user-settings"; |force| is the presence of
// "force-configure-user-settings".
void ConfigureUserSettings(const InstallerState& installer_state,
                           const base::FilePath& setup_path, bool force);

// The status of a downgrade clean-up request: 66 plus 1 for a valid version
// plus 2 for a revert.
[[nodiscard]] InstallStatus DowngradeCleanupStatus(const base::Version& version,
                                                   bool revert);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_H_
