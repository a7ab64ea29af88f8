/*
 * Runs an install or update and the per-machine and per-user steps that follow it. InstallOrUpdate
 * runs one work item list and classifies the outcome. When the outcome's return code is zero, it
 * goes on to shortcut creation in a child set-up process, browser registration, the default
 * browser record and the removal of old versions. The installer stage is set before each phase.
 * HandleOsUpgrade and ConfigureUserSettings reuse the shortcut launcher and the registration for
 * later runs. DowngradeCleanupStatus turns a version's validity and the revert flag into a status.
 */
#include "installer/setup/install.h"

#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "installer/product/install_details.h"
#include "installer/setup/active_setup_work_items.h"
#include "installer/setup/install_context.h"
#include "installer/setup/install_worker.h"
#include "installer/setup/installer_crash_reporting.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/update_active_setup_version_work_item.h"
#include "installer/util/create_reg_key_work_item.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/delete_old_versions.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/shell_util.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr char16_t kBrowserExe[] = u"lumora.exe";
// After the list has run, a file of this name in the target directory is what the install reads as
// the browser being in use.
constexpr char16_t kNewBrowserExe[] = u"new_lumora.exe";

// Wraps the text in double quotes for log lines; quotes inside it are not escaped.
std::string Quoted(const std::u16string& text) {
  return "\"" + base::WideToUTF8(text) + "\"";
}

// The installer status of a list that ran to the end.
InstallStatus ClassifySuccess(const InstallContext& context, bool in_use,
                              bool downgrade_allowed) {
  const base::Version& current = context.current_version;
  const base::Version& next = context.new_version;
  const std::string next_text = next.GetString();
  if (!current.IsValid()) {
    VLOG(1) << "First install of version " << next_text;
    return kFirstInstallSuccess;
  }
  if (next == current) {
    VLOG(1) << "Install repaired of version " << next_text;
    return kInstallRepaired;
  }
  if (next > current) {
    if (in_use) {
      VLOG(1) << "Version updated to " << next_text << " while running "
              << current.GetString();
      return kInUseUpdated;
    }
    VLOG(1) << "Version updated to " << next_text;
    return kNewVersionUpdated;
  }
  if (downgrade_allowed) {
    if (in_use) {
      VLOG(1) << "Version downgraded to " << next_text << " while running "
              << current.GetString();
      return kInUseDowngraded;
    }
    VLOG(1) << "Version downgraded to " << next_text;
    return kDowngraded;
  }
  // Reached only for a lower version when downgrades are not allowed, so a list that succeeded
  // still ends as kInstallFailed.
  LOG(ERROR) << "Not sure how we got here while updating"
             << ", new version: " << next_text
             << ", old version: " << current.GetString();
  return kInstallFailed;
}

}  // namespace

