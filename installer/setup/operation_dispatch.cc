/*
 * Picks the one set-up operation that the command line asks for, runs it, and turns its result
 * into the process exit code. DispatchOperation first refuses switches the install mode does not
 * support, then tests the operation switches in a fixed order and returns at the first one
 * present. With none present, DefaultOperation installs or uninstalls under the set-up singleton,
 * relaunching elevated when a machine-wide run lacks admin rights, and records the install
 * metrics. Some branches pass their status through InstallUtil::GetInstallReturnCode while others
 * return it as is. TakeStartupEventHandle vets a handle number from the command line before
 * SetDisplayVersion hands the event on.
 */
#include "installer/setup/operation_dispatch.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/file_version_info.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_histogram_storage.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "installer/product/install_details.h"
#include "installer/setup/app_container_access.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/setup/install.h"
#include "installer/setup/installer_properties.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/rename_executables.h"
#include "installer/setup/repeat_delete_old_versions.h"
#include "installer/setup/setup_singleton.h"
#include "installer/setup/setup_switches.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/system_tracing.h"
#include "installer/setup/uninstall.h"
#include "installer/setup/unpack_and_install.h"
#include "installer/util/eula_html_dialog.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_status.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/localized_strings.h"
#include "installer/util/product_state.h"
#include "installer/util/shell_util.h"
#include "installer/util/string_table.h"
#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/process_memory.h"
#include "win32/ntdll/native_object.h"
#include "win32/user32/message_box.h"

