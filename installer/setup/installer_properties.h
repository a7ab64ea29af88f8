// Windows Installer keeps its own copy of an MSI-installed product's display
// version, estimated size and install date, which the list of installed
// programs shows. After an install or update the set-up brings that copy up
// to date, normally from a child set-up that first waits for Windows
// Installer's execution mutex so that it never writes under a running
// Windows Installer transaction.
#ifndef INSTALLER_SETUP_INSTALLER_PROPERTIES_H_
#define INSTALLER_SETUP_INSTALLER_PROPERTIES_H_

#include <cstdint>
#include <string>

#include "win32/advapi32/registry.h"
#include "win32/types.h"

namespace base::win {
class ScopedHandle;
}  // namespace base::win

namespace installer {

// Windows Installer's execution mutex.
inline constexpr char16_t kMsiExecuteMutexName[] = u"Global\\_MSIExecute";

// The child set-up's work. Signals `startup_event` (when it holds an event)
// once it has started waiting for Windows Installer, so that the parent can
// go on, then writes the values while it holds the execution mutex (at
// once when there is none). Returns the Win32 result of the writes.
win32::DWORD WaitForMsiMutexAndOverwriteProperties(
    base::win::ScopedHandle* startup_event, const std::u16string& product_id,
    const std::u16string& version, uint32_t size_kib);

// Writes the values under the product's InstallProperties key (64-bit view)
// and its Uninstall key (64-bit, then 32-bit view). The InstallProperties
// key's error when it failed; else 0 when the Uninstall key was updated in
// either view; else the 32-bit view's error. `product_id` is the product
// GUID without braces.
win32::DWORD OverwriteInstallerProperties(const std::u16string& product_id,
                                          const std::u16string& version,
                                          uint32_t size_kib);

// Updates "DisplayVersion", "EstimatedSize" (deleted when `size_kib` is 0)
// and "InstallDate" (today) under HKEY_LOCAL_MACHINE\`key_path`, each only
// where it already exists. The key's open error, else the first error of
// the three values in that order, else 0. `view` is KEY_WOW64_64KEY or
// KEY_WOW64_32KEY.
win32::DWORD SetInstallerPropertyValues(const std::u16string& key_path,
                                        win32::REGSAM view,
                                        const std::u16string& version,
                                        uint32_t size_kib);

// Signals the held event and closes it. An event that cannot be signaled is
// given up without being closed (its handle may not be ours to close).
void SignalAndCloseEvent(base::win::ScopedHandle* event);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALLER_PROPERTIES_H_
