/*
 * Tests InstallerState under a machine test fixture with an elevated administrator token and
 * scoped install details. Each test builds an InstallationState from the registry, initialises an
 * InstallerState with switches and JSON preferences, and checks what was derived: level and root
 * key, MSI flag, target path, critical-update version, current version, installer directory, and
 * the progress and result values written to the product state key.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/base_paths_win.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/path_service.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/installation_state.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

class InstallerStateTest : public win32::test::MachineTest {
 protected:
  // Opens the product state key at the chosen level in the 32-bit view. Tests write version and
  // MSI values there for InstallationState to read, and read back the progress and result values.
  static base::win::RegistryKey StateKey(bool system_level) {
    return base::win::RegistryKey(
        system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER,
        GetProductStateKeyPath().c_str(),
        win32::KEY_SET_VALUE | win32::KEY_QUERY_VALUE |
            win32::KEY_CREATE_SUB_KEY | win32::KEY_WOW64_32KEY);
  }

  // A command line for a fixed setup.exe carrying each named switch without a value.
  static base::CommandLine Switches(std::initializer_list<const char*> names) {
    base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
    for (const char* name : names) command_line.AppendSwitch(name);
    return command_line;
  }

  // Elevation lets system-level writes succeed; the last test drops it to check that a refused
  // write is ignored.
  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  ScopedInstallDetails details_;
};

TEST_F(InstallerStateTest, InitializeReadsLevelOperationAndPreferences) {
  struct Case {
    const char* preferences;
    bool uninstall;
    InstallerState::Level level;
    InstallerState::Operation operation;
    bool verbose;
    bool msi;
  } cases[] = {
      {"{}", false, InstallerState::USER_LEVEL,
       InstallerState::SINGLE_INSTALL_OR_UPDATE, false, false},
      // System level even though nothing is installed there yet.
      {R"({"distribution":{"system_level":true,"verbose_logging":true}})", true,
       InstallerState::SYSTEM_LEVEL, InstallerState::UNINSTALL, true, false},
      {R"({"distribution":{"msi":true}})", false, InstallerState::USER_LEVEL,
       InstallerState::SINGLE_INSTALL_OR_UPDATE, false, true},
  };
  // The second row asks for system level and an uninstall while nothing is installed, so the level
  // comes from the preference alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences);
    InstallationState installation;
    installation.Initialize();
    InstallerState state;
    state.Initialize(c.uninstall ? Switches({"uninstall"}) : Switches({}),
                     InitialPreferences(c.preferences), installation);
    EXPECT_EQ(c.level, state.level());
    EXPECT_EQ(c.level == InstallerState::SYSTEM_LEVEL, state.IsSystemLevel());
    EXPECT_EQ(c.level == InstallerState::SYSTEM_LEVEL
                  ? win32::HKEY_LOCAL_MACHINE
                  : win32::HKEY_CURRENT_USER,
              state.root_key());
    EXPECT_EQ(c.operation, state.operation());
    EXPECT_EQ(c.verbose, state.verbose_logging());
    EXPECT_EQ(c.msi, state.is_msi());
    EXPECT_EQ(GetProductStateKeyPath(), state.state_key());
    // The default install path resolves to an absolute directory here, so every row has a target.
    EXPECT_TRUE(state.target_path().IsAbsolute())
        << state.target_path().AsUTF8Unsafe();
    EXPECT_FALSE(state.critical_update_version().IsValid());

    // Clear resets every field that is checked; the stage is not among them.
    state.Clear();
    EXPECT_EQ(InstallerState::UNKNOWN_LEVEL, state.level());
    EXPECT_EQ(nullptr, state.root_key());
    EXPECT_EQ(InstallerState::UNINITIALIZED, state.operation());
    EXPECT_TRUE(state.target_path().empty());
    EXPECT_TRUE(state.state_key().empty());
    EXPECT_FALSE(state.is_msi());
  }
}

TEST_F(InstallerStateTest, MsiFlagOfTheInstalledProductAtTheSameLevel) {
  base::win::RegistryKey key = StateKey(/*system_level=*/false);
  // The installed product is written at user level only, so only the user-level state may report
  // MSI.
  key.WriteValue(u"pv", u"1.0.0.0");
  key.WriteValue(u"msi", win32::DWORD{1});
  InstallationState installation;
  installation.Initialize();
  for (bool system_level : {false, true}) {
    InstallerState state;
    state.Initialize(Switches({}),
                     InitialPreferences(system_level ? R"({"distribution":{
                                                "system_level":true}})"
                                                     : "{}"),
                     installation);
    // The system-level state does not take the flag of the user-level product.
    EXPECT_EQ(!system_level, state.is_msi()) << system_level;
  }
}

