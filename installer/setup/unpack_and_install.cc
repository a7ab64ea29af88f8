/*
 * Carries a set-up run from the unpacked archive to an installed browser and the reports around
 * it. HandleInstall turns away a per-user run when only a machine-wide install exists, launching
 * that browser instead when its directory is known, and afterwards disposes of any preferences
 * file handed over with `installerdata`. UnpackAndInstall makes a temporary directory beside the
 * target, unpacks into it, picks the newest version directory and refuses a downgrade unless the
 * preferences allow one. InstallAndReport then runs InstallOrUpdate, writes the installer result,
 * launches or cleans up as the status asks and, on a success code only, updates Windows
 * Installer's records and calls TriggerInstallation. The temporary directory is finished as
 * installed or failed from the return code of the final status.
 */
#include "installer/setup/unpack_and_install.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "installer/setup/install.h"
#include "installer/setup/install_context.h"
#include "installer/setup/install_win_app_runtime.h"
#include "installer/setup/installer_properties.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/launch_lumora.h"
#include "installer/setup/setup_temp_dir.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/uninstall.h"
#include "installer/setup/unpack_archive.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/product_state.h"
#include "installer/util/string_table.h"
#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"

namespace installer {
namespace {

// kBrowserExe is used to launch the machine-wide browser; kInstallerData is the switch whose value
// is the handed-over preferences path.
constexpr char16_t kBrowserExe[] = u"lumora.exe";
constexpr char kInstallerData[] = "installerdata";
constexpr char kForceFirstRun[] = "force-first-run";

// How long the road waits for the properties child to start waiting for
// Windows Installer.
constexpr win32::DWORD kPropertiesChildWaitMs = 30000;

// Hands the new version and size to Windows Installer's records through a
// child set-up (the copy just installed), which waits for Windows
// Installer's own run to end. The road goes on once the child has started
// waiting, has ended, or after 30 seconds.
void LaunchInstallerPropertiesChild(const InstallerState& installer_state,
                                    const std::u16string& product_id,
                                    const base::Version& new_version,
                                    uint32_t size_kib) {
  // The child is setup.exe from the newly installed version's installer directory, not the
  // executable running now.
  base::CommandLine command_line(
      installer_state.GetInstallerDirectory(new_version).Append(u"setup.exe"));

  // Inheritable so the child gets its own copy; manual-reset and initially unsignalled, so it
  // stays set once the child sets it.
  win32::SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr,
                                           /*bInheritHandle=*/1};
  win32::HANDLE event = win32::CreateEventW(&attributes, /*manual_reset=*/1,
                                            /*initial_state=*/0, nullptr);
  // Without the event the child still launches, but with no "startup-event-handle" and without any
  // wait below.
  if (!event) PLOG(ERROR) << "Failed to create child event";

  command_line.AppendSwitchNative("set-display-version-product", product_id);
  command_line.AppendSwitchASCII("set-display-version-value",
                                 new_version.GetString());
  command_line.AppendSwitchASCII("set-estimated-size-value",
                                 base::NumberToString(size_kib));
  if (event) {
    // Passed as a decimal number; an inherited handle has the same value in the child, which can
    // use it to set the event.
    command_line.AppendSwitchASCII("startup-event-handle",
                                   base::NumberToString(static_cast<uint32_t>(
                                       reinterpret_cast<uintptr_t>(event))));
  }
  InstallUtil::AppendModeAndChannelSwitches(&command_line);
  command_line.AppendSwitch("system-level");
  if (installer_state.verbose_logging()) {
    command_line.AppendSwitch("verbose-logging");
  }

