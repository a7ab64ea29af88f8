// The set-up's choice of one operation from its command line: the checks
// that come before any operation, the operations in their fixed order of
// precedence, the default install or uninstall under the set-up singleton
// (after an elevated relaunch when a machine-wide run lacks the rights),
// and the rule that turns each operation's status into the exit code.
#ifndef INSTALLER_SETUP_OPERATION_DISPATCH_H_
#define INSTALLER_SETUP_OPERATION_DISPATCH_H_

#include <string_view>

#include "win32/types.h"

namespace base {
class CommandLine;
class PersistentHistogramStorage;
namespace win {
class ScopedHandle;
}  // namespace win
}  // namespace base

namespace installer {

class InitialPreferences;
class InstallationState;
class InstallerState;

// What start-up built and hands over; every pointer outlives the dispatch.
struct DispatchInputs {
  const base::CommandLine* command_line = nullptr;
  const InitialPreferences* preferences = nullptr;
  InstallationState* installation_state = nullptr;
  InstallerState* installer_state = nullptr;
  // The preference "system_level".
  bool system_install = false;
  // The switch "uninstall".
  bool uninstall = false;
  // Disabled for runs that must leave no metrics file.
  base::PersistentHistogramStorage* storage = nullptr;
};

// Runs exactly one operation and returns the process's exit code.
int DispatchOperation(const DispatchInputs& inputs);

// The event that a Windows Installer custom action hands down with
// "startup-event-handle": the decimal handle value is looked up in this
// process's handle table and taken into |event| only when it names an
// inheritable event, as a handle inherited from the parent is.
// ERROR_SUCCESS with |event| left empty when |value| is empty or "0";
// ERROR_INVALID_HANDLE, with |event| left empty, for anything else (text
// that is no number, a value that names no handle, a handle of another kind
// or one that could not have been inherited): the caller then goes on
// without an event. The number is never used as a descriptor.
win32::DWORD TakeStartupEventHandle(std::u16string_view value,
                                    base::win::ScopedHandle* event);

}  // namespace installer

#endif  // INSTALLER_SETUP_OPERATION_DISPATCH_H_
