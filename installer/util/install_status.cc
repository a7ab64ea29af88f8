/*
 * Maps each installer status number to the name used in log records, so a log can show
 * "InstallFailed" beside 7 instead of a bare number. The one function switches over the status
 * enumeration and falls back to "unknown" for any other number.
 */
#include "installer/util/install_status.h"

namespace installer {

// Takes a plain int, so a number read back from an exit code, a histogram or the registry can be
// named as it is. An InstallStatus converts to int implicitly because the enumeration is unscoped.
std::string_view InstallStatusName(int status) {
  // A switch over the enumeration, so that a status added without a name
  // fails the build (-Wswitch).
  switch (static_cast<InstallStatus>(status)) {
  // Each name is its enumerator without the leading k. The unit test holds every number and name
  // pair, so a renamed or renumbered case fails there.
  case kFirstInstallSuccess:
    return "FirstInstallSuccess";
  case kInstallRepaired:
    return "InstallRepaired";
  case kNewVersionUpdated:
    return "NewVersionUpdated";
  case kExistingVersionLaunched:
    return "ExistingVersionLaunched";
  case kHigherVersionExists:
    return "HigherVersionExists";
  case kInstallFailed:
    return "InstallFailed";
  case kOsNotSupported:
    return "OsNotSupported";
  case kOsError:
    return "OsError";
  case kTempDirFailed:
    return "TempDirFailed";
  case kPackedArchiveUnpackFailed:
    return "PackedArchiveUnpackFailed";
  case kInvalidArchive:
    return "InvalidArchive";
  case kInsufficientRights:
    return "InsufficientRights";
  case kNotInstalled:
    return "NotInstalled";
  case kUninstallSuccessful:
    return "UninstallSuccessful";
  case kUninstallFailed:
    return "UninstallFailed";
  case kUninstallCancelled:
    return "UninstallCancelled";
  case kRegistrationFailed:
    return "RegistrationFailed";
  case kRenameSucceeded:
    return "RenameSucceeded";
  case kRenameFailed:
    return "RenameFailed";
  case kEulaRejected:
    return "EulaRejected";
  case kEulaAccepted:
    return "EulaAccepted";
  case kEulaAcceptedOptIn:
    return "EulaAcceptedOptIn";
  case kInUseUpdated:
    return "InUseUpdated";
  case kSameVersionRunning:
    return "SameVersionRunning";
  case kUnsupportedOption:
    return "UnsupportedOption";
  case kInvalidStateForOption:
    return "InvalidStateForOption";
  case kInvalidArgument:
    return "InvalidArgument";
  case kCpuNotSupported:
    return "CpuNotSupported";
  case kReenableUpdatesSucceeded:
    return "ReenableUpdatesSucceeded";
  case kBrowserArchiveUnpackFailed:
    return "BrowserArchiveUnpackFailed";
  case kInUseDowngraded:
    return "InUseDowngraded";
  case kDowngraded:
    return "Downgraded";
  case kSetupSingletonAcquisitionFailed:
    return "SetupSingletonAcquisitionFailed";
  case kDeleteOldVersionsInterrupted:
    return "DeleteOldVersionsInterrupted";
  case kDeleteOldVersionsSucceeded:
    return "DeleteOldVersionsSucceeded";
  case kDeleteOldVersionsTooManyAttempts:
    return "DeleteOldVersionsTooManyAttempts";
  case kDowngradeCleanupInvalidVersion:
    return "DowngradeCleanupInvalidVersion";
  case kDowngradeCleanupSucceeded:
    return "DowngradeCleanupSucceeded";
  case kDowngradeRevertInvalidVersion:
    return "DowngradeRevertInvalidVersion";
  case kDowngradeRevertSucceeded:
    return "DowngradeRevertSucceeded";
  case kDowngradeCleanupInvalidOperation:
    return "DowngradeCleanupInvalidOperation";
  case kShortcutsCreated:
    return "ShortcutsCreated";
  case kConfigureBrowserInDirectoryGranted:
    return "ConfigureBrowserInDirectoryGranted";
  case kConfigureBrowserInDirectoryFailed:
    return "ConfigureBrowserInDirectoryFailed";
  }
  // Reached for any number with no case, such as 5, 8, -1 or 80. The cast to the int-based
  // enumeration keeps the value, no case matches, and control falls out of the switch.
  return "unknown";
}

}  // namespace installer
