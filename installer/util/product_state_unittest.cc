/*
 * Tests for ProductState and InstallationState, run against a test machine so registry keys and
 * directories can be made freely. Each test writes raw values into the product state key through
 * StateKey, calls Initialize for one or both levels, and checks what the getters return. The cases
 * cover a missing key, an unparsable version, every value read at both levels, the uninstall
 * command built from a version directory when none is stored, and the machine-level search for an
 * MSI uninstall entry by display name. The fixture's members live for the whole test, so every
 * write a test makes is seen by every later read in it.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/product_state.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// Parent of the uninstall entries under HKEY_LOCAL_MACHINE; the MSI test makes its entries here
// for FindMsiProductGuidByDisplayName to scan.
constexpr char16_t kUninstallRoot[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Written without braces because product_guid() returns this form; tests add the braces where a
// key name needs them.
constexpr char16_t kGuid[] = u"12345678-ABCD-EF01-2345-6789ABCDEF01";

// Same mapping as the flag passed to Initialize: true means machine level.
win32::HKEY RootFor(bool system_level) {
  return system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
}

class ProductStateTest : public win32::test::MachineTest {
 protected:
  // A handle to the product state key at the chosen level in the 32-bit registry view, with rights
  // to set values and to add sub-keys such as Commands.
  base::win::RegistryKey StateKey(bool system_level) {
    return base::win::RegistryKey(
        RootFor(system_level), GetProductStateKeyPath().c_str(),
        win32::KEY_SET_VALUE | win32::KEY_CREATE_SUB_KEY |
            win32::KEY_WOW64_32KEY);
  }

  // Members are built in declaration order, so the elevated administrator token is in place before
  // the install details.
  win32::test::ScopedTokenSettings token_{
      win32::test::AdministratorSettings(/*elevated=*/true)};
  ScopedInstallDetails details_;
};

TEST_F(ProductStateTest, MissingKeyGivesAClearedState) {
  // Nothing is written at either level, so each getter must show the cleared state, and
  // GetUsageStats must report false.
  for (bool system_level : {false, true}) {
    ProductState state;
    EXPECT_FALSE(state.Initialize(system_level));
    EXPECT_EQ(nullptr, state.version());
    EXPECT_TRUE(state.commands().commands().empty());
    EXPECT_TRUE(state.uninstall_command().GetProgram().empty());
    EXPECT_FALSE(state.is_msi());
    win32::DWORD value = 0;
    EXPECT_FALSE(state.GetUsageStats(&value));
  }
  // With no version at either level, InstallationState exposes no product at all.
  InstallationState installation;
  EXPECT_FALSE(installation.Initialize());
  EXPECT_EQ(nullptr, installation.GetProductState(false));
  EXPECT_EQ(nullptr, installation.GetProductState(true));
}

// A pv that does not parse as a version makes Initialize return false, yet the other values, such
// as brand, are still read; InstallationState then reports nothing for that level.
TEST_F(ProductStateTest, UnparsableVersionMeansNothingInstalled) {
  base::win::RegistryKey key = StateKey(false);
  key.WriteValue(u"pv", u"1.2.x");
  key.WriteValue(u"brand", u"QUSK");
  key.WriteValue(u"UninstallString", u"C:\\setup.exe");
  ProductState state;
  EXPECT_FALSE(state.Initialize(false));
  EXPECT_EQ(u"QUSK", state.brand());
  InstallationState installation;
  installation.Initialize();
  EXPECT_EQ(nullptr, installation.GetProductState(false));
}