namespace installer {

namespace {

// Shows the EULA dialog, passing it the show-eula switch value, and maps its answer to a status.
// Any failure, including a missing EULA resource or a dialog that cannot be created, counts as
// rejection, and nothing is recorded for a rejection.
InstallStatus ShowEulaDialog(const base::CommandLine& command_line) {
  const std::u16string parameter =
      command_line.GetSwitchValueNative(switches::kShowEula);
  VLOG(1) << "About to show EULA";
  const std::u16string url = GetLocalizedEulaResource();
  if (url.empty()) {
    LOG(ERROR) << "No EULA path available";
    return kEulaRejected;
  }
  std::unique_ptr<EulaHTMLDialog> dialog =
      EulaHTMLDialog::Create(url, parameter);
  InstallStatus status = kEulaRejected;
  // A null dialog is mapped to REJECTED, so ShowModal is never called on it.
  switch (dialog ? dialog->ShowModal() : EulaHTMLDialog::REJECTED) {
  case EulaHTMLDialog::ACCEPTED_OPT_IN:
    VLOG(1) << "EULA accepted (opt-in)";
    status = kEulaAcceptedOptIn;
    break;
  case EulaHTMLDialog::ACCEPTED:
    VLOG(1) << "EULA accepted (no opt-in)";
    status = kEulaAccepted;
    break;
  case EulaHTMLDialog::REJECTED:
    LOG(ERROR) << "EULA rejected or EULA failure";
    break;
  }
  // The dialog is destroyed on every path, before anything is recorded.
  EulaHTMLDialog::Destroy(std::move(dialog));
  if (status == kEulaRejected) return status;

  // The acceptance is recorded as far as it can be; the answer stands
  // either way.
  base::FilePath sentinel;
  // Each step runs only if the one before it succeeded. The sentinel path is read only after the
  // flag is set, and the empty file is written only once its directory exists.
  if (InstallUtil::SetEulaAccepted(true) &&
      InstallUtil::GetEulaSentinelFilePath(&sentinel) &&
      base::CreateDirectory(sentinel.DirName())) {
    base::WriteFile(sentinel, std::string_view());
  }
  return status;
}

// The version comes from the product version resource of the running set-up executable. A missing
// resource yields an empty string, which is not a valid version, so the upgrade handler is skipped
// and kInvalidStateForOption is returned.
InstallStatus OnOsUpgrade(const InstallerState& installer_state,
                          const base::FilePath& setup_path) {
  std::unique_ptr<base::FileVersionInfo> info =
      base::FileVersionInfo::CreateFileVersionInfo(setup_path);
  const base::Version version(info ? base::UTF16ToUTF8(info->product_version())
                                   : std::string());
  if (!version.IsValid()) {
    LOG(ERROR) << "Failed to extract product version from "
               << setup_path.AsUTF8Unsafe();
    return kInvalidStateForOption;
  }
  HandleOsUpgrade(installer_state, version, setup_path);
  return kInstallRepaired;
}

InstallStatus RegisterDevBrowser(const base::CommandLine& command_line,
                                 const InstallationState& installation_state,
                                 const base::FilePath& setup_path) {
  // Both values of the level flag are checked, so an existing product at either one blocks the
  // developer registration. The block shows a message box and writes the uninstall command to the
  // log.
  const ProductState* existing = installation_state.GetProductState(false);
  if (!existing) existing = installation_state.GetProductState(true);
  if (existing) {
    const std::u16string product = InstallUtil::GetLocalizedProductName();
    const std::u16string message =
        u"You already have a full-installation (non-dev) of " + product +
        u", please uninstall it first using Add/Remove Programs in the "
        u"control panel.";
    LOG(ERROR) << "Aborting operation: another installation of "
               << base::UTF16ToUTF8(product)
               << " was found, as a last resort (if the product is not "
                  "present in Add/Remove Programs), try executing: "
               << base::UTF16ToUTF8(
                      existing->uninstall_command().GetCommandLineString());
    win32::MessageBoxW(nullptr, message.c_str(), nullptr, win32::MB_ICONERROR);
    return kInstallFailed;
  }

  // Without a path, the developer browser is taken to be lumora.exe beside this set-up executable.
  // A relative path is made absolute before the existence check.
  base::FilePath browser =
      command_line.GetSwitchValuePath(switches::kRegisterDevLumora);
  if (browser.empty()) {
    browser = setup_path.DirName().Append(u"lumora.exe");
  } else if (!browser.IsAbsolute()) {
    browser = base::MakeAbsoluteFilePath(browser);
  }
  if (!base::PathExists(browser)) {
    LOG(ERROR) << "Path not found: " << browser.AsUTF8Unsafe();
    return kInstallFailed;
  }

  // Best effort: a developer build is registered as far as the shell lets.
  ShellUtil::ShortcutProperties properties(ShellUtil::CURRENT_USER);
  ShellUtil::AddDefaultShortcutProperties(browser, &properties);
  properties.set_pin_to_taskbar(true);
  ShellUtil::CreateOrUpdateShortcut(
      ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT, properties,
      ShellUtil::SHELL_SHORTCUT_CREATE_ALWAYS);
  ShellUtil::MakeDefaultBrowser(browser);
  return kFirstInstallSuccess;
}

InstallStatus RegisterBrowser(const base::CommandLine& command_line) {
  const base::FilePath browser =
      command_line.GetSwitchValuePath(switches::kRegisterLumoraBrowser);
  // No suffix switch means an empty suffix.
  const std::u16string suffix =
      command_line.HasSwitch(switches::kRegisterLumoraBrowserSuffix)
          ? command_line.GetSwitchValueNative(
                switches::kRegisterLumoraBrowserSuffix)
          : std::u16string();
  // With protocol associations, association text that fails to parse returns kRegistrationFailed
  // before anything is registered. Without the switch, only the browser is registered for the
  // user.
  if (command_line.HasSwitch(switches::kRegisterUrlProtocol)) {
    const std::optional<ProtocolAssociations> associations =
        ShellUtil::ParseProtocolAssociations(
            command_line.GetSwitchValueNative(switches::kRegisterUrlProtocol));
    if (!associations) return kRegistrationFailed;
    return ShellUtil::RegisterBrowserAndProtocols(
               browser, suffix, *associations,
               /*elevate_if_not_admin=*/false)
               ? kInUseUpdated
               : kRegistrationFailed;
  }
  return ShellUtil::RegisterBrowserForUser(browser, suffix)
             ? kInUseUpdated
             : kRegistrationFailed;
}

// Reads an integer switch in [0, highest]; nullopt (after the error
// record) otherwise.
std::optional<int> ShortcutArgument(const base::CommandLine& command_line,
                                    const char* switch_name, int highest,
                                    const char* what) {
  // A missing switch gives empty text, which does not parse and so is refused. With highest 2, "3"
  // or "-1" is refused and "2" returns 2.
  const std::string text = command_line.GetSwitchValueASCII(switch_name);
  int value = 0;
  if (!base::StringToInt(text, &value) || value < 0 || value > highest) {
    LOG(ERROR) << "Invalid shortcut " << what << " " << text;
    return std::nullopt;
  }
  return value;
}

// The operation must be 0 to 2 and the level 0 or 1. The shortcuts point at lumora.exe in the
// install's target directory.
InstallStatus CreateShortcutsChild(const base::CommandLine& command_line,
                                   const InstallerState& installer_state,
                                   const InitialPreferences& prefs) {
  const std::optional<int> operation = ShortcutArgument(
      command_line, switches::kCreateShortcuts, 2, "operation");
  if (!operation) return kInvalidArgument;
  const std::optional<int> level =
      ShortcutArgument(command_line, switches::kInstallLevel, 1, "level");
  if (!level) return kInvalidArgument;
  CreateOrUpdateShortcuts(installer_state.target_path().Append(u"lumora.exe"),
                          prefs, *level, *operation);
  return kShortcutsCreated;
}

InstallStatus ConfigureBrowserInDirectory(
    const base::CommandLine& command_line) {
  const base::FilePath directory =
      command_line.GetSwitchValuePath(switches::kConfigureBrowserInDirectory);
  // Both checks come before any access change, so an empty or relative path changes nothing.
  if (directory.empty()) {
    LOG(ERROR) << "Empty directory specified in --"
               << switches::kConfigureBrowserInDirectory;
    return kConfigureBrowserInDirectoryFailed;
  }
  if (!directory.IsAbsolute()) {
    LOG(ERROR) << "--" << switches::kConfigureBrowserInDirectory
               << " must contain an absolute path";
    return kConfigureBrowserInDirectoryFailed;
  }
  return GrantAppContainerAccess({directory})
             ? kConfigureBrowserInDirectoryGranted
             : kConfigureBrowserInDirectoryFailed;
}

InstallStatus DowngradeCleanup(const base::CommandLine& command_line) {
  const std::u16string operation = command_line.GetSwitchValueNative(
      switches::kCleanupForDowngradeOperation);
  // Only the exact texts "cleanup" and "revert" pass, and the revert flag is set only for
  // "revert".
  if (operation != u"cleanup" && operation != u"revert") {
    LOG(ERROR) << "Ignoring \""
               << base::UTF16ToUTF8(command_line.GetCommandLineString())
               << "\" because of invalid \"operation\" argument.";
    return kDowngradeCleanupInvalidOperation;
  }
  return DowngradeCleanupStatus(base::Version(command_line.GetSwitchValueASCII(
                                    switches::kCleanupForDowngradeVersion)),
                                operation == u"revert");
}

int SetDisplayVersion(const base::CommandLine& command_line) {
  base::win::ScopedHandle startup_event;
  const win32::DWORD error = TakeStartupEventHandle(
      command_line.GetSwitchValueNative(switches::kStartupEventHandle),
      &startup_event);
  // Without the event the parent only waits longer; the properties are
  // still written. An object that is not surely the parent's event is never
  // signalled.
  if (error != win32::ERROR_SUCCESS) {
    LOG(WARNING) << "--" << switches::kStartupEventHandle
                 << " does not name an inherited event; going on without it";
  }
  // A missing or unparseable size, such as "12ab", is passed on as 0 KiB.
  unsigned size_kib = 0;
  if (!base::StringToUint(
          command_line.GetSwitchValueNative(switches::kSetEstimatedSizeValue),
          &size_kib)) {
    size_kib = 0;
  }
  // The startup event holder may be empty here. The returned status becomes the exit code.
  return static_cast<int>(WaitForMsiMutexAndOverwriteProperties(
      &startup_event,
      command_line.GetSwitchValueNative(switches::kSetDisplayVersionProduct),
      command_line.GetSwitchValueNative(switches::kSetDisplayVersionValue),
      size_kib));
}

// The elevated relaunch of a machine-wide run by a user without the
// rights; the child's exit code is this run's.
int RelaunchElevated(const base::CommandLine& command_line) {
  base::CommandLine elevated;
  // The whole command line, program included, is copied. Adding run-as-admin makes a child that is
  // still not an admin stop in DefaultOperation instead of relaunching again.
  elevated.AppendArguments(command_line, /*include_program=*/true);
  elevated.AppendSwitch(switches::kRunAsAdmin);
  // system-level is added only when absent, so it never appears twice.
  if (!elevated.HasSwitch(switches::kSystemLevel))
    elevated.AppendSwitch(switches::kSystemLevel);
  // kRegistrationFailed is the starting value, returned unless ExecuteExeAsAdmin writes another
  // exit code.
  win32::DWORD exit_code = kRegistrationFailed;
  InstallUtil::ExecuteExeAsAdmin(elevated, &exit_code);
  return static_cast<int>(exit_code);
}

// KiB for a histogram of sizes; the largest sample for 2 TiB and more.
int KibSample(uint64_t bytes) {
  // 1 << 41 bytes is 2 TiB, whose KiB count of 2^31 would overflow int. Just below it, 2^41 - 1
  // bytes gives 2147483647, the same value as the cap.
  if (bytes >= (uint64_t{1} << 41)) return std::numeric_limits<int>::max();
  return static_cast<int>(bytes / 1024);
}

void RecordInstallMetrics(InstallStatus status) {
  // Linear buckets for statuses 1 to 80. The status is recorded even when the memory query below
  // fails.
  base::LinearHistogram::FactoryGet("Setup.Install.Result", 1, 80, 81,
                                    base::HistogramBase::kTargetedFlag)
      ->Add(status);
  win32::PROCESS_MEMORY_COUNTERS counters = {};
  // If the memory counters cannot be read, neither memory histogram is recorded.
  if (!win32::K32GetProcessMemoryInfo(win32::GetCurrentProcess(), &counters,
                                      sizeof(counters))) {
    return;
  }
  // Peaks are recorded in KiB over a 1000 to 500000 range in 50 buckets.
  base::Histogram::FactoryGet("Setup.Install.PeakPagefileUsage", 1000, 500000,
                              50, base::HistogramBase::kTargetedFlag)
      ->Add(KibSample(counters.PeakPagefileUsage));
  base::Histogram::FactoryGet("Setup.Install.PeakWorkingSetSize", 1000, 500000,
                              50, base::HistogramBase::kTargetedFlag)
      ->Add(KibSample(counters.PeakWorkingSetSize));
}

int DefaultOperation(const DispatchInputs& inputs,
                     const base::FilePath& setup_path) {
  const base::CommandLine& command_line = *inputs.command_line;
  InstallerState& installer_state = *inputs.installer_state;
  // A machine-wide run without admin rights gets one elevated relaunch. A run already marked
  // run-as-admin instead writes the insufficient-rights result and stops.
  if (inputs.system_install && !win32::IsUserAnAdmin()) {
    if (command_line.HasSwitch(switches::kRunAsAdmin)) {
      LOG(ERROR) << "Non admin user can not install system level Lumora.";
      installer_state.WriteInstallerResult(kInsufficientRights,
                                           kMessageInsufficientRights, nullptr);
      return kInsufficientRights;
    }
    return RelaunchElevated(command_line);
  }

  // The singleton stays held until this function returns, covering the install or uninstall and
  // the metrics.
  std::unique_ptr<SetupSingleton> singleton =
      SetupSingleton::Acquire(command_line, *inputs.preferences,
                              inputs.installation_state, &installer_state);
  // Failure to acquire the singleton is written to the installer result before returning.
  if (!singleton) {
    installer_state.WriteInstallerResult(kSetupSingletonAcquisitionFailed,
                                         kMessageSingletonInUse, nullptr);
    return kSetupSingletonAcquisitionFailed;
  }

  InstallStatus status = kFirstInstallSuccess;
  if (inputs.uninstall) {
    status = HandleUninstall(*inputs.installation_state, installer_state,
                             setup_path, command_line);
  } else {
    status = HandleInstall(*inputs.installation_state, setup_path, command_line,
                           *inputs.preferences, installer_state);
    // Runs after every install attempt and is given its status.
    DeleteLegacyBinariesKey(installer_state, status);
  }
  RecordInstallMetrics(status);
  // An MSI uninstall always exits with 0; every other run maps its status through
  // GetInstallReturnCode.
  const int exit_code = inputs.uninstall && installer_state.is_msi()
                            ? 0
                            : InstallUtil::GetInstallReturnCode(status);
  VLOG(1) << "Installation complete, returning: " << exit_code;
  return exit_code;
}

}  // namespace

win32::DWORD TakeStartupEventHandle(std::u16string_view value,
                                    base::win::ScopedHandle* event) {
  // Empty text means no event was handed down.
  if (value.empty()) return win32::ERROR_SUCCESS;
  unsigned number = 0;
  // Text that is not an unsigned number, such as "-4" or "12ab", is refused without any handle
  // lookup.
  if (!base::StringToUint(value, &number)) return win32::ERROR_INVALID_HANDLE;
  if (number == 0) return win32::ERROR_SUCCESS;
  // Handle values are 32-bit numbers widened with their sign.
  const win32::HANDLE handle = reinterpret_cast<win32::HANDLE>(
      static_cast<intptr_t>(static_cast<int32_t>(number)));
  win32::DWORD flags = 0;
  // The value must name an open handle in this process with the inherit flag set. An event created
  // without inheritance is refused here.
  if (!win32::GetHandleInformation(handle, &flags) ||
      !(flags & win32::HANDLE_FLAG_INHERIT)) {
    return win32::ERROR_INVALID_HANDLE;
  }
  // Room for the structure plus the type name's characters; alignas(8) lets the buffer be read as
  // the structure.
  alignas(8) char buffer[sizeof(win32::PUBLIC_OBJECT_TYPE_INFORMATION) + 64];
  win32::ULONG length = 0;
  if (win32::NtQueryObject(handle, win32::ObjectTypeInformation, buffer,
                           sizeof(buffer), &length) != 0) {
    return win32::ERROR_INVALID_HANDLE;
  }
  const auto* type =
      reinterpret_cast<const win32::PUBLIC_OBJECT_TYPE_INFORMATION*>(buffer);
  // Length counts bytes, so "Event" with a Length of 10 gives 5 characters. Any other type, such
  // as a mutex, is refused.
  if (std::u16string_view(type->TypeName.Buffer,
                          type->TypeName.Length / sizeof(char16_t)) !=
      u"Event") {
    return win32::ERROR_INVALID_HANDLE;
  }
  // Ownership passes to the holder only after every check has passed, so refused values leave the
  // holder empty.
  event->Set(handle);
  return win32::ERROR_SUCCESS;
}

int DispatchOperation(const DispatchInputs& inputs) {
  const base::CommandLine& command_line = *inputs.command_line;
  InstallationState& installation_state = *inputs.installation_state;
  InstallerState& installer_state = *inputs.installer_state;

  const InstallModeConstants& mode = GetProcessInstallDetails()->mode();
  // Switches the install mode cannot serve are refused before any state is read or any operation
  // starts.
  if (!mode.supports_system_level &&
      (inputs.system_install ||
       command_line.HasSwitch(switches::kSelfDestruct) ||
       command_line.HasSwitch(switches::kRemoveLumoraRegistration))) {
    return kUnsupportedOption;
  }
  if (!mode.supports_default_browser &&
      command_line.HasSwitch(switches::kRegisterLumoraBrowser)) {
    return kUnsupportedOption;
  }
  if (ContainsUnsupportedSwitch(command_line)) return kInvalidArgument;

  base::FilePath setup_path;
  // setup_path is this running executable.
  base::PathService::Get(base::EXE_FILE, &setup_path);
  const base::Version current_version =
      installer_state.GetCurrentVersion(installation_state);
  // Disabled before the branches so that the configure-in-directory run, which is only reached
  // further down, leaves no metrics file. The storage pointer may be null.
  if (command_line.HasSwitch(switches::kConfigureBrowserInDirectory) &&
      inputs.storage)
    inputs.storage->Disable();

  // From here on, the first switch present wins and returns. For example, show-eula together with
  // create-shortcuts shows only the EULA.
  if (command_line.HasSwitch(switches::kShowEula))
    return ShowEulaDialog(command_line);
  if (command_line.HasSwitch(switches::kOnOsUpgrade)) {
    return InstallUtil::GetInstallReturnCode(
        OnOsUpgrade(installer_state, setup_path));
  }
  if (command_line.HasSwitch(switches::kConfigureUserSettings)) {
    if (!installer_state.IsSystemLevel()) {
      LOG(ERROR) << "--" << switches::kConfigureUserSettings
                 << " is incompatible with user-level";
      return InstallUtil::GetInstallReturnCode(kInvalidStateForOption);
    }
    ConfigureUserSettings(
        installer_state, setup_path,
        command_line.HasSwitch(switches::kForceConfigureUserSettings));
    return InstallUtil::GetInstallReturnCode(kInstallRepaired);
  }
  if (command_line.HasSwitch(switches::kRegisterDevLumora)) {
    return InstallUtil::GetInstallReturnCode(
        RegisterDevBrowser(command_line, installation_state, setup_path));
  }
  if (command_line.HasSwitch(switches::kRegisterLumoraBrowser)) {
    return InstallUtil::GetInstallReturnCode(RegisterBrowser(command_line));
  }
  if (command_line.HasSwitch(switches::kDeleteOldVersions) ||
      command_line.HasSwitch(switches::kRenameLumoraExe)) {
    // Both operations run under the set-up singleton. If both switches are present, deleting old
    // versions takes precedence over renaming.
    std::unique_ptr<SetupSingleton> singleton =
        SetupSingleton::Acquire(command_line, *inputs.preferences,
                                &installation_state, &installer_state);
    if (!singleton) return kSetupSingletonAcquisitionFailed;
    return command_line.HasSwitch(switches::kDeleteOldVersions)
               ? RepeatDeleteOldVersions(installer_state.target_path(),
                                         *singleton)
               : RenameExecutables(setup_path, installation_state,
                                   installer_state);
  }
  if (command_line.HasSwitch(switches::kCleanupForDowngradeVersion))
    return DowngradeCleanup(command_line);
  if (command_line.HasSwitch(switches::kRemoveLumoraRegistration)) {
    const std::u16string suffix =
        command_line.HasSwitch(switches::kRegisterLumoraBrowserSuffix)
            ? command_line.GetSwitchValueNative(
                  switches::kRegisterLumoraBrowserSuffix)
            : std::u16string();
    InstallStatus status = kRegistrationFailed;
    // Registration is always removed under HKEY_LOCAL_MACHINE. The status stays
    // kRegistrationFailed unless RemoveRegistration changes it.
    RemoveRegistration(installer_state, win32::HKEY_LOCAL_MACHINE, suffix,
                       &status);
    return status;
  }
  // Returns success with no other work.
  if (command_line.HasSwitch(switches::kReenableAutoupdates))
    return kReenableUpdatesSucceeded;
  if (command_line.HasSwitch(switches::kSetDisplayVersionProduct))
    return SetDisplayVersion(command_line);
  if (command_line.HasSwitch(switches::kCreateShortcuts))
    return CreateShortcutsChild(command_line, installer_state,
                                *inputs.preferences);
  if (command_line.HasSwitch(switches::kConfigureBrowserInDirectory))
    return ConfigureBrowserInDirectory(command_line);
  if (command_line.HasSwitch(switches::kEnableSystemTracing))
    return EnableSystemTracing(installer_state, current_version);
  if (command_line.HasSwitch(switches::kDisableSystemTracing))
    return DisableSystemTracing(installer_state, current_version);
  // Without any operation switch, the run installs or uninstalls.
  return DefaultOperation(inputs, setup_path);
}

}  // namespace installer
