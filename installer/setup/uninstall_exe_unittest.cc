// The uninstall of an installation that the Windows Installer owns, run as
// that installer runs it: the installed set-up's uninstall command answers
// it with success (0) rather than the set-up's own status, and removes the
// installation as any uninstall does.
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class UninstallExeTest : public win32::test::MachineTest {
 protected:
  // Runs |command_line|; its exit code, or -1 when it did not end in time.
  static int Run(const std::u16string& command_line) {
    base::Process process =
        base::LaunchProcess(command_line, base::LaunchOptions());
    return test::WaitForExitCode(process);
  }

  // The uninstall command that the installation records, as the Windows
  // Installer would run it.
  static std::u16string UninstallCommand() {
    base::win::RegistryKey key;
    std::u16string program, arguments;
    if (key.Open(win32::HKEY_CURRENT_USER, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) ==
        win32::ERROR_SUCCESS) {
      key.ReadValue(u"UninstallString", &program);
      key.ReadValue(u"UninstallArguments", &arguments);
    }
    return u"\"" + program + u"\" " + arguments;
  }

  ScopedInstallDetails details_{/*system_level=*/false};
};

TEST_F(UninstallExeTest, WindowsInstallerUninstallEndsWithSuccess) {
  const std::u16string setup = win32::ToWindowsPath(SETUP_EXE_PATH);
  ASSERT_EQ(Run(u"\"" + setup + u"\" --msi"), 0);
  const FilePath target = GetDefaultInstallDirectory(false);
  ASSERT_TRUE(base::PathExists(target.Append(u"lumora.exe")));
  ASSERT_EQ(test::ProductStateValue(win32::HKEY_CURRENT_USER, u"msi"), "1");
  const std::u16string uninstall = UninstallCommand();
  ASSERT_NE(uninstall.find(u"--uninstall"), std::u16string::npos);
  ASSERT_NE(uninstall.find(u"--msi"), std::u16string::npos);

  EXPECT_EQ(Run(uninstall), 0);
  EXPECT_FALSE(base::PathExists(target));
  EXPECT_EQ(test::ProductStateValue(win32::HKEY_CURRENT_USER, u"pv"),
            "missing");
}

}  // namespace
}  // namespace installer
