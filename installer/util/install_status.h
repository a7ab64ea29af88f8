// The installer status: the one result of every set-up operation, written
// to the product state key, recorded in "Setup.Install.Result" and turned
// into the process exit code. The numbers are part of what the updater and
// outer installers read, so they never change.
#ifndef INSTALLER_UTIL_INSTALL_STATUS_H_
#define INSTALLER_UTIL_INSTALL_STATUS_H_

#include <string_view>

namespace installer {

// Unscoped on purpose: a status converts to its number wherever a number is
// due (exit codes, histogram samples, registry values, log records), while
// a number never becomes a status unseen. There is deliberately no stream
// operator: a status streams as its number, which is what the logs carry.
enum InstallStatus : int {
  // The success statuses (InstallUtil::IsSuccessStatus) are 0, 1, 2, 30,
  // 58 and 59.
  kFirstInstallSuccess = 0,
  // Also the outcome of `on-os-upgrade`, of `configure-user-settings` and
  // of the system-tracing operations when they are done or allowed.
  kInstallRepaired = 1,
  kNewVersionUpdated = 2,
  // A user-level install that launched the machine-wide browser instead.
  kExistingVersionLaunched = 3,
  kHigherVersionExists = 4,
  // Also a refused or failed developer registration or system-tracing step.
  kInstallFailed = 7,
  kOsNotSupported = 9,
  kOsError = 10,
  kTempDirFailed = 11,
  kPackedArchiveUnpackFailed = 12,
  kInvalidArchive = 13,
  kInsufficientRights = 14,
  kNotInstalled = 15,
  kUninstallSuccessful = 19,
  kUninstallFailed = 20,
  kUninstallCancelled = 21,
  // Also the exit code of an elevated relaunch that did not run.
  kRegistrationFailed = 22,
  kRenameSucceeded = 23,
  kRenameFailed = 24,
  kEulaRejected = 25,
  kEulaAccepted = 26,
  kEulaAcceptedOptIn = 27,
  // Also the answer of a browser registration that succeeded.
  kInUseUpdated = 30,
  kSameVersionRunning = 31,
  // The install mode does not offer what the command line asks for.
  kUnsupportedOption = 33,
  // The operation cannot run in this state: `configure-user-settings` at
  // user level, `on-os-upgrade` without a version of its own.
  kInvalidStateForOption = 47,
  // A legacy switch, an unusable shortcut argument or both archive
  // switches at once.
  kInvalidArgument = 53,
  kCpuNotSupported = 54,
  kReenableUpdatesSucceeded = 55,
  kBrowserArchiveUnpackFailed = 57,
  // A downgrade (allowed by the preferences) while the old executable was
  // in use, and one that replaced it.
  kInUseDowngraded = 58,
  kDowngraded = 59,
  kSetupSingletonAcquisitionFailed = 60,
  kDeleteOldVersionsInterrupted = 61,
  kDeleteOldVersionsSucceeded = 62,
  kDeleteOldVersionsTooManyAttempts = 63,
  // The answers of a downgrade clean-up child: the operation ("cleanup" or
  // "revert") and whether the version it was given is valid.
  kDowngradeCleanupInvalidVersion = 66,
  kDowngradeCleanupSucceeded = 67,
  kDowngradeRevertInvalidVersion = 68,
  kDowngradeRevertSucceeded = 69,
  kDowngradeCleanupInvalidOperation = 70,
  kShortcutsCreated = 73,
  kConfigureBrowserInDirectoryGranted = 78,
  kConfigureBrowserInDirectoryFailed = 79,
};

// The status's name for log records ("InstallFailed"); "unknown" for a
// number that is no status.
std::string_view InstallStatusName(int status);

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_STATUS_H_
