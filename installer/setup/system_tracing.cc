/*
 * Registers or removes the elevated tracing service through InstallServiceWorkItem, behind a
 * shared permission check. Both EnableSystemTracing and DisableSystemTracing first call
 * CheckSystemTracingAllowed and return its status unchanged unless it is kInstallRepaired, so a
 * refused or unprivileged run touches no service state. Enable points the service at the versioned
 * directory under the target path, or beside the running program under the developer switch, and
 * rolls the work item back when it fails.
 */
#include "installer/setup/system_tracing.h"

#include <memory>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/util/install_service_work_item.h"
#include "installer/util/localized_strings.h"
#include "installer/util/string_table.h"
#include "win32/advapi32/access_token.h"

namespace installer {

namespace {

constexpr char kDeveloper[] = "developer";
constexpr char16_t kTracingServiceExe[] = u"elevated_tracing_service.exe";
// A service that only starts when its COM server is asked for.
constexpr win32::DWORD kDemandStart = 3;

// Reads the process-wide command line on every call, so adding or removing the switch takes effect
// at the next check.
bool IsDeveloperRun() {
  return base::CommandLine::ForCurrentProcess()->HasSwitch(kDeveloper);
}

}  // namespace

InstallStatus CheckSystemTracingAllowed(const InstallerState& installer_state,
                                        const base::Version& current_version) {
  // The developer switch skips both conditions. Otherwise the install must be machine-wide and
  // have a valid current version: a per-machine run with an empty Version stops here with
  // kInstallFailed, even for an administrator.
  if (!IsDeveloperRun() &&
      !(installer_state.IsSystemLevel() && current_version.IsValid())) {
    LOG(ERROR) << "system tracing is only supported for existing per-machine "
                  "installs.";
    return kInstallFailed;
  }
  // kInstallRepaired also serves as the "allowed" signal that both callers compare against.
  if (win32::IsUserAnAdmin()) return kInstallRepaired;
  LOG(ERROR) << "system tracing setup requires administrative rights.";
  return kInsufficientRights;
}

InstallStatus EnableSystemTracing(const InstallerState& installer_state,
                                  const base::Version& current_version) {
  const InstallStatus status =
      CheckSystemTracingAllowed(installer_state, current_version);
  if (status != kInstallRepaired) return status;

  base::FilePath service_exe = installer_state.target_path()
                                   .AppendASCII(current_version.GetString())
                                   .Append(kTracingServiceExe);
  base::FilePath exe_dir;
  // Under the developer switch the service runs from beside the current executable; if EXE_DIR
  // cannot be resolved, the versioned path is kept.
  if (IsDeveloperRun() && base::PathService::Get(base::EXE_DIR, &exe_dir))
    service_exe = exe_dir.Append(kTracingServiceExe);

  // Single-element arrays hold the CLSIDs and IIDs the work item registers for the service's COM
  // server.
  const win32::GUID clsids[] = {*InstallModeTracingClsid()};
  const win32::GUID iids[] = {*InstallModeTracingIid()};
  const win32::GUID legacy_iids[] = {InstallModeTracingIid2()};
  InstallServiceWorkItem item(
      GetTracingServiceName(), GetTracingServiceDisplayName(),
      GetLocalizedStringF(kMessageTracingServiceDescription,
                          {InstallModeAppName()}),
      kDemandStart, base::CommandLine(service_exe), base::CommandLine(),
      GetProductStateKeyPath(), clsids, iids, legacy_iids);
  // Rollback undoes whatever Do completed, so a failed registration leaves neither the service
  // record nor the COM registration.
  if (item.Do()) return kInstallRepaired;
  item.Rollback();
  return kInstallFailed;
}

InstallStatus DisableSystemTracing(const InstallerState& installer_state,
                                   const base::Version& current_version) {
  const InstallStatus status =
      CheckSystemTracingAllowed(installer_state, current_version);
  if (status != kInstallRepaired) return status;
  const win32::GUID clsids[] = {*InstallModeTracingClsid()};
  const win32::GUID iids[] = {*InstallModeTracingIid()};
  // DeleteService's boolean result maps directly to kInstallRepaired or kInstallFailed.
  return InstallServiceWorkItem::DeleteService(
             GetTracingServiceName(), GetProductStateKeyPath(), clsids, iids)
             ? kInstallRepaired
             : kInstallFailed;
}

}  // namespace installer
