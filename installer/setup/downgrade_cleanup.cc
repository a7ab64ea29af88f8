/*
 * Sets up a clean-up step for an install that goes down to an older version.
 * AddDowngradeCleanupWorkItems reads a version threshold and a command template under the product
 * state key. When the target version is below the threshold, it fills the template twice through
 * FormatDowngradeCleanupCommand, as a "cleanup" and a "revert" command, and adds a callback work
 * item whose Do runs the first and whose Rollback runs the second. Both run through RunAndWait,
 * and each launcher accepts only its own success code. BuildDowngradeCleanupCommandTemplate makes
 * a setup command line whose $1 and $2 take the version and the operation.
 */
#include "installer/setup/downgrade_cleanup.h"

#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_replace.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/util/callback_work_item.h"
#include "installer/util/install_status.h"
#include "installer/util/install_util.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace installer {

namespace {

constexpr char16_t kCleanInstallRequiredForVersionBelow[] =
    u"CleanInstallRequiredForVersionBelow";
constexpr char16_t kDowngradeCleanupCommand[] = u"DowngradeCleanupCommand";

std::string Quoted(const std::u16string& text) {
  return "\"" + base::WideToUTF8(text) + "\"";
}

// Runs |command| and waits for it without limit. The text is split into
// arguments by the platform's rules for a process command line; no shell
// sees it, so nothing in the stored text can chain a further command.
// False (after the error record) when no process started.
bool RunAndWait(const std::u16string& command, int* exit_code) {
  // Cleared first, so the error that PLOG reports comes from this launch and not from an earlier
  // call.
  win32::SetLastError(0);
  base::Process process = base::LaunchProcess(command, base::LaunchOptions());
  if (!process.IsValid()) {
    PLOG(ERROR) << "Failed to launch child process " << Quoted(command);
    return false;
  }
  // A child that never exits blocks the caller here.
  process.WaitForExit(exit_code);
  return true;
}

// The work item's Do fails when the clean-up cannot start or exits with any code other than
// kDowngradeCleanupSucceeded.
bool DoCleanup(const std::u16string& command, const CallbackWorkItem&) {
  return LaunchDowngradeCleanup(command);
}

void UndoCleanup(const std::u16string& command, const CallbackWorkItem& item) {
  // A failed revert leaves the clean-up's removals in place.
  if (!LaunchDowngradeCleanupUndo(command)) item.ReportRollbackIncomplete();
}

}  // namespace

std::u16string
BuildDowngradeCleanupCommandTemplate(const base::FilePath& setup_path,
                                     const InstallerState& installer_state) {
  base::CommandLine command_line(setup_path);
  // $1 and $2 stay as literal placeholders until FormatDowngradeCleanupCommand fills them with the
  // version and the operation.
  command_line.AppendSwitchNative("cleanup-for-downgrade-version", u"$1");
  command_line.AppendSwitchNative("cleanup-for-downgrade-operation", u"$2");
  InstallUtil::AppendModeAndChannelSwitches(&command_line);
  if (installer_state.IsSystemLevel())
    command_line.AppendSwitch("system-level");
  if (installer_state.verbose_logging())
    command_line.AppendSwitch("verbose-logging");
  return command_line.GetCommandLineString();
}

bool AddDowngradeCleanupWorkItems(const base::Version& version,
                                  WorkItemList* list) {
  // Reads from the install's own hive (HKLM for system level, HKCU otherwise) in the 32-bit view.
  const win32::HKEY root = InstallDetailsIsSystemLevel()
                               ? win32::HKEY_LOCAL_MACHINE
                               : win32::HKEY_CURRENT_USER;
  base::win::RegistryKey key;
  if (key.Open(root, GetProductStateKeyPath().c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
      win32::ERROR_SUCCESS) {
    // Each missing or unusable value returns false and adds no work item, so an install without
    // these values does no clean-up.
    return false;
  }
  std::u16string lowest_text;
  if (key.ReadValue(kCleanInstallRequiredForVersionBelow, &lowest_text) !=
          win32::ERROR_SUCCESS ||
      lowest_text.empty() || !base::IsStringASCII(lowest_text)) {
    return false;
  }
  const base::Version lowest(base::WideToASCII(lowest_text));
  // Applies only when the target is strictly below the threshold: with a threshold of 5.0, going
  // to 4.9 qualifies but 5.0 or 6.1 does not; an unparsable threshold means none.
  if (!lowest.IsValid() || lowest <= version) return false;

  std::u16string command_template;
  if (key.ReadValue(kDowngradeCleanupCommand, &command_template) !=
          win32::ERROR_SUCCESS ||
      command_template.empty()) {
    return false;
  }
  // Both commands are formatted before anything is added, so a template that fails either way adds
  // nothing to the list.
  std::u16string cleanup =
      FormatDowngradeCleanupCommand(command_template, version, u"cleanup");
  if (cleanup.empty()) {
    LOG(ERROR) << "Unable to format the downgrade cleanup command "
               << Quoted(command_template);
    return false;
  }
  std::u16string revert =
      FormatDowngradeCleanupCommand(command_template, version, u"revert");
  if (revert.empty()) {
    LOG(ERROR) << "Unable to format the revert downgrade cleanup command "
               << Quoted(command_template);
    return false;
  }
  VLOG(1) << "Setting up cleanup for downgrade to version "
          << version.GetString();
  // The commands are moved into the callbacks, so the list holds them until Do or Rollback runs.
  list->AddCallbackWorkItem(base::BindOnce(&DoCleanup, std::move(cleanup)),
                            base::BindOnce(&UndoCleanup, std::move(revert)));
  return true;
}

std::u16string
FormatDowngradeCleanupCommand(std::u16string_view command_template,
                              const base::Version& version,
                              std::u16string_view operation) {
  std::vector<size_t> offsets;
  std::u16string command = base::ReplaceStringPlaceholders(
      command_template,
      {base::ASCIIToWide(version.GetString()), std::u16string(operation)},
      &offsets);
  // One offset is recorded per substitution made, so exactly two are needed; e.g. a template with
  // only $1 gives one offset and an empty result, which the caller treats as failure.
  return offsets.size() == 2 ? command : std::u16string();
}

bool LaunchDowngradeCleanup(const std::u16string& command) {
  VLOG(1) << "Launching downgrade cleanup process: "
          << base::WideToUTF8(command);
  int exit_code = kDowngradeCleanupSucceeded;
  if (!RunAndWait(command, &exit_code)) return false;
  if (exit_code == kDowngradeCleanupSucceeded) {
    VLOG(1) << "Downgrade cleanup process succeeded";
    return true;
  }
  LOG(ERROR) << "Downgrade cleanup process " << Quoted(command)
             << " failed with exit code " << exit_code;
  return false;
}

// Same as LaunchDowngradeCleanup except for the log wording and the accepted code,
// kDowngradeRevertSucceeded.
bool LaunchDowngradeCleanupUndo(const std::u16string& command) {
  VLOG(1) << "Launching downgrade cleanup undo process: "
          << base::WideToUTF8(command);
  int exit_code = kDowngradeRevertSucceeded;
  if (!RunAndWait(command, &exit_code)) return false;
  if (exit_code == kDowngradeRevertSucceeded) {
    VLOG(1) << "Downgrade cleanup undo process succeeded";
    return true;
  }
  LOG(ERROR) << "Downgrade cleanup undo process " << Quoted(command)
             << " failed with exit code " << exit_code;
  return false;
}

}  // namespace installer
