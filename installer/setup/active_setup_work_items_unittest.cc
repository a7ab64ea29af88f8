/*
 * Runs the two work-item builders against the fixture's registry and checks the written values,
 * the rollback and the uninstall path. Each test first calls InitStates to pick the level, then
 * builds a list, runs Do and reads keys back through helpers that return nullopt for a missing key
 * or value. The app command key is always opened in the 32-bit view. Two tests go further: one
 * reruns the builders under injected platform failures, the other runs the whole OS-upgrade
 * handling with a child process standing in for the shortcut set-up.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/setup/active_setup_work_items.h"
#include "installer/setup/install.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/test/fault_sweep.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/environment.h"

namespace installer {
namespace {

using base::FilePath;
using test::InstallOptions;

// The tests open the app command key in this 32-bit view both when seeding a stale value and when
// reading results back.
constexpr win32::DWORD kWow64 = win32::KEY_WOW64_32KEY;

// True when the key opens for query in the given view; a missing key and any other open failure
// both give false.
bool KeyExists(win32::HKEY root, const std::u16string& path,
               win32::DWORD view = 0) {
  base::win::RegistryKey key;
  return key.Open(root, path.c_str(), win32::KEY_QUERY_VALUE | view) ==
         win32::ERROR_SUCCESS;
}

// The Windows form of a host path: the host's root is drive Z.
FilePath HostToWindows(const std::string& host_path) {
  // For example "/tmp/child" becomes Z:\tmp\child: the drive prefix goes in front, then every
  // forward slash is swapped for a backslash.
  std::u16string path = u"Z:" + base::UTF8ToWide(host_path);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  return FilePath(path);
}

class ActiveSetupWorkItemsTest : public test::InstallFixture {
 protected:
  // Returns nullopt when either the key cannot be opened or the value cannot be read, so a test
  // can tell a missing value from an empty string.
  std::optional<std::u16string> ReadString(win32::HKEY root,
                                           const std::u16string& key,
                                           const char16_t* name,
                                           win32::DWORD view = 0) const {
    base::win::RegistryKey reg;
    std::u16string value;
    if (reg.Open(root, key.c_str(), win32::KEY_QUERY_VALUE | view) !=
            win32::ERROR_SUCCESS ||
        reg.ReadValue(name, &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  // Same rule as ReadString for DWORD values; the start value 0 is never returned on failure.
  std::optional<win32::DWORD> ReadDword(win32::HKEY root,
                                        const std::u16string& key,
                                        const char16_t* name,
                                        win32::DWORD view = 0) const {
    base::win::RegistryKey reg;
    win32::DWORD value = 0;
    if (reg.Open(root, key.c_str(), win32::KEY_QUERY_VALUE | view) !=
            win32::ERROR_SUCCESS ||
        reg.ReadValueDW(name, &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  // Creates the machine's Active Setup key if needed and seeds its Version string, so a test can
  // start from an earlier installation's entry.
  void WriteActiveSetupVersion(const char16_t* version) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE,
                         GetActiveSetupKeyPath().c_str(), win32::KEY_SET_VALUE),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"Version", version), win32::ERROR_SUCCESS);
  }

  std::optional<std::u16string> ActiveSetup(const char16_t* name) const {
    return ReadString(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath(), name);
  }

  // The on-os-upgrade app command sits in the Commands subkey of the product state key.
  static std::u16string CommandKey() {
    return GetProductStateKeyPath() + u"\\Commands\\on-os-upgrade";
  }
};

TEST_F(ActiveSetupWorkItemsTest, SystemLevelWritesTheEntryAndRollsBack) {
  InitStates({.system_level = true});
  auto list = WorkItem::CreateWorkItemList();
  AddActiveSetupWorkItems(*installer_state_, base::Version("153.0.8010.52"),
                          list.get());
  ASSERT_TRUE(list->Do());

  EXPECT_EQ(ActiveSetup(u""), u"QUISK Browser");
  EXPECT_EQ(ActiveSetup(u"Localized Name"), u"QUISK Browser");
  // The expected StubPath has no mode or channel switch, so in this fixture
  // AppendModeAndChannelSwitches adds nothing.
  EXPECT_EQ(ActiveSetup(u"StubPath"),
            u"\"" + target_.value() +
                u"\\153.0.8010.52\\Installer\\lmrastp.exe\""
                u" --configure-user-settings --verbose-logging"
                u" --system-level");
  EXPECT_EQ(ReadDword(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath(),
                      u"IsInstalled"),
            1u);
  // With no earlier Version present, the update item writes 43,0,0,0.
  EXPECT_EQ(ActiveSetup(u"Version"), u"43,0,0,0");

  list->Rollback();
  // The key did not exist before Do, so rollback deletes it instead of leaving it empty.
  EXPECT_FALSE(KeyExists(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath()));
}

TEST_F(ActiveSetupWorkItemsTest, ReinstallKeepsACurrentVersion) {
  InitStates({.system_level = true});
  // An existing Version is kept as it is, even though the version being installed here is 2.0.0.0.
  WriteActiveSetupVersion(u"43,1,7,3");
  auto list = WorkItem::CreateWorkItemList();
  AddActiveSetupWorkItems(*installer_state_, base::Version("2.0.0.0"),
                          list.get());
  ASSERT_TRUE(list->Do());
  EXPECT_EQ(ActiveSetup(u"Version"), u"43,1,7,3");
}

TEST_F(ActiveSetupWorkItemsTest, UserLevelAddsNoActiveSetup) {
  InitStates({});
  auto list = WorkItem::CreateWorkItemList();
  AddActiveSetupWorkItems(*installer_state_, base::Version("2.0.0.0"),
                          list.get());
  ASSERT_TRUE(list->Do());
  // At user level the list stays empty, so Do succeeds and the machine key is never created.
  EXPECT_FALSE(KeyExists(win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath()));
}

TEST_F(ActiveSetupWorkItemsTest, OsUpgradeCommandAtEachLevel) {
  struct Case {
    InstallOptions options;
    const char16_t* switches;
  } cases[] = {
      {{}, u" --on-os-upgrade --verbose-logging --os-upgrade-versions=%1"},
      {{.system_level = true, .verbose_logging = false},
       u" --on-os-upgrade --system-level --verbose-logging"
       u" --os-upgrade-versions=%1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.system_level);
    InitStates(c.options);
    // A stale flag of an older version goes.
    base::win::RegistryKey stale;
    // A value left by an older version is seeded in the 32-bit view before the items run.
    ASSERT_EQ(stale.Create(installer_state_->root_key(), CommandKey().c_str(),
                           win32::KEY_SET_VALUE | kWow64),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(stale.WriteValue(u"WebAccessible", 1u), win32::ERROR_SUCCESS);
    stale.Close();

    auto list = WorkItem::CreateWorkItemList();
    AddOsUpgradeCommandWorkItems(*installer_state_,
                                 FilePath(u"C:\\Temp\\x\\setup.exe"),
                                 base::Version("153.0.8010.52"), list.get());
    ASSERT_TRUE(list->Do());
    const win32::HKEY root = installer_state_->root_key();
    EXPECT_EQ(ReadString(root, CommandKey(), u"CommandLine", kWow64),
              u"\"" + target_.value() +
                  u"\\153.0.8010.52\\Installer\\setup.exe\"" + c.switches);
    EXPECT_EQ(ReadDword(root, CommandKey(), u"AutoRunOnOSUpgrade", kWow64), 1u);
    // Do replaces the command's values, so the stale WebAccessible value is gone; rollback brings
    // it back and removes CommandLine again.
    EXPECT_EQ(ReadDword(root, CommandKey(), u"WebAccessible", kWow64),
              std::nullopt);
    list->Rollback();
    EXPECT_EQ(ReadDword(root, CommandKey(), u"WebAccessible", kWow64), 1u);
    EXPECT_EQ(ReadString(root, CommandKey(), u"CommandLine", kWow64),
              std::nullopt);
  }
}

TEST_F(ActiveSetupWorkItemsTest, UninstallRemovesTheOsUpgradeCommand) {
  InitStates({.system_level = true});
  auto install = WorkItem::CreateWorkItemList();
  AddOsUpgradeCommandWorkItems(*installer_state_, setup_path_,
                               base::Version("2.0.0.0"), install.get());
  ASSERT_TRUE(install->Do());
  ASSERT_TRUE(KeyExists(win32::HKEY_LOCAL_MACHINE, CommandKey(), kWow64));

  // What an uninstall passes: no set-up path and no version.
  InstallerState uninstall_state;
  base::CommandLine command(setup_path_);
  command.AppendSwitch("uninstall");
  // Initialized from a command line carrying --uninstall, so operation() reports UNINSTALL and the
  // builder takes the deletion branch.
  uninstall_state.Initialize(command, *prefs_, *found_state_);
  ASSERT_EQ(uninstall_state.operation(), InstallerState::UNINSTALL);
  auto removal = WorkItem::CreateWorkItemList();
  AddOsUpgradeCommandWorkItems(uninstall_state, FilePath(), base::Version(),
                               removal.get());
  ASSERT_TRUE(removal->Do());
  // Only the command key is removed; the product state key above it stays.
  EXPECT_FALSE(KeyExists(win32::HKEY_LOCAL_MACHINE, CommandKey(), kWow64));
  EXPECT_TRUE(
      KeyExists(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(), kWow64));
}

// Whatever platform call fails, the machine-wide registrations undo
// themselves completely.
TEST_F(ActiveSetupWorkItemsTest, RollbackRestoresAfterEachFault) {
  InitStates({.system_level = true});
  WriteActiveSetupVersion(u"43,1,7,3");
  // Names the two keys the sweep checks: the Active Setup key and the product state key in the
  // 32-bit view.
  test::SnapshotScope scope;
  scope.keys = {{win32::HKEY_LOCAL_MACHINE, GetActiveSetupKeyPath()},
                {win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(), kWow64}};
  const test::FaultSweepResult result =
      test::ExpectRollbackRestoresAfterEachFault(
          [this]() -> std::unique_ptr<WorkItem> {
            auto list = WorkItem::CreateWorkItemList();
            AddActiveSetupWorkItems(*installer_state_, base::Version("2.0.0.0"),
                                    list.get());
            AddOsUpgradeCommandWorkItems(*installer_state_, setup_path_,
                                         base::Version("2.0.0.0"), list.get());
            return list;
          },
          scope);
  // Requires the sweep to report a positive count of failed runs.
  EXPECT_GT(result.failed_runs, 0);
}

// The OS-upgrade operation re-registers Active Setup and raises the
// selective trigger, so that every user's stub runs again.
TEST_F(ActiveSetupWorkItemsTest, OsUpgradeBumpsTheSelectiveTrigger) {
  const FilePath children(u"C:\\children");
  ASSERT_TRUE(base::CreateDirectory(children));
  // The variable is set to a newly created directory before the OS-upgrade handling runs, and
  // cleared at the end of the test.
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_SETUP_CHILD_DIR",
                                             children.value().c_str()));
  // The child stands in for the shortcut set-up that the operation starts.
  setup_path_ = HostToWindows(INSTALLER_SETUP_CHILD_PATH);
  write_setup_ = false;
  InitStates({.system_level = true});
  WriteActiveSetupVersion(u"43,1,7,3");

  HandleOsUpgrade(*installer_state_, base::Version("2.0.0.0"), setup_path_);
  EXPECT_EQ(ActiveSetup(u"Version"), u"43,1,8,3");
  EXPECT_EQ(ActiveSetup(u"StubPath"),
            u"\"" + target_.value() +
                u"\\2.0.0.0\\Installer\\lmrastp.exe\""
                u" --configure-user-settings --verbose-logging"
                u" --system-level");
  win32::SetEnvironmentVariableW(u"QUISK_SETUP_CHILD_DIR", nullptr);
}

}  // namespace
}  // namespace installer