TEST_F(InstallerStateTest, NoBaseFolderMeansNoTarget) {
  base::FilePath local_app_data;
  ASSERT_TRUE(
      base::PathService::Get(base::LOCAL_APP_DATA_DIR, &local_app_data));
  // With the local app data folder gone, a user-level Initialize gets no absolute path, and both
  // the target and the installer directory stay empty.
  ASSERT_TRUE(base::DeletePathRecursively(local_app_data));
  InstallationState installation;
  installation.Initialize();
  InstallerState state;
  state.Initialize(Switches({}), InitialPreferences("{}"), installation);
  EXPECT_TRUE(state.target_path().empty());
  EXPECT_TRUE(state.GetInstallerDirectory(base::Version("1.2.3.4")).empty());
}

// Rows: 2.0 from 1.0 to 3.0 gives 2.0; already at 2.0 gives none; stopping at 1.5 gives none; a
// first install to 3.0 or exactly to 2.0 gives 2.0; a switch that does not parse gives none.
TEST_F(InstallerStateTest, CriticalUpdateVersionSwitch) {
  struct Case {
    const char* value;
    const char* current;
    const char* next;
    const char* expected;  // empty: invalid
  } cases[] = {
      {"2.0", "1.0", "3.0", "2.0"}, {"2.0", "2.0", "3.0", ""},
      {"2.0", "1.0", "1.5", ""},    {"2.0", "", "3.0", "2.0"},  // first install
      {"2.0", "", "2.0", "2.0"},    {"not.a.version", "1.0", "3.0", ""},
  };
  InstallationState installation;
  installation.Initialize();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.value << " " << c.current << " " << c.next);
    base::CommandLine command_line(base::FilePath(u"C:\\setup.exe"));
    command_line.AppendSwitchASCII("critical-update-version", c.value);
    InstallerState state;
    state.Initialize(command_line, InitialPreferences("{}"), installation);
    const base::Version result = state.DetermineCriticalVersion(
        base::Version(c.current), base::Version(c.next));
    // An empty string stands for an invalid result.
    EXPECT_EQ(c.expected, result.IsValid() ? result.GetString() : "");
  }
}

TEST_F(InstallerStateTest,
       CurrentVersionIsThePreviousOneWhileARenameIsPending) {
  InstallationState empty;
  empty.Initialize();
  InstallerState state;
  state.Initialize(Switches({}), InitialPreferences("{}"), empty);
  // With nothing installed the current version is invalid.
  EXPECT_FALSE(state.GetCurrentVersion(empty).IsValid());

  base::win::RegistryKey key = StateKey(/*system_level=*/false);
  key.WriteValue(u"pv", u"2.0.0.0");
  key.WriteValue(u"opv", u"1.0.0.0");
  InstallationState installation;
  // A new InstallationState is built after each registry change, so each check sees the current
  // values.
  installation.Initialize();
  // With no new_lumora.exe in the target, the recorded new version 2.0 is current even though an
  // old version is recorded.
  EXPECT_EQ("2.0.0.0", state.GetCurrentVersion(installation).GetString());

  // The target directory may not exist yet, and the marker file needs it.
  ASSERT_TRUE(base::CreateDirectory(state.target_path()));
  ASSERT_TRUE(
      base::WriteFile(state.target_path().Append(u"new_lumora.exe"), "x"));
  EXPECT_EQ("1.0.0.0", state.GetCurrentVersion(installation).GetString());

  // Without a recorded previous version the new one is all there is.
  key.DeleteValue(u"opv");
  InstallationState without_opv;
  without_opv.Initialize();
  EXPECT_EQ("2.0.0.0", state.GetCurrentVersion(without_opv).GetString());
}

