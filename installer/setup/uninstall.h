// Taking the browser's shell and system registration back out of the
// registry, and the per-user Active Setup keys out of every user's hive.
#ifndef INSTALLER_SETUP_UNINSTALL_H_
#define INSTALLER_SETUP_UNINSTALL_H_

#include <string>

#include "win32/types.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

class InstallerState;

// Removes, under |root|, the registration made with |suffix|: ProgIDs, the
// URL scheme, the toast activator class, the services of a system-level
// install, the Start Menu Internet client, the registered application, the
// application keys, the Open With entries, the protocol handlers and the
// file associations, putting the system's HTML associations back under
// HKEY_LOCAL_MACHINE. Every step is best effort; always returns true with
// |*status| set to 19 (uninstall successful).
bool RemoveRegistration(const InstallerState& installer_state, win32::HKEY root,
                        const std::u16string& suffix, int* status);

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
