/*
 * Sets up crash reporting for a set-up run and fills the crash keys that describe it.
 * ConfigureInstallerCrashReporting installs a client that lives until the process ends and
 * registers the annotation list and the crash-key back end. For a machine-level run it moves the
 * dump directory under the machine's temporary directory, then asks for an embedded handler with
 * the list built by GetInstallerCrashAttachments. The Set functions write fixed-size static keys;
 * values longer than a key's byte size are cut, and each call overwrites the key's previous value.
 */
#include "installer/setup/installer_crash_reporting.h"

#include <optional>
#include <string>

#include "base/base_paths_win.h"
#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/crash_logging_switches.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "common/lumora_paths.h"
#include "components/crash_reporting/crash_reporting_client.h"
#include "deps/crashpad/annotation.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_crash_reporter_client.h"
#include "installer/setup/installer_state.h"
#include "installer/util/logging_installer.h"
#include "updater/util/win_path_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace installer {

namespace {

// Listed in the process's annotation list once first set; they live as long
// as the process.
constinit base::debug::StaticCrashKeyString<64> g_operation("operation");
// Big enough for either value; "false" takes 5 of its 6 bytes.
constinit base::debug::StaticCrashKeyString<6> g_system_level("system-level");
constinit base::debug::StaticCrashKeyString<256> g_state_key("state-key");
constinit base::debug::StaticCrashKeyString<50> g_ap("ap");
constinit base::debug::StaticCrashKeyString<32> g_cohort_name("cohort-name");
// Longer values are cut to 32 bytes, so the fourth group of a long four-part version is lost.
constinit base::debug::StaticCrashKeyString<32>
    g_current_version("current-version");

// The machine's temporary directory: the path service's, else the TEMP
// value of the machine environment. Only an absolute path will do: a
// relative one would put the dump directory below the current directory.
std::optional<base::FilePath> GetSystemTempDirectory() {
  base::FilePath path;
  // The path service's answer is used as it stands; the registry is read only when the path
  // service has none.
  if (base::PathService::Get(base::SYSTEM_TEMP_DIR, &path)) return path;
  base::win::RegistryKey key;
  std::u16string temp;
  if (key.Open(win32::HKEY_LOCAL_MACHINE,
               u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\"
               u"Environment",
               win32::KEY_READ) != win32::ERROR_SUCCESS ||
      key.ReadValue(u"TEMP", &temp) != win32::ERROR_SUCCESS) {
    return std::nullopt;
  }
  path = base::FilePath(temp);
  // For example, a TEMP of MachineTemp gives nullopt here, so the caller makes no override and
  // creates no directory.
  if (!path.IsAbsolute()) return std::nullopt;
  return path;
}

}  // namespace

void ConfigureInstallerCrashReporting(const InitialPreferences& preferences,
                                      const InstallerState& installer_state) {
  // Never freed: a handler may ask it until the process ends.
  crash_reporting::SetCrashReportingClient(new InstallerCrashReporterClient());

  crashpad::AnnotationList::Register();
  base::debug::CreateCrashKeyBackend();

  if (installer_state.IsSystemLevel()) {
    // A per-user dump directory would be the elevating user's, or that of
    // the system account; the machine's temporary directory suits both.
    const std::optional<base::FilePath> temp = GetSystemTempDirectory();
    // Without an absolute temporary directory the function returns here. A machine-level run then
    // keeps the default dump path, and no handler is requested either.
    if (!temp) return;
    // Creates the Crashpad subdirectory as well as recording the override. For a TEMP of C:\Temp,
    // the client's GetCrashDumpLocation then returns C:\Temp\Crashpad.
    base::PathService::OverrideAndCreateIfNeeded(
        lumora::DIR_CRASH_DUMPS, temp->Append(u"Crashpad"),
        /*is_absolute=*/true, /*create=*/true);
  }

  // Reached by every user-level run and by machine-level runs that found an absolute temporary
  // directory.
  crash_reporting::StartCrashReportingWithEmbeddedHandler(
      /*initial_client=*/true, "Lumora Installer", /*user_data_dir=*/"",
      base::FilePath(),
      GetInstallerCrashAttachments(preferences, installer_state));
}

std::vector<base::FilePath>
GetInstallerCrashAttachments(const InitialPreferences& preferences,
                             const InstallerState& installer_state) {
  // The installer log is always first. The updater's two files follow only when their paths are
  // known and non-empty, so the list holds one to three entries.
  std::vector<base::FilePath> attachments = {GetLogFilePath(preferences)};
  // The updater's files are looked up at the same level as the run.
  const updater::UpdaterScope scope = installer_state.IsSystemLevel()
                                          ? updater::UpdaterScope::kSystem
                                          : updater::UpdaterScope::kUser;
  for (const std::optional<base::FilePath>& path :
       {updater::GetUpdaterLogFilePath(scope),
        updater::GetUpdaterHistoryFilePath(scope)}) {
    if (path && !path->empty()) attachments.push_back(*path);
  }
  return attachments;
}

void SetInstallerCrashKeys(const InstallerState& installer_state) {
  // Any operation other than these two stops in NOTREACHED.
  switch (installer_state.operation()) {
  case InstallerState::SINGLE_INSTALL_OR_UPDATE:
    g_operation.Set("single-install-or-update");
    break;
  case InstallerState::UNINSTALL:
    g_operation.Set("uninstall");
    break;
  default:
    NOTREACHED();
  }
  g_system_level.Set(installer_state.IsSystemLevel() ? "true" : "false");
  // An empty state key writes nothing, so any value set earlier stays in place.
  if (!installer_state.state_key().empty())
    g_state_key.Set(base::WideToUTF8(installer_state.state_key()));

  const ProcessInstallDetails* details = GetProcessInstallDetails();
  // Without install details, both keys are still set, to empty strings, so they exist either way.
  g_ap.Set(details ? base::WideToUTF8(details->update_ap()) : std::string());
  g_cohort_name.Set(details ? base::WideToUTF8(details->update_cohort_name())
                            : std::string());
}

void SetSwitchCrashKeys(const base::CommandLine& command_line) {
  base::debug::RecordSwitchesAsCrashKeys(command_line);
}

void SetNewVersionCrashKey(const base::Version& version) {
  // An invalid version, such as a default-constructed one, clears the key rather than writing an
  // empty string.
  if (version.IsValid())
    g_current_version.Set(version.GetString());
  else
    g_current_version.Clear();
}

}  // namespace installer