TEST_F(ProductStateTest, ReadsEveryValueAtBothLevels) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level);
    base::win::RegistryKey key = StateKey(system_level);
    // A different pv per level shows that the two levels are read from separate keys and not
    // mixed.
    key.WriteValue(u"pv", system_level ? u"2.0.0.1" : u"1.0.0.1");
    key.WriteValue(u"opv", u"0.9");
    key.WriteValue(u"channel", u"beta");
    key.WriteValue(u"brand", u"QUSK");
    key.WriteValue(u"oeminstall", u"1");
    key.WriteValue(u"usagestats", 1u);
    key.WriteValue(u"eulaaccepted", 0u);
    key.WriteValue(u"msi", 1u);
    key.WriteValue(u"UninstallString",
                   u"C:\\Program Files\\Q B\\1.0\\Installer\\setup.exe");
    key.WriteValue(u"UninstallArguments", u"--uninstall --system-level");
    // Any letter case; the braces go.
    key.WriteValue(
        (u"enterpriseproduct{" + std::u16string(kGuid) + u"}").c_str(), u"");
    // Each app command is a sub-key of Commands with its own values.
    base::win::RegistryKey command(key.Handle(), u"Commands\\on-os-upgrade",
                                   win32::KEY_SET_VALUE |
                                       win32::KEY_WOW64_32KEY);
    command.WriteValue(u"CommandLine", u"\"C:\\setup.exe\" --on-os-upgrade");
    command.WriteValue(u"AutoRunOnOSUpgrade", 1u);

    ProductState state;
    ASSERT_TRUE(state.Initialize(system_level));
    EXPECT_EQ(system_level ? "2.0.0.1" : "1.0.0.1",
              state.version()->GetString());
    ASSERT_NE(nullptr, state.old_version());
    EXPECT_EQ("0.9", state.old_version()->GetString());
    EXPECT_EQ(u"beta", state.channel());
    EXPECT_EQ(u"QUSK", state.brand());
    std::u16string oem;
    EXPECT_TRUE(state.GetOemInstall(&oem));
    EXPECT_EQ(u"1", oem);
    // The value starts at 7, so a getter that left it untouched would fail; eulaaccepted is 0, so
    // a present zero must still make GetEulaAccepted return true.
    win32::DWORD value = 7;
    EXPECT_TRUE(state.GetUsageStats(&value));
    EXPECT_EQ(1u, value);
    EXPECT_TRUE(state.GetEulaAccepted(&value));
    EXPECT_EQ(0u, value);
    EXPECT_TRUE(state.is_msi());
    // The lower-case enterpriseproduct prefix is still recognised, and the GUID comes back without
    // its braces.
    EXPECT_EQ(kGuid, state.product_guid());
    EXPECT_EQ(u"C:\\Program Files\\Q B\\1.0\\Installer\\setup.exe",
              state.uninstall_command().GetProgram().value());
    EXPECT_TRUE(state.uninstall_command().HasSwitch("uninstall"));
    EXPECT_TRUE(state.uninstall_command().HasSwitch("system-level"));
    AppCommand app_command;
    ASSERT_TRUE(state.commands().Get(u"on-os-upgrade", &app_command));
    EXPECT_TRUE(app_command.is_auto_run_on_os_upgrade());
  }
  // After the loop both levels hold a parsable pv, so InstallationState returns a product for
  // each, with its own version.
  InstallationState installation;
  EXPECT_TRUE(installation.Initialize());
  EXPECT_EQ("1.0.0.1",
            installation.GetProductState(false)->version()->GetString());
  EXPECT_EQ("2.0.0.1",
            installation.GetProductState(true)->version()->GetString());
}

