#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/downgrade_cleanup.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char16_t kTemplateOfTwo[] =
    u"\"C:\\app\\9.0\\Installer\\setup.exe\" "
    u"--cleanup-for-downgrade-version=$1 --cleanup-for-downgrade-operation=$2";

// The set-up program itself, which answers the clean-up switches.
std::u16string SetupExe() {
  return u"\"" + win32::ToWindowsPath(SETUP_EXE_PATH) + u"\"";
}

class DowngradeCleanupTest : public win32::test::MachineTest {
 protected:
  // Stores the two values a newer installation leaves; null leaves one out.
  void Store(const char16_t* lowest, const char16_t* command_template) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_CURRENT_USER,
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
              win32::ERROR_SUCCESS);
    if (lowest) {
      ASSERT_EQ(key.WriteValue(u"CleanInstallRequiredForVersionBelow", lowest),
                win32::ERROR_SUCCESS);
    }
    if (command_template) {
      ASSERT_EQ(key.WriteValue(u"DowngradeCleanupCommand", command_template),
                win32::ERROR_SUCCESS);
    }
  }

  void Clear() {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_CURRENT_USER,
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
              win32::ERROR_SUCCESS);
    key.DeleteValue(u"CleanInstallRequiredForVersionBelow");
    key.DeleteValue(u"DowngradeCleanupCommand");
  }

  // Whether an item was added for installing |version|, and the list.
  bool Add(const char* version) {
    list_ = WorkItem::CreateWorkItemList();
    return AddDowngradeCleanupWorkItems(base::Version(version), list_.get());
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  std::unique_ptr<WorkItemList> list_;
};

struct DecisionCase {
  const char16_t* lowest;
  const char16_t* command_template;
  const char* installing;
  bool added;
  const char* error;
};

TEST_F(DowngradeCleanupTest, ItemOnlyBelowTheStoredVersion) {
  const DecisionCase kCases[] = {
      {u"85.0.4169.0", kTemplateOfTwo, "84.0.1.0", true, nullptr},
      {u"85.0.4169.0", kTemplateOfTwo, "85.0.4169.0", false, nullptr},
      {u"85.0.4169.0", kTemplateOfTwo, "153.0.8010.52", false, nullptr},
      // Missing or unusable values: nothing, silently.
      {nullptr, kTemplateOfTwo, "84.0.1.0", false, nullptr},
      {u"", kTemplateOfTwo, "84.0.1.0", false, nullptr},
      {u"eighty-five", kTemplateOfTwo, "84.0.1.0", false, nullptr},
      // Narrowed to 8 bits this would read "95.0.0.0".
      {u"9\u0135.0.0.0", kTemplateOfTwo, "84.0.1.0", false, nullptr},
      {u"85.0.4169.0", nullptr, "84.0.1.0", false, nullptr},
      {u"85.0.4169.0", u"", "84.0.1.0", false, nullptr},
      // A template that does not hold exactly the two placeholders.
      {u"85.0.4169.0", u"setup.exe --cleanup-for-downgrade-version=$1",
       "84.0.1.0", false,
       "Unable to format the downgrade cleanup command \"setup.exe "
       "--cleanup-for-downgrade-version=$1\""},
      {u"85.0.4169.0", u"setup.exe $1 $2 $3", "84.0.1.0", false,
       "Unable to format the downgrade cleanup command \"setup.exe $1 $2 "
       "$3\""},
  };
  for (const DecisionCase& c : kCases) {
    SCOPED_TRACE(std::string(c.installing) + " over " +
                 (c.lowest ? base::UTF16ToUTF8(c.lowest) : "(none)"));
    Clear();
    Store(c.lowest, c.command_template);
    test::LogCapture log;
    EXPECT_EQ(Add(c.installing), c.added);
    if (c.error) {
      EXPECT_TRUE(log.Contains(c.error));
    } else {
      EXPECT_EQ(log.Count("Unable to format"), 0);
    }
  }
}

TEST_F(DowngradeCleanupTest, FormatReplacesVersionAndOperation) {
  const base::Version version("84.0.1.0");
  EXPECT_EQ(FormatDowngradeCleanupCommand(kTemplateOfTwo, version, u"cleanup"),
            u"\"C:\\app\\9.0\\Installer\\setup.exe\" "
            u"--cleanup-for-downgrade-version=84.0.1.0 "
            u"--cleanup-for-downgrade-operation=cleanup");
  EXPECT_EQ(FormatDowngradeCleanupCommand(u"a $2 $1 $$2", version, u"revert"),
            u"a revert 84.0.1.0 $2");
  for (const char16_t* bad : {u"a $1", u"a $1 $2 $1", u"a"}) {
    EXPECT_EQ(FormatDowngradeCleanupCommand(bad, version, u"cleanup"), u"")
        << base::UTF16ToUTF8(bad);
  }
}

