// The Windows App Runtime that the browser uses on recent Windows releases:
// after a successful install or update the set-up asks the Store to
// install it and, once the Store has started that install, declares a
// dependency of the new version directory on the runtime, so that Windows
// keeps the runtime while the directory exists. The set-up waits at most
// 10 seconds for the Store's answer and never for the download; nothing of
// this changes the installer's status.
#ifndef INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_
#define INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/win/windows_version.h"

namespace base {
class FilePath;
}  // namespace base

namespace installer {

// Store product id and package family of the runtime, and the lowest
// version the browser accepts (major, minor, build, revision in 16 bits
// each, major highest: 2.0.1.0).
inline constexpr char16_t kWinAppRuntimeProductId[] = u"9NRZT3Q9R3DL";
inline constexpr char16_t kWinAppRuntimePackageFamily[] =
    u"Microsoft.WindowsAppRuntime.2_8wekyb3d8bbwe";
inline constexpr uint64_t kWinAppRuntimeMinVersion = 0x0002000000010000;

// On the running Windows release.
void TriggerInstallation(bool system_level, const base::FilePath& version_dir);
// On `windows_version`: nothing below Windows 11 build 26100.
void TriggerInstallationOn(base::win::WindowsVersion windows_version,
                           bool system_level,
                           const base::FilePath& version_dir);

// Declares the dependency; its id, or empty on failure.
std::u16string CreatePackageDependency(std::u16string_view package_family,
                                       uint64_t min_version,
                                       const base::FilePath& lifetime_artifact,
                                       int options);

}  // namespace installer

#endif  // INSTALLER_SETUP_INSTALL_WIN_APP_RUNTIME_H_