InstallStatus InstallOrUpdate(const InstallContext& context,
                              const base::FilePath& prefs_path,
                              const InitialPreferences& prefs,
                              bool* rollback_incomplete) {
  InstallerState& state = context.installer_state;
  const base::FilePath& target = state.target_path();

  // A failure here is only logged and the install carries on.
  if (!RemoveFromMovesPendingReboot(target))
    LOG(ERROR) << "Error accessing pending moves value.";

  // Read from the preferences before anything runs; it matters only when classifying a lower new
  // version.
  const bool downgrade_allowed = IsDowngradeAllowed(prefs);
  state.SetStage(CREATING_VISUAL_MANIFEST);
  SetNewVersionCrashKey(context.current_version);

  const base::FilePath in_use_marker = target.Append(kNewBrowserExe);
  InstallStatus status;
  {
    std::unique_ptr<WorkItemList> install_list = WorkItem::CreateWorkItemList();
    AddInstallWorkItems(context, install_list.get());

    state.SetStage(BUILDING);
    if (!install_list->Do()) {
      // kSameVersionRunning is chosen only when the marker exists and the same valid version is
      // being reinstalled, for example 153.0.8010.52 over 153.0.8010.52; any other failure is
      // kInstallFailed.
      state.SetStage(ROLLINGBACK);
      // The marker is read before the rollback, which may remove it.
      status = base::PathExists(in_use_marker) &&
                       context.current_version.IsValid() &&
                       context.current_version == context.new_version
                   ? kSameVersionRunning
                   : kInstallFailed;
      LOG(ERROR) << "Install failed, rolling back... result: " << status;
      install_list->Rollback();
      const bool complete = install_list->rollback_complete();
      if (complete) LOG(ERROR) << "Rollback complete. ";
      // Otherwise the items kept what they could not put back and logged
      // where. Whether that is in the temporary directory is known only once
      // the run has ended it, which keeps just the entries holding a file.
      if (rollback_incomplete) *rollback_incomplete = !complete;
    } else {
      status = ClassifySuccess(context, base::PathExists(in_use_marker),
                               downgrade_allowed);
    }
  }
  // A status whose return code is nonzero, including the failure from ClassifySuccess, skips
  // shortcuts, registration and the removal of old versions.
  if (InstallUtil::GetInstallReturnCode(status) != 0) return status;

  state.SetStage(EXECUTING);

  const bool system_level = state.IsSystemLevel();
  // Shortcuts are always created unless this is an update or repair at a level that already has
  // product state. In that case only existing shortcuts are replaced, except for a repair started
  // by an interactive user.
  ShortcutOperation operation = ShortcutOperation::kCreateAlways;
  const base::FilePath* child_prefs = nullptr;
  if (status == kFirstInstallSuccess) {
    // Only a first install copies the given preferences into the target directory. A failed copy
    // is logged at verbose level only, and the child is still handed the caller's file.
    if (!prefs_path.empty()) {
      const base::FilePath installed_prefs =
          GetInitialPreferencesPath(target, /*legacy_fallback=*/false);
      if (!base::CopyFile(prefs_path, installed_prefs)) {
        const logging::SystemErrorCode error =
            logging::GetLastSystemErrorCode();
        VLOG(1) << "Failed to copy initial preferences from "
                << Quoted(prefs_path.value()) << ": "
                << logging::SystemErrorCodeToString(error);
      }
      // Points at the caller's prefs_path, which outlives the synchronous launch below.
      child_prefs = &prefs_path;
    }
    state.SetStage(CREATING_SHORTCUTS);
  } else {
    state.SetStage(CREATING_SHORTCUTS);
    if (context.found_state.GetProductState(system_level)) {
      if (status == kInstallRepaired && InstallUtil::IsInteractiveUser()) {
        VLOG(1) << "User initiated repair, will create shortcuts.";
      } else {
        operation = ShortcutOperation::kReplaceExisting;
      }
    }
  }
  LaunchShortcutCreationProcess(state, context.setup_path, child_prefs,
                                system_level, operation);

  state.SetStage(REGISTERING_LUMORA);
  RegisterBrowserOnMachine(state, context.new_version);

  // The default browser record is updated here only for per-user installs.
  if (!system_level) UpdateDefaultBrowserRecord(target.Append(kBrowserExe));

  state.SetStage(REMOVING_OLD_VERSIONS);
  // The helper is launched only when deletion in this process failed and the browser was not
  // running. After an in-use update or downgrade, the old versions are left in place.
  if (!DeleteOldVersions(target) && status != kInUseUpdated &&
      status != kInUseDowngraded) {
    // The copy of the set-up inside the new version finishes the job once
    // this process, which may hold files of the old versions, has gone.
    LaunchDeleteOldVersionsProcess(
        state.GetInstallerDirectory(context.new_version)
            .Append(context.setup_path.BaseName()),
        state);
  }
  return status;
}

void LaunchShortcutCreationProcess(const InstallerState& installer_state,
                                   const base::FilePath& setup_path,
                                   const base::FilePath* prefs_path,
                                   bool system_level,
                                   ShortcutOperation operation) {
  // The "system-level" switch follows installer_state, while "install-level" follows the
  // system_level argument, which callers such as ConfigureUserSettings may set differently. The
  // call blocks until the child exits.
  base::CommandLine command_line(setup_path);
  InstallUtil::AppendModeAndChannelSwitches(&command_line);
  if (installer_state.IsSystemLevel())
    command_line.AppendSwitch("system-level");
  command_line.AppendSwitch("verbose-logging");
  if (prefs_path) command_line.AppendSwitchPath("installerdata", *prefs_path);
  command_line.AppendSwitchASCII(
      "create-shortcuts", base::NumberToString(static_cast<int>(operation)));
  command_line.AppendSwitchASCII("install-level", system_level ? "1" : "0");

  base::LaunchOptions options;
  options.feedback_cursor_off = true;
  const std::u16string text = command_line.GetCommandLineString();
  VLOG(1) << "Launching " << Quoted(text) << " to create shortcuts";
  // Clearing the last error keeps PLOG from reporting a stale code if the launch fails.
  win32::SetLastError(0);
  base::Process process = base::LaunchProcess(command_line, options);
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to launch " << Quoted(text);
    return;
  }
  int exit_code = 10;
  process.WaitForExit(&exit_code);
  if (exit_code == kShortcutsCreated) {
    VLOG(1) << "Shortcut creation process succeeded.";
  } else {
    LOG(ERROR) << "Launch shortcut creation process failed with exit code "
               << exit_code;
  }
}

void RegisterBrowserOnMachine(const InstallerState& installer_state,
                              const base::Version& new_version) {
  // For example, this gives Software\Microsoft\MediaPlayer\ShimInclusionList\lumora.exe under
  // HKEY_LOCAL_MACHINE. The key is made by a standalone work item that is never rolled back, and a
  // failure is only logged.
  const std::u16string key_path =
      std::u16string(u"Software\\Microsoft\\MediaPlayer\\ShimInclusionList") +
      u"\\" + kBrowserExe;
  VLOG(1) << "Adding Lumora to Media player list at "
          << base::WideToUTF8(key_path);
  std::unique_ptr<WorkItem> media_player = WorkItem::CreateCreateRegKeyWorkItem(
      win32::HKEY_LOCAL_MACHINE, key_path, 0);
  if (!media_player->Do())
    LOG(ERROR) << "Could not add Lumora to media player inclusion list.";

  // The event log provider is registered only for system-level installs; browser registration
  // below is best effort at both levels.
  if (installer_state.IsSystemLevel())
    RegisterEventLogProvider(installer_state.target_path(), new_version);

  const base::FilePath browser_exe =
      installer_state.target_path().Append(kBrowserExe);
  VLOG(1) << "Registering Lumora as browser: " << browser_exe;
  ShellUtil::RegisterBrowserBestEffort(browser_exe);
}