TEST_F(ProductStateTest, BuildsTheUninstallCommandWhenValuesAreAbsent) {
  // Both cases are machine level and differ in version, so the directory made by the first case
  // does not exist for the second.
  struct Case {
    bool system_level;
    const char16_t* channel;
    const char16_t* version;
  } cases[] = {
      {true, u"beta", u"1.2.3.4"},
      {true, nullptr, u"1.2.3.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel ? "channel" : "no channel");
    base::win::RegistryKey key = StateKey(c.system_level);
    key.WriteValue(u"pv", c.version);
    if (c.channel) {
      key.WriteValue(u"channel", c.channel);
    } else {
      // The key is shared across iterations, so the channel written by the first case must be
      // removed here.
      key.DeleteValue(u"channel");
    }
    ProductState without_directory;
    ASSERT_TRUE(without_directory.Initialize(c.system_level));
    // With no UninstallString and no version directory on disk, no program is set.
    EXPECT_TRUE(without_directory.uninstall_command().GetProgram().empty());

    // Expected layout: Program Files, then the product path name, then Application, then the
    // version, then Installer\setup.exe.
    const base::FilePath version_dir = base::FilePath(u"C:\\Program Files")
                                           .Append(GetProductPathName())
                                           .Append(u"Application")
                                           .Append(c.version);
    ASSERT_TRUE(base::CreateDirectory(version_dir));
    ProductState state;
    ASSERT_TRUE(state.Initialize(c.system_level));
    const base::CommandLine& command = state.uninstall_command();
    EXPECT_EQ(version_dir.Append(u"Installer").Append(u"setup.exe").value(),
              command.GetProgram().value());
    EXPECT_TRUE(command.HasSwitch("uninstall"));
    // The channel switch appears only when a channel value was written, and it carries that value.
    EXPECT_EQ(c.channel ? std::u16string(c.channel) : std::u16string(),
              command.GetSwitchValueNative("channel"));
    EXPECT_EQ(c.channel != nullptr, command.HasSwitch("channel"));
    EXPECT_EQ(c.system_level, command.HasSwitch("system-level"));
    // verbose-logging is always added, and msi is absent because this product was not found to be
    // MSI.
    EXPECT_TRUE(command.HasSwitch("verbose-logging"));
    EXPECT_FALSE(command.HasSwitch("msi"));
  }
}

TEST_F(ProductStateTest, MachineLevelFindsTheMsiProductByDisplayName) {
  base::win::RegistryKey key = StateKey(true);
  key.WriteValue(u"pv", u"1.2.3.4");
  key.WriteValue(u"UninstallString", u"C:\\x\\setup.exe");
  key.WriteValue(u"UninstallArguments", u"--uninstall");
  // Other entries: not braced, another name.
  base::win::RegistryKey(
      win32::HKEY_LOCAL_MACHINE,
      (std::u16string(kUninstallRoot) + u"QUISK Browser").c_str(),
      win32::KEY_SET_VALUE)
      .WriteValue(u"DisplayName",
                  InstallUtil::GetLocalizedProductName().c_str());
  // A braced entry whose name differs must be skipped.
  base::win::RegistryKey(win32::HKEY_LOCAL_MACHINE,
                         (std::u16string(kUninstallRoot) +
                          u"{00000000-0000-0000-0000-000000000001}")
                             .c_str(),
                         win32::KEY_SET_VALUE)
      .WriteValue(u"DisplayName", u"Something else");
  // The braced entry with kGuid and the product's display name is the one the search should find.
  base::win::RegistryKey(
      win32::HKEY_LOCAL_MACHINE,
      (std::u16string(kUninstallRoot) + u"{" + kGuid + u"}").c_str(),
      win32::KEY_SET_VALUE)
      .WriteValue(u"DisplayName",
                  InstallUtil::GetLocalizedProductName().c_str());

  ProductState state;
  ASSERT_TRUE(state.Initialize(true));
  // No msi value was written, yet the display-name search alone marks the product as MSI and adds
  // --msi to the uninstall command.
  EXPECT_TRUE(state.is_msi());
  EXPECT_EQ(kGuid, state.product_guid());
  EXPECT_TRUE(state.uninstall_command().HasSwitch("msi"));

  // The user level never looks.
  base::win::RegistryKey user = StateKey(false);
  // Even with the matching machine entry still present, a user-level product stays non-MSI.
  user.WriteValue(u"pv", u"1.2.3.4");
  ProductState user_state;
  ASSERT_TRUE(user_state.Initialize(false));
  EXPECT_FALSE(user_state.is_msi());
  EXPECT_EQ(u"", user_state.product_guid());

  // A known GUID whose entry has another name gives way to the entry that
  // has the name.
  EXPECT_EQ(u"00000000-0000-0000-0000-000000000001",
            FindMsiProductGuidByDisplayName(u"Something else", kGuid));
  // No entry has this name, so the result is empty even though a known GUID was given.
  EXPECT_EQ(u"", FindMsiProductGuidByDisplayName(u"Nothing", kGuid));
  // The known GUID's entry has the asked-for name, so it wins over scanning.
  EXPECT_EQ(kGuid, FindMsiProductGuidByDisplayName(
                       InstallUtil::GetLocalizedProductName(), kGuid));
}

}  // namespace
}  // namespace installer