  base::LaunchOptions options;
  // Only the event is listed for inheritance, so no other inheritable handle reaches the child.
  if (event) options.handles_to_inherit.push_back(event);
  // The child breaks away from this process's job rather than being placed in it.
  options.force_breakaway_from_job = true;
  base::Process process = base::LaunchProcess(command_line, options);
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to set installer properties: "
                << "could not launch subprocess to make desired changes."
                << " <<"
                << base::UTF16ToUTF8(command_line.GetCommandLineString())
                << ">>";
  } else if (event) {
    const win32::HANDLE handles[] = {event, process.Handle()};
    // wait_all is 0, so the wait ends at whichever comes first: index 0 is the event the child
    // sets, index 1 the child's process handle, signalled when it exits. A child that exits at
    // once without setting the event gives WAIT_OBJECT_0 + 1.
    const win32::DWORD result = win32::WaitForMultipleObjects(
        2, handles, /*wait_all=*/0, kPropertiesChildWaitMs);
    if (result == win32::WAIT_OBJECT_0) {
      VLOG(1) << "Proceeding after waiting for installer properties "
                 "overwrite child.";
    } else if (result == win32::WAIT_OBJECT_0 + 1) {
      LOG(ERROR) << "Proceeding after unexpected installer properties "
                    "overwrite child termination.";
    } else if (result == win32::WAIT_TIMEOUT) {
      LOG(ERROR) << "Proceeding after unexpected timeout waiting for "
                    "installer properties overwrite child.";
    } else {
      PLOG(ERROR) << "Proceeding after failing to wait for installer "
                     "properties overwrite child";
    }
  }
  // Only this process's copy is closed; the child holds its own inherited handle.
  if (event) win32::CloseHandle(event);
}