// The process is launched and not waited for, so a failed launch is the only error this function
// sees.
void LaunchDeleteOldVersionsProcess(const base::FilePath& setup_path,
                                    const InstallerState& installer_state) {
  base::CommandLine command_line(setup_path);
  InstallUtil::AppendModeAndChannelSwitches(&command_line);
  command_line.AppendSwitch("delete-old-versions");
  if (installer_state.IsSystemLevel())
    command_line.AppendSwitch("system-level");
  command_line.AppendSwitch("verbose-logging");

  base::LaunchOptions options;
  options.start_hidden = true;
  options.current_directory = setup_path.DirName();
  // Breaking away from the job keeps the child running after this process and its job have ended.
  options.force_breakaway_from_job = true;
  const std::u16string text = command_line.GetCommandLineString();
  VLOG(1) << "Launching " << Quoted(text) << " to delete old versions.";
  base::Process process = base::LaunchProcess(command_line, options);
  if (!process.IsValid()) PLOG(ERROR) << "Failed to launch " << Quoted(text);
}

void HandleOsUpgrade(const InstallerState& installer_state,
                     const base::Version& installed_version,
                     const base::FilePath& setup_path) {
  VLOG(1) << "Updating and registering shortcuts for --on-os-upgrade.";
  // Unlike the copy made at first install, this lookup is allowed to fall back to the legacy
  // preferences location.
  const base::FilePath prefs_path = GetInitialPreferencesPath(
      installer_state.target_path(), /*legacy_fallback=*/true);
  LaunchShortcutCreationProcess(installer_state, setup_path, &prefs_path,
                                installer_state.IsSystemLevel(),
                                ShortcutOperation::kReplaceExisting);
  RegisterBrowserOnMachine(installer_state, installed_version);

  std::unique_ptr<WorkItemList> active_setup = WorkItem::CreateWorkItemList();
  AddActiveSetupWorkItems(installer_state, installed_version,
                          active_setup.get());
  // A failed Active Setup list is rolled back, and the OS upgrade handling carries on.
  if (!active_setup->Do()) {
    LOG(WARNING) << "Failed to reinstall Active Setup keys.";
    active_setup->Rollback();
  }

  RecordLastOsUpgrade();
  // A system-level install bumps the Active Setup trigger for every user, while a per-user install
  // instead refreshes its own default browser record.
  if (installer_state.IsSystemLevel()) {
    // A higher selective trigger makes Windows run the stub again for every
    // user after the upgrade.
    UpdateActiveSetupVersionWorkItem bump(
        GetActiveSetupKeyPath(),
        UpdateActiveSetupVersionWorkItem::UPDATE_AND_BUMP_SELECTIVE_TRIGGER);
    if (bump.Do()) {
      VLOG(1) << "Bumped Active Setup Version on-os-upgrade.";
    } else {
      LOG(ERROR) << "Failed to bump Active Setup Version on-os-upgrade.";
    }
  } else {
    UpdateDefaultBrowserRecord(
        installer_state.target_path().Append(kBrowserExe));
  }
}

void ConfigureUserSettings(const InstallerState& installer_state,
                           const base::FilePath& setup_path, bool force) {
  // Shortcuts are created only where no system-level ones exist, unless the call is not forced and
  // the first-run sentinel is present, in which case only existing shortcuts are replaced.
  ShortcutOperation operation = ShortcutOperation::kCreateIfNoSystemLevel;
  if (!force && InstallUtil::IsFirstRunSentinelPresent())
    operation = ShortcutOperation::kReplaceExisting;
  const base::FilePath prefs_path = GetInitialPreferencesPath(
      installer_state.target_path(), /*legacy_fallback=*/true);
  LaunchShortcutCreationProcess(installer_state, setup_path, &prefs_path,
                                /*system_level=*/false, operation);
  UpdateDefaultBrowserRecord(installer_state.target_path().Append(kBrowserExe));
}

InstallStatus DowngradeCleanupStatus(const base::Version& version,
                                     bool revert) {
  // Four consecutive statuses starting at kDowngradeCleanupInvalidVersion: a valid version adds 1
  // and a revert adds 2, so a valid revert gives that status plus 3 and an invalid clean-up gives
  // it unchanged.
  return static_cast<InstallStatus>(kDowngradeCleanupInvalidVersion +
                                    (version.IsValid() ? 1 : 0) +
                                    (revert ? 2 : 0));
}

}  // namespace installer
