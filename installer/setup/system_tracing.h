// The switches that register the browser's elevated tracing service for an
// existing machine-wide install, or remove it. Each returns an installer
// status: 1 done, 7 refused or failed, 14 without administrator rights.
#ifndef INSTALLER_SETUP_SYSTEM_TRACING_H_
#define INSTALLER_SETUP_SYSTEM_TRACING_H_

#include "installer/util/install_status.h"

namespace base {
class Version;
}  // namespace base

namespace installer {

class InstallerState;

// Allowed with the switch "developer" or for a machine-wide installed
// product; 1 when allowed and the user is an administrator.
[[nodiscard]] InstallStatus CheckSystemTracingAllowed(
    const InstallerState& installer_state,
    const base::Version& current_version);

[[nodiscard]] InstallStatus EnableSystemTracing(
    const InstallerState& installer_state,
    const base::Version& current_version);

[[nodiscard]] InstallStatus DisableSystemTracing(
    const InstallerState& installer_state,
    const base::Version& current_version);

}  // namespace installer

#endif  // INSTALLER_SETUP_SYSTEM_TRACING_H_
