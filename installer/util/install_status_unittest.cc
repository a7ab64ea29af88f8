/*
 * Pins every installer status to its number, its log name and whether it counts as success, and
 * checks that numbers with no status are logged as unknown. One constant table drives both tests.
 * The first walks it row by row against the enumeration, InstallStatusName,
 * InstallUtil::IsSuccessStatus and InstallUtil::GetInstallReturnCode. The second derives the set
 * of known numbers from it. A status added to the enumeration is covered only once it has a row
 * here.
 */
#include "installer/util/install_status.h"

#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "installer/util/install_util.h"

namespace installer {
namespace {

// Every installer status with the number that outer installers, the
// updater and the product state key know it by, and whether it counts as
// success. A status that moves or changes its meaning fails here.
struct StatusCase {
  InstallStatus status;
  // Written as a literal instead of taken from the enumeration, so an enumerator whose value moves
  // no longer matches its row.
  int number;
  std::string_view name;
  // True only for the six statuses IsSuccessStatus accepts; it also decides the expected return
  // code.
  bool success;
};

constexpr StatusCase kStatuses[] = {
    {kFirstInstallSuccess, 0, "FirstInstallSuccess", true},
    {kInstallRepaired, 1, "InstallRepaired", true},
    {kNewVersionUpdated, 2, "NewVersionUpdated", true},
    {kExistingVersionLaunched, 3, "ExistingVersionLaunched", false},
    {kHigherVersionExists, 4, "HigherVersionExists", false},
    {kInstallFailed, 7, "InstallFailed", false},
    {kOsNotSupported, 9, "OsNotSupported", false},
    {kOsError, 10, "OsError", false},
    {kTempDirFailed, 11, "TempDirFailed", false},
    {kPackedArchiveUnpackFailed, 12, "PackedArchiveUnpackFailed", false},
    {kInvalidArchive, 13, "InvalidArchive", false},
    {kInsufficientRights, 14, "InsufficientRights", false},
    {kNotInstalled, 15, "NotInstalled", false},
    {kUninstallSuccessful, 19, "UninstallSuccessful", false},
    {kUninstallFailed, 20, "UninstallFailed", false},
    {kUninstallCancelled, 21, "UninstallCancelled", false},
    {kRegistrationFailed, 22, "RegistrationFailed", false},
    {kRenameSucceeded, 23, "RenameSucceeded", false},
    {kRenameFailed, 24, "RenameFailed", false},
    {kEulaRejected, 25, "EulaRejected", false},
    {kEulaAccepted, 26, "EulaAccepted", false},
    {kEulaAcceptedOptIn, 27, "EulaAcceptedOptIn", false},
    {kInUseUpdated, 30, "InUseUpdated", true},
    {kSameVersionRunning, 31, "SameVersionRunning", false},
    {kUnsupportedOption, 33, "UnsupportedOption", false},
    {kInvalidStateForOption, 47, "InvalidStateForOption", false},
    {kInvalidArgument, 53, "InvalidArgument", false},
    {kCpuNotSupported, 54, "CpuNotSupported", false},
    {kReenableUpdatesSucceeded, 55, "ReenableUpdatesSucceeded", false},
    {kBrowserArchiveUnpackFailed, 57, "BrowserArchiveUnpackFailed", false},
    {kInUseDowngraded, 58, "InUseDowngraded", true},
    {kDowngraded, 59, "Downgraded", true},
    {kSetupSingletonAcquisitionFailed, 60, "SetupSingletonAcquisitionFailed",
     false},
    {kDeleteOldVersionsInterrupted, 61, "DeleteOldVersionsInterrupted", false},
    {kDeleteOldVersionsSucceeded, 62, "DeleteOldVersionsSucceeded", false},
    {kDeleteOldVersionsTooManyAttempts, 63, "DeleteOldVersionsTooManyAttempts",
     false},
    {kDowngradeCleanupInvalidVersion, 66, "DowngradeCleanupInvalidVersion",
     false},
    {kDowngradeCleanupSucceeded, 67, "DowngradeCleanupSucceeded", false},
    {kDowngradeRevertInvalidVersion, 68, "DowngradeRevertInvalidVersion",
     false},
    {kDowngradeRevertSucceeded, 69, "DowngradeRevertSucceeded", false},
    {kDowngradeCleanupInvalidOperation, 70, "DowngradeCleanupInvalidOperation",
     false},
    {kShortcutsCreated, 73, "ShortcutsCreated", false},
    {kConfigureBrowserInDirectoryGranted, 78,
     "ConfigureBrowserInDirectoryGranted", false},
    {kConfigureBrowserInDirectoryFailed, 79,
     "ConfigureBrowserInDirectoryFailed", false},
};

TEST(InstallStatusTest, NumbersNamesAndSuccess) {
  std::set<int> numbers;
  std::set<std::string_view> names;
  for (const StatusCase& c : kStatuses) {
    // Tags every failed expectation with the row's number, since one loop checks all rows.
    SCOPED_TRACE(c.number);
    EXPECT_EQ(static_cast<int>(c.status), c.number);
    EXPECT_EQ(InstallStatusName(c.status), c.name);
    EXPECT_EQ(InstallUtil::IsSuccessStatus(c.status), c.success);
    // A success exits with 0 and anything else with its own number: the row for 30 expects 0, the
    // row for 7 expects 7.
    EXPECT_EQ(InstallUtil::GetInstallReturnCode(c.status),
              c.success ? 0 : c.number);
    // One name for one number.
    EXPECT_TRUE(numbers.insert(c.number).second);
    // insert reports false for a name already seen, so two rows sharing a name fail here even when
    // their numbers differ.
    EXPECT_TRUE(names.insert(c.name).second);
  }
}

// Numbers between and around the statuses have no name; the log shows them
// as unknown rather than as a neighbour's name.
TEST(InstallStatusTest, NumbersThatAreNoStatus) {
  std::set<int> known;
  for (const StatusCase& c : kStatuses) known.insert(c.number);
  // From -1 to 80 covers every gap inside the range and one number on each side of it, below 0 and
  // above the largest status, 79.
  for (int number = -1; number <= 80; ++number) {
    if (known.count(number)) continue;
    EXPECT_EQ(InstallStatusName(number), "unknown") << number;
  }
}

}  // namespace
}  // namespace installer
