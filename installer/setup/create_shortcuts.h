// The browser's Desktop, Quick Launch and Start menu shortcuts, made by the
// shortcut child of an install (the "create-shortcuts" operation) as the
// initial preferences allow, with the Start menu shortcut pinned to the
// taskbar when allowed.
#ifndef INSTALLER_SETUP_CREATE_SHORTCUTS_H_
#define INSTALLER_SETUP_CREATE_SHORTCUTS_H_

#include "installer/util/shell_util.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class InitialPreferences;

// Creates or updates the shortcuts to |browser_exe|. |install_level| 1 makes
// all-users shortcuts (Quick Launch stays per-user), 0 per-user ones;
// |operation| 0 creates, 1 creates a per-user shortcut only where no
// all-users one exists, 2 and above replace existing shortcuts only. Every
// outcome is logged; nothing is returned.
void CreateOrUpdateShortcuts(const base::FilePath& browser_exe,
                             const InitialPreferences& prefs, int install_level,
                             int operation);

// Logs one line about a shortcut at |location|: a warning when |failed|,
// else a verbose line.
void LogShortcutOperation(ShellUtil::ShortcutLocation location,
                          const ShellUtil::ShortcutProperties& properties,
                          ShellUtil::ShortcutOperation operation, bool failed);

}  // namespace installer

#endif  // INSTALLER_SETUP_CREATE_SHORTCUTS_H_
