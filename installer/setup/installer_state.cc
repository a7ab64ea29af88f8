/*
 * Fills an InstallerState from command-line switches, initial preferences and the installed
 * product's state, then derives versions, directories and progress values from it. Initialize
 * calls Clear first and then sets level and root key, the logging and MSI flags, the target path,
 * the state key, the operation and the critical-update version. stage_ is set only by SetStage, so
 * a state initialised again keeps the stage it had reached. SetStage and WriteInstallerResult
 * write to the product state key at the level chosen here.
 */
#include "installer/setup/installer_state.h"

#include <cmath>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/product/install_details.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/product_state.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"

namespace installer {

namespace {

constexpr char kUninstallSwitch[] = "uninstall";
constexpr char kCriticalUpdateVersionSwitch[] = "critical-update-version";

// `value` starts false, so a preference that is missing, or that GetBool does not set, reads as
// false.
bool GetPreference(const InitialPreferences& preferences, const char* name) {
  bool value = false;
  preferences.GetBool(name, &value);
  return value;
}

}  // namespace

InstallerState::InstallerState() = default;
InstallerState::~InstallerState() = default;

void InstallerState::Initialize(const base::CommandLine& command_line,
                                const InitialPreferences& preferences,
                                const InstallationState& installation_state) {
  Clear();

  const bool system_level =
      GetPreference(preferences, initial_preferences::kSystemLevel);
  level_ = system_level ? SYSTEM_LEVEL : USER_LEVEL;
  root_key_ =
      system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;

  verbose_logging_ =
      GetPreference(preferences, initial_preferences::kVerboseLogging);
  msi_ = GetPreference(preferences, initial_preferences::kMsi);
  // The installed product is asked only when the preference is false, and only the product at the
  // same level counts.
  if (!msi_) {
    const ProductState* product_state =
        installation_state.GetProductState(system_level);
    if (product_state) msi_ = product_state->is_msi();
  }

  const bool is_uninstall = command_line.HasSwitch(kUninstallSwitch);

  // Every later step derives paths from the target: hashing it into the
  // singleton's names, creating and deleting below it. A relative or empty
  // answer would make those act on the current directory.
  base::FilePath target = GetInstallPath(system_level, preferences);
  if (target.IsAbsolute()) target_path_ = std::move(target);

  state_key_ = GetProductStateKeyPath();

  VLOG(1) << (is_uninstall ? "Uninstall Lumora" : "Install Lumora");
  operation_ = is_uninstall ? UNINSTALL : SINGLE_INSTALL_OR_UPDATE;

  // Without the switch the string is empty and the Version is invalid; DetermineCriticalVersion
  // then gives invalid for any update.
  critical_update_version_ = base::Version(
      command_line.GetSwitchValueASCII(kCriticalUpdateVersionSwitch));
}

void InstallerState::Clear() {
  operation_ = UNINITIALIZED;
  target_path_.clear();
  state_key_.clear();
  critical_update_version_ = base::Version();
  level_ = UNKNOWN_LEVEL;
  root_key_ = nullptr;
  msi_ = false;
  verbose_logging_ = false;
}

base::Version InstallerState::GetCurrentVersion(
    const InstallationState& installation_state) const {
  const ProductState* product_state =
      installation_state.GetProductState(IsSystemLevel());
  if (!product_state) return base::Version();
  // The old executable stays in place until the pending rename; its version
  // is the one that runs.
  if (!target_path_.empty() && product_state->old_version() &&
      base::PathExists(target_path_.Append(u"new_lumora.exe"))) {
    return *product_state->old_version();
  }
  return product_state->version() ? *product_state->version() : base::Version();
}

base::Version
InstallerState::DetermineCriticalVersion(const base::Version& current,
                                         const base::Version& next) const {
  // Example with switch 2.0: 1.0 to 3.0 gives 2.0; current 2.0 gives invalid because it is already
  // reached; 1.0 to 1.5 gives invalid because the update stops short; an invalid current version
  // (first install) to 2.0 gives 2.0, since next is not below it.
  if (!critical_update_version_.IsValid()) return base::Version();
  if (current.IsValid() && current >= critical_update_version_)
    return base::Version();
  if (next < critical_update_version_) return base::Version();
  return critical_update_version_;
}

base::FilePath
InstallerState::GetInstallerDirectory(const base::Version& version) const {
  if (target_path_.empty()) return base::FilePath();
  return target_path_.AppendASCII(version.GetString()).Append(u"Installer");
}

// static
win32::DWORD InstallerState::ProgressForStage(int stage) {
  // Division in double avoids integer truncation. Stage 0 gives 5 and stage 11 gives 100; stage 3
  // gives 3 / 11 * 95 + 5 = 30.9, which rounds to 31.
  const double progress =
      static_cast<double>(stage) / (NUM_STAGES - 1) * 95.0 + 5.0;
  return static_cast<win32::DWORD>(std::lround(progress));
}

void InstallerState::SetStage(InstallerStage stage) {
  stage_ = stage;
  // Writes under state_key_, which is empty after Clear, so this call needs a state that has been
  // through Initialize.
  InstallUtil::SetInstallerProgress(IsSystemLevel(), state_key_,
                                    ProgressForStage(stage));
}

void InstallerState::WriteInstallerResult(
    InstallStatus status, int message_id,
    const std::u16string* launch_command) const {
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->set_log_message("Write Installer Result");
  // With failures ignored and rollback off, a refused write neither fails the list nor undoes the
  // values already written.
  list->set_ignore_failure(true);
  list->set_rollback_enabled(false);
  // The key path is computed again here rather than taken from state_key_.
  InstallUtil::WriteInstallerResult(IsSystemLevel(), GetProductStateKeyPath(),
                                    status, message_id, launch_command,
                                    list.get());
  // Best effort: the run's outcome does not depend on it.
  list->Do();
}

}  // namespace installer