// Disposes of the initial-preferences file that the outer installer handed
// over with `installerdata`: a temporary file, deleted once its preferences
// were read. A path that names a directory, or a file whose preferences
// were never read, is left alone: the switch must not turn the set-up into
// a tool that deletes whatever it is pointed at.
void DeleteHandedOverPreferences(const base::FilePath& path,
                                 const InitialPreferences& prefs) {
  // No preferences read from this path means it was not a preferences file this run used, so
  // nothing is deleted.
  if (!prefs.read_from_file()) {
    LOG(ERROR) << "Keeping initial preferences file " << path.AsUTF8Unsafe()
               << ": no preferences were read from it.";
    return;
  }
  // The name is opened itself (never what a link names) and deleted through
  // that handle once it shows a plain file, so the name cannot be swapped
  // between the check and the deletion. A directory does not open at all.
  base::win::ScopedHandle file(win32::CreateFileW(
      path.value().c_str(), win32::DELETE | win32::FILE_READ_ATTRIBUTES,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE |
          win32::FILE_SHARE_DELETE,
      nullptr, win32::OPEN_EXISTING, win32::FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  // If the open fails, the path-based checks further down decide what happens.
  if (file.IsValid()) {
    win32::BY_HANDLE_FILE_INFORMATION info = {};
    if (win32::GetFileInformationByHandle(file.Get(), &info) &&
        (info.dwFileAttributes & (win32::FILE_ATTRIBUTE_DIRECTORY |
                                  win32::FILE_ATTRIBUTE_REPARSE_POINT))) {
      LOG(ERROR) << "Keeping " << path.AsUTF8Unsafe()
                 << ": initial preferences are a plain file.";
      return;
    }
    // Marks the opened file for deletion, which takes effect when the handles to it are closed.
    win32::FILE_DISPOSITION_INFO disposition = {/*DeleteFile=*/1};
    if (win32::SetFileInformationByHandle(file.Get(),
                                          win32::FileDispositionInfo,
                                          &disposition, sizeof(disposition))) {
      return;  // Gone when the handle closes.
    }
    // This handle is closed before the fallback, so the path checks and the scheduled deletion do
    // not run into this process's own handle.
    file.Close();
  }
  // Reached when the open or the disposition failed: a directory is kept, a path that no longer
  // exists needs nothing, and anything else is scheduled for deletion after reboot.
  if (base::DirectoryExists(path)) {
    LOG(ERROR) << "Keeping " << path.AsUTF8Unsafe()
               << ": initial preferences are a plain file.";
    return;
  }
  if (!base::PathExists(path)) return;
  LOG(ERROR) << "Failed deleting initial preferences file "
             << path.AsUTF8Unsafe()
             << ", scheduling for deletion after reboot.";
  ScheduleEntryForDeletion(path);
}

// The install's size as the list of installed programs shows it: the
// unpacked tree plus the set-up executable (counted twice at machine level,
// where a second copy serves Active Setup), in KiB, saturated at 32 bits.
uint32_t EstimatedSizeKib(const base::FilePath& setup_exe,
                          const base::FilePath& src_path, bool system_level) {
  // A missing or non-positive file size counts as zero.
  const std::optional<int64_t> setup_size = base::GetFileSize(setup_exe);
  uint64_t total =
      setup_size && *setup_size > 0 ? static_cast<uint64_t>(*setup_size) : 0;
  // Doubled before the tree is added, so only the executable is counted twice.
  if (system_level) total *= 2;
  const int64_t tree_size = base::ComputeDirectorySize(src_path);
  if (tree_size > 0) total += static_cast<uint64_t>(tree_size);
  // Example: a 2,097,152-byte setup.exe at machine level counts 4,194,304 bytes; with a
  // 300,000,000-byte tree the total is 304,194,304 bytes, and dividing by 1024 truncates to
  // 297,064 KiB. A total of UINT32_MAX KiB or more comes back as UINT32_MAX.
  return static_cast<uint32_t>(std::min<uint64_t>(total / 1024, UINT32_MAX));
}

// The install proper once the new version is known and allowed, then its
// installer result, the first-run launch and the hand-over to Windows
// Installer's records. |rollback_incomplete| as InstallOrUpdate's.
InstallStatus InstallAndReport(
    const InstallationState& original_state, const base::FilePath& setup_exe,
    const base::CommandLine& command_line, const InitialPreferences& prefs,
    InstallerState& installer_state, const base::FilePath& src_path,
    const base::FilePath& temp_path, const base::Version& new_version,
    bool* rollback_incomplete) {
  const bool system_level = installer_state.IsSystemLevel();
  // The path handed over with `installerdata`, which base::CommandLine gives as empty when the
  // switch is absent; InstallOrUpdate receives it as is.
  const base::FilePath prefs_source =
      command_line.GetSwitchValuePath(kInstallerData);
  const base::Version current_version =
      installer_state.GetCurrentVersion(original_state);
  // Computed once, so the install context and Windows Installer's records see the same size.
  const uint32_t size_kib = EstimatedSizeKib(setup_exe, src_path, system_level);

  InstallStatus status;
  {
    // The context exists only for InstallOrUpdate and is destroyed before the result is reported.
    const InstallContext context(installer_state, original_state, setup_exe,
                                 current_version, src_path, temp_path,
                                 new_version, size_kib);
    status = InstallOrUpdate(context, prefs_source, prefs, rollback_incomplete);
  }

  // Both stay at 0 and empty unless a branch below sets them.
  int message_id = 0;
  std::u16string launch_command;
  const base::FilePath& target = installer_state.target_path();
  // Install failure and same-version-running get their own message; any other status gets a launch
  // command for the browser in the target, and an empty target turns the status into kOsError.
  if (status == kInstallFailed) {
    message_id = kMessageInstallFailed;
  } else if (status == kSameVersionRunning) {
    message_id = kMessageSameVersionRunning;
  } else if (!target.empty()) {
    base::CommandLine browser;
    LaunchBrowserCommand(&browser, target);
    launch_command = browser.GetCommandLineString();
  } else {
    status = kOsError;
    message_id = kMessageOsError;
  }

  installer_state.SetStage(FINISHING);
  bool do_not_register_for_update_launch = false;
  prefs.GetBool(initial_preferences::kDoNotRegisterForUpdateLaunch,
                &do_not_register_for_update_launch);
  // The launch command is passed only if the preferences do not forbid it, the status is not
  // kInUseUpdated, and a command was built.
  const bool pass_launch_command = !do_not_register_for_update_launch &&
                                   status != kInUseUpdated &&
                                   !launch_command.empty();
  installer_state.WriteInstallerResult(
      status, message_id, pass_launch_command ? &launch_command : nullptr);

  // Only a per-user first install launches the browser here, and only when the preferences do not
  // say not to.
  if (status == kFirstInstallSuccess) {
    VLOG(1) << "First install successful.";
    bool do_not_launch = false;
    prefs.GetBool(initial_preferences::kDoNotLaunchLumora, &do_not_launch);
    if (!system_level && !do_not_launch) LaunchBrowser(target);
  } else if (status == kNewVersionUpdated || status == kInUseUpdated) {
    // After either kind of update, the installed executable's legacy extension association is
    // removed.
    DeleteLegacyExtensionAssociation(target.Append(u"lumora.exe"));
  }

  // Any status with a non-zero install return code ends the run here, so Windows Installer's
  // records and TriggerInstallation follow only success codes.
  if (InstallUtil::GetInstallReturnCode(status) != 0) return status;

  std::u16string msi_product_id;
  // An MSI product id in the preferences sends version and size through the child set-up;
  // otherwise an existing product at this level with a GUID is updated directly, and with neither
  // nothing is written.
  if (prefs.GetString(initial_preferences::kMsiProductId, &msi_product_id)) {
    LaunchInstallerPropertiesChild(installer_state, msi_product_id, new_version,
                                   size_kib);
  } else if (const ProductState* product =
                 original_state.GetProductState(system_level);
             product && !product->product_guid().empty()) {
    OverwriteInstallerProperties(product->product_guid(),
                                 base::ASCIIToWide(new_version.GetString()),
                                 size_kib);
  }
  // Receives the new version's directory inside the target, named by the version string.
  TriggerInstallation(system_level,
                      target.AppendASCII(new_version.GetString()));
  return status;
}

}  // namespace

InstallStatus HandleInstall(const InstallationState& original_state,
                            const base::FilePath& setup_exe,
                            const base::CommandLine& command_line,
                            const InitialPreferences& prefs,
                            InstallerState& installer_state) {
  installer_state.SetStage(PRECONDITIONS);
  // Failing to enter background mode is not treated as an error; the run goes on either way.
  if (EnterBackgroundProcessMode()) {
    VLOG(1) << "Entered background processing mode.";
  }

  InstallStatus status;
  const ProductState* system_state = original_state.GetProductState(true);
  // The install proceeds at machine level, when a per-user product already exists, or when no
  // machine-wide product exists; only a per-user run facing a machine-wide product alone is turned
  // away.
  if (installer_state.IsSystemLevel() ||
      original_state.GetProductState(false) || !system_state) {
    VLOG(1) << "Installing to " << installer_state.target_path().AsUTF8Unsafe();
    status = UnpackAndInstall(original_state, setup_exe, command_line, prefs,
                              installer_state);
  } else {
    LOG(ERROR) << "Already installed version "
               << (system_state->version()
                       ? system_state->version()->GetString()
                       : std::string())
               << " at system-level conflicts with this one at user-level.";
    const base::FilePath system_dir = GetInstalledDirectory(true);
    // With the machine-wide directory known, its browser is launched with force-first-run after
    // the result is written; the launch's outcome is not checked.
    if (!system_dir.empty()) {
      base::CommandLine browser(system_dir.Append(kBrowserExe));
      browser.AppendSwitch(kForceFirstRun);
      installer_state.WriteInstallerResult(kExistingVersionLaunched,
                                           kMessageInstallHigherLevelExists,
                                           nullptr);
      VLOG(1) << "Launching existing system-level lumora instead.";
      base::LaunchProcess(browser, base::LaunchOptions());
      status = kExistingVersionLaunched;
    } else {
      installer_state.WriteInstallerResult(kOsError, kMessageOsError,
                                           nullptr);
      status = kOsError;
    }
  }

  // The handed-over preferences file is dealt with after every outcome above, including a
  // turned-away or failed run.
  if (command_line.HasSwitch(kInstallerData)) {
    DeleteHandedOverPreferences(command_line.GetSwitchValuePath(kInstallerData),
                                prefs);
  }
  return status;
}

InstallStatus UnpackAndInstall(const InstallationState& original_state,
                               const base::FilePath& setup_exe,
                               const base::CommandLine& command_line,
                               const InitialPreferences& prefs,
                               InstallerState& installer_state) {
  const bool system_level = installer_state.IsSystemLevel();
  // Ends the run as a failed one unless told otherwise.
  SetupTempDir temp_dir;
  // The temporary directory is created in the parent directory of the install target.
  if (!temp_dir.Initialize(installer_state.target_path().DirName())) {
    PLOG(ERROR) << "Could not create temporary path.";
    installer_state.WriteInstallerResult(kTempDirFailed,
                                         kMessageTempDirFailed, nullptr);
    return kTempDirFailed;
  }
  VLOG(1) << "Created path " << temp_dir.path().AsUTF8Unsafe();
  const base::FilePath unpack_path = temp_dir.CreateUnpackFolder();
  if (unpack_path.empty()) {
    PLOG(ERROR) << "Could not create temporary path for unpacked archive.";
    installer_state.WriteInstallerResult(kTempDirFailed, kMessageTempDirFailed,
                                         nullptr);
    return kTempDirFailed;
  }

  const UnpackArchiveResult unpacked =
      UnpackArchive(unpack_path, setup_exe, command_line, installer_state);
  // On failure the variant holds an InstallStatus, which is returned unchanged; no result is
  // written here.
  if (const InstallStatus* status = std::get_if<InstallStatus>(&unpacked)) {
    return *status;
  }
  VLOG(1) << "unpacked to " << unpack_path.AsUTF8Unsafe();

  InstallStatus status;
  bool rollback_incomplete = false;
  // Version directories are looked for under "Lumora-bin" in the unpacked tree.
  const base::FilePath src_path = unpack_path.Append(u"Lumora-bin");
  const std::optional<base::Version> found_version =
      FindNewestVersionDir(src_path);
  if (!found_version) {
    LOG(ERROR) << "Did not find any valid version in installer.";
    installer_state.WriteInstallerResult(kInvalidArchive,
                                         kMessageInvalidArchive, nullptr);
    status = kInvalidArchive;
  } else {
    const base::Version& new_version = *found_version;
    VLOG(1) << "version to install: " << new_version.GetString();
    const ProductState* product_state =
        original_state.GetProductState(system_level);
    // A downgrade is refused only when the preferences do not allow one and a version installed at
    // this level is strictly higher; an equal version, or a product without a version, goes on to
    // the install.
    if (!IsDowngradeAllowed(prefs) && product_state &&
        product_state->version() && *product_state->version() > new_version) {
      LOG(ERROR) << "Higher version of Lumora is already installed.";
      installer_state.WriteInstallerResult(
          kHigherVersionExists, kMessageHigherVersionInstalled, nullptr);
      status = kHigherVersionExists;
    } else {
      status = InstallAndReport(original_state, setup_exe, command_line, prefs,
                                installer_state, src_path, temp_dir.path(),
                                new_version, &rollback_incomplete);
    }
  }

  VLOG(1) << "Deleting temporary directory " << temp_dir.path().AsUTF8Unsafe();
  // A return code of 0 finishes the directory as installed and anything else as failed; Finish
  // returns the paths it kept.
  const std::vector<base::FilePath> kept =
      temp_dir.Finish(InstallUtil::GetInstallReturnCode(status) == 0
                          ? SetupTempDir::Outcome::kBrowserInstalled
                          : SetupTempDir::Outcome::kFailed);
  // The kept paths are logged only when InstallOrUpdate reported an incomplete rollback.
  if (rollback_incomplete) LogIncompleteRollback(kept);
  return status;
}

}  // namespace installer