TEST_F(InstallerStateTest, InstallerDirectoryIsBelowTheVersion) {
  InstallationState installation;
  installation.Initialize();
  InstallerState state;
  state.Initialize(Switches({}), InitialPreferences("{}"), installation);
  EXPECT_EQ(state.target_path().Append(u"1.2.3.4").Append(u"Installer"),
            state.GetInstallerDirectory(base::Version("1.2.3.4")));
}

TEST_F(InstallerStateTest, StagesWriteTheirProgressAndSurviveInitialize) {
  // Each entry is stage / 11 * 95 + 5, rounded; for example stage 1 gives 13.6, so 14, and stage 2
  // gives 22.3, so 22.
  const win32::DWORD expected[] = {5,  14, 22, 31, 40, 48,
                                   57, 65, 74, 83, 91, 100};
  for (int stage = NO_STAGE; stage < NUM_STAGES; ++stage)
    EXPECT_EQ(expected[stage], InstallerState::ProgressForStage(stage))
        << stage;

  InstallationState installation;
  installation.Initialize();
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level);
    InstallerState state;
    state.Initialize(Switches({}),
                     InitialPreferences(system_level ? R"({"distribution":{
                                                "system_level":true}})"
                                                     : "{}"),
                     installation);
    state.SetStage(UNPACKING);
    win32::DWORD progress = 0;
    EXPECT_EQ(
        win32::ERROR_SUCCESS,
        StateKey(system_level).ReadValueDW(u"InstallerProgress", &progress));
    // 31 is the progress for UNPACKING, stage 3.
    EXPECT_EQ(31u, progress);
    // Initializing again, even at another level, leaves the recorded stage untouched.
    state.Initialize(Switches({}), InitialPreferences("{}"), installation);
    EXPECT_EQ(UNPACKING, state.stage());
  }
}

TEST_F(InstallerStateTest, WriteInstallerResultWritesTheResultValues) {
  InstallationState installation;
  installation.Initialize();
  InstallerState state;
  state.Initialize(Switches({}), InitialPreferences("{}"), installation);
  const std::u16string launch = u"\"C:\\lumora.exe\" --from-installer";
  state.WriteInstallerResult(kInstallFailed, /*message_id=*/0, &launch);
  base::win::RegistryKey key = StateKey(false);
  win32::DWORD result = 0, error = 0;
  std::u16string command;
  EXPECT_EQ(win32::ERROR_SUCCESS, key.ReadValueDW(u"InstallerResult", &result));
  EXPECT_EQ(win32::ERROR_SUCCESS, key.ReadValueDW(u"InstallerError", &error));
  EXPECT_EQ(win32::ERROR_SUCCESS,
            key.ReadValue(u"InstallerSuccessLaunchCmdLine", &command));
  // These are the numbers InstallUtil::WriteInstallerResult records for kInstallFailed with
  // message id 0.
  EXPECT_EQ(1u, result);
  EXPECT_EQ(7u, error);
  EXPECT_EQ(launch, command);

  // A refused write is ignored, not reported.
  win32::test::ScopedTokenSettings user{
      win32::test::AdministratorSettings(/*elevated=*/false)};
  InstallerState system_state;
  system_state.Initialize(
      Switches({}),
      InitialPreferences(R"({"distribution":{"system_level":true}})"),
      installation);
  // The system-level key cannot be written without elevation; the test requires only that both
  // calls return without failing it.
  system_state.WriteInstallerResult(kFirstInstallSuccess, 0, nullptr);
  system_state.SetStage(FINISHING);
}

}  // namespace
}  // namespace installer
