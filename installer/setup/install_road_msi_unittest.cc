// The install road's hand-over to Windows Installer's records when the
// product was installed through an MSI package and no properties child is
// asked for: the values are written in the set-up's own process.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/unpack_and_install.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

// Only the product code's text; the test puts braces around it both in the product state's
// "EnterpriseProduct{...}" value name and in the Uninstall key name, so the two records name the
// same product.
constexpr char16_t kProduct[] = u"12345678-ABCD-4EF0-9123-456789ABCDEF";

class InstallRoadMsiTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Each test gets its own host directory holding a "setup" folder with a setup.exe of 5000 zero
    // bytes; setup_exe_ is that file's Windows path, given to HandleInstall as the running set-up.
    host_ = win32::test::MakeHostTempDir("install_road_msi");
    ASSERT_EQ(test::QuietShell("mkdir -p '" + host_ +
                               "/setup' && (head -c "
                               "5000 /dev/zero > '" +
                               host_ + "/setup/setup.exe')"),
              0);
    setup_exe_ = base::FilePath(win32::ToWindowsPath(host_ + "/setup"))
                     .Append(u"setup.exe");
  }
  // Removes the whole host directory, the packed sample in "pack" included.
  void TearDown() override { test::QuietShell("rm -rf '" + host_ + "'"); }

  // Installs `version` from beside the set-up, without starting the
  // browser.
  InstallStatus Install(const std::string& version) {
    // The archive is copied next to setup.exe because the command line carries only the
    // installerdata switch, so HandleInstall has no archive switch to go by.
    EXPECT_TRUE(test::PackSampleBrowser(host_ + "/pack", version));
    EXPECT_EQ(test::QuietShell("cp '" + host_ + "/pack/lumora.packed.7z' '" +
                               host_ + "/setup/'"),
              0);
    // The same preferences file is written again on each call, so both installs read the same
    // distribution settings.
    const base::FilePath prefs(u"C:\\Users\\Public\\prefs.json");
    EXPECT_TRUE(base::WriteFile(
        prefs, R"({"distribution": {"do_not_launch_lumora": true}})"));
    base::CommandLine command_line;
    command_line.AppendSwitchPath("installerdata", prefs);
    // All three states are built anew for each call, installation before installer state, which is
    // initialized from it; the second call therefore starts from what the first one installed.
    InitialPreferences preferences(command_line);
    InstallationState installation;
    installation.Initialize();
    InstallerState installer_state;
    installer_state.Initialize(command_line, preferences, installation);
    return HandleInstall(installation, setup_exe_, command_line, preferences,
                         installer_state);
  }

  win32::test::ScopedTokenSettings administrator_{
      win32::test::AdministratorSettings(true)};
  ScopedInstallDetails details_{/*system_level=*/false};
  std::string host_;
  base::FilePath setup_exe_;
};

TEST_F(InstallRoadMsiTest, UpdateWritesTheRecordsInProcess) {
  // The first install must succeed before the MSI records are faked over it.
  ASSERT_EQ(Install("1.0.0.0"), 0);
  // The product state records the MSI product; Windows Installer keeps its
  // Uninstall key.
  base::win::RegistryKey state;
  // The product state key is reached at user level through the 32-bit registry view, as the
  // install road uses it.
  ASSERT_EQ(state.Open(win32::HKEY_CURRENT_USER,
                       GetProductStateKeyPath().c_str(),
                       win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
            win32::ERROR_SUCCESS);
  // The value is empty: only its name carries the product code.
  ASSERT_EQ(
      state.WriteValue(
          (u"EnterpriseProduct{" + std::u16string(kProduct) + u"}").c_str(),
          u""),
      win32::ERROR_SUCCESS);
  const std::u16string uninstall =
      u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" +
      std::u16string(kProduct) + u"}";
  base::win::RegistryKey msi;
  // Windows Installer's Uninstall entry is made machine-wide in the 64-bit view, with
  // DisplayVersion set to the installed version so any change after the update can only come from
  // the update.
  ASSERT_EQ(msi.Create(win32::HKEY_LOCAL_MACHINE, uninstall.c_str(),
                       win32::KEY_ALL_ACCESS | win32::KEY_WOW64_64KEY),
            win32::ERROR_SUCCESS);
  msi.WriteValue(u"DisplayVersion", u"1.0.0.0");
  test::DropDowngradeCleanupThreshold(win32::HKEY_CURRENT_USER);

  // GetInstallReturnCode turns the update's status into the outer exit code, which must be 0.
  EXPECT_EQ(InstallUtil::GetInstallReturnCode(Install("1.0.1.0")), 0);
  std::u16string version;
  // Reading DisplayVersion back through the same open key shows that the update itself wrote the
  // new version into the Uninstall entry.
  EXPECT_EQ(msi.ReadValue(u"DisplayVersion", &version), win32::ERROR_SUCCESS);
  EXPECT_EQ(version, u"1.0.1.0");
}

}  // namespace
}  // namespace installer