TEST_F(DowngradeCleanupTest, TemplateFollowsLevelAndLogging) {
  struct Case {
    bool system_level;
    bool verbose;
    const char16_t* expected;
  } const kCases[] = {
      {false, false,
       u"\"C:\\app\\2.0\\Installer\\setup.exe\" "
       u"--cleanup-for-downgrade-version=$1 "
       u"--cleanup-for-downgrade-operation=$2"},
      {true, true,
       u"\"C:\\app\\2.0\\Installer\\setup.exe\" "
       u"--cleanup-for-downgrade-version=$1 "
       u"--cleanup-for-downgrade-operation=$2 --system-level "
       u"--verbose-logging"},
  };
  for (const Case& c : kCases) {
    ScopedInstallDetails details(c.system_level);
    InitialPreferences preferences(
        std::string("{\"distribution\": {\"system_level\": ") +
        (c.system_level ? "true" : "false") +
        ", \"verbose_logging\": " + (c.verbose ? "true" : "false") + "}}");
    InstallationState installation;
    installation.Initialize();
    InstallerState state;
    state.Initialize(base::CommandLine(FilePath(u"C:\\setup.exe")), preferences,
                     installation);
    EXPECT_EQ(BuildDowngradeCleanupCommandTemplate(
                  FilePath(u"C:\\app\\2.0\\Installer\\setup.exe"), state),
              c.expected);
  }
}

// The set-up answers a clean-up of a valid version with 67 and its revert
// with 69: the item runs both without complaint.
TEST_F(DowngradeCleanupTest, ChildThatSucceeds) {
  Store(u"85.0.4169.0", (SetupExe() + u" --cleanup-for-downgrade-version=$1 "
                                      u"--cleanup-for-downgrade-operation=$2")
                            .c_str());
  ASSERT_TRUE(Add("84.0.1.0"));
  test::LogCapture log;
  EXPECT_TRUE(list_->Do());
  list_->Rollback();
  EXPECT_TRUE(list_->rollback_complete());
  EXPECT_EQ(log.Count("failed with exit code"), 0);
  EXPECT_EQ(log.Count("Failed to launch"), 0);
}

// A child ending with 68 fails the item, so the list fails; the list's
// rollback runs the revert command, whose own failure is logged and makes
// the rollback incomplete.
TEST_F(DowngradeCleanupTest, ChildEndingWith68FailsTheListAndIsReverted) {
  // The set-up answers 68 for a revert of a version it cannot read; the
  // placeholders ride along as arguments of their own.
  const std::u16string command_template =
      SetupExe() + u" --cleanup-for-downgrade-version=none "
                   u"--cleanup-for-downgrade-operation=revert --asked=$1,$2";
  Store(u"85.0.4169.0", command_template.c_str());
  list_ = WorkItem::CreateWorkItemList();
  // An earlier change of the same install, undone by the same rollback.
  list_->AddSetRegStringValueWorkItem(
      win32::HKEY_CURRENT_USER, GetProductStateKeyPath(),
      win32::KEY_WOW64_32KEY, u"pv", u"84.0.1.0", true);
  ASSERT_TRUE(
      AddDowngradeCleanupWorkItems(base::Version("84.0.1.0"), list_.get()));
  test::LogCapture log;
  EXPECT_FALSE(list_->Do());
  const std::string cleanup =
      base::UTF16ToUTF8(SetupExe()) +
      " --cleanup-for-downgrade-version=none "
      "--cleanup-for-downgrade-operation=revert --asked=84.0.1.0,";
  EXPECT_TRUE(log.Contains("Downgrade cleanup process \"" + cleanup +
                           "cleanup\" failed with exit code 68"));
  EXPECT_EQ(log.Count("undo process"), 0);

  list_->Rollback();
  EXPECT_TRUE(log.Contains("Downgrade cleanup undo process \"" + cleanup +
                           "revert\" failed with exit code 68"));
  // What the clean-up did may still be there: the rollback says so.
  EXPECT_FALSE(list_->rollback_complete());
  base::win::RegistryKey key(win32::HKEY_CURRENT_USER,
                             GetProductStateKeyPath().c_str(),
                             win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
  EXPECT_FALSE(key.HasValue(u"pv"));
}

// The stored text is split into arguments by the platform's rules and run
// directly: text that a shell would read as a second command stays an
// argument of the set-up.
TEST_F(DowngradeCleanupTest, StoredCommandNeverReachesAShell) {
  const std::string marker = machine_root() + "/shell-ran";
  const std::u16string command =
      SetupExe() +
      u" --cleanup-for-downgrade-version=84.0.1.0 "
      u"--cleanup-for-downgrade-operation=cleanup ; touch " +
      base::UTF8ToWide(marker) + u" && touch " + base::UTF8ToWide(marker);
  EXPECT_TRUE(LaunchDowngradeCleanup(command));
  EXPECT_NE(access(marker.c_str(), F_OK), 0);

  test::LogCapture log;
  EXPECT_FALSE(LaunchDowngradeCleanup(u"C:\\missing\\setup.exe --x"));
  EXPECT_TRUE(log.Contains(
      "Failed to launch child process \"C:\\missing\\setup.exe --x\""));
}

}  // namespace
}  // namespace installer
