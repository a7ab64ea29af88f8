// The installed set-up's uninstall command run as a child, as the system's
// programs list or the Windows Installer runs it: it removes the
// installation and every shell registration that would run the removed
// browser, and under the Windows Installer it answers with success (0)
// rather than the set-up's own status.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/shortcut.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/install_paths.h"
#include "installer/util/shell_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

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

  // The uninstall command that the installation under |root| records, as
  // the Windows Installer or the system's programs list would run it.
  static std::u16string
  UninstallCommand(win32::HKEY root = win32::HKEY_CURRENT_USER) {
    base::win::RegistryKey key;
    std::u16string program, arguments;
    if (key.Open(root, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) ==
        win32::ERROR_SUCCESS) {
      key.ReadValue(u"UninstallString", &program);
      key.ReadValue(u"UninstallArguments", &arguments);
    }
    return u"\"" + program + u"\" " + arguments;
  }

  ScopedInstallDetails details_{/*system_level=*/false};
};

// Every key below |path| under |root| whose default value, as the open
// command of a "shell\open" verb, runs |browser|: the shell would start the
// browser from it.
void FindOpenCommandsOf(win32::HKEY root, const std::u16string& path,
                        const std::u16string& browser,
                        std::vector<std::u16string>* found) {
  if (base::EndsWith(path, u"\\shell\\open\\command",
                     base::CompareCase::kInsensitiveASCII)) {
    base::win::RegistryKey key;
    std::u16string command;
    if (key.Open(root, path.c_str(), win32::KEY_QUERY_VALUE) ==
            win32::ERROR_SUCCESS &&
        key.ReadValue(u"", &command) == win32::ERROR_SUCCESS &&
        base::ToLowerASCII(command).find(base::ToLowerASCII(browser)) !=
            std::u16string::npos) {
      found->push_back(path);
    }
  }
  std::vector<std::u16string> subkeys;
  for (base::win::RegistryKeyIterator it(root, path.c_str()); it.Valid(); ++it)
    subkeys.push_back(path + u"\\" + it.Name());
  for (const std::u16string& subkey : subkeys)
    FindOpenCommandsOf(root, subkey, browser, found);
}

std::vector<std::string> ClassesThatRun(win32::HKEY root,
                                        const FilePath& browser) {
  std::vector<std::u16string> found;
  FindOpenCommandsOf(root, u"Software\\Classes", browser.value(), &found);
  std::vector<std::string> keys;
  for (const std::u16string& key : found)
    keys.push_back(base::UTF16ToUTF8(key));
  return keys;
}

// After a forced uninstall at each level, no class under that level's
// "Software\Classes" opens anything with the removed browser: the HTML and
// PDF document types, the protocols and the URL scheme are all gone.
TEST_F(UninstallExeTest, ForcedUninstallLeavesNoClassThatRunsTheBrowser) {
  const std::u16string setup = win32::ToWindowsPath(SETUP_EXE_PATH);
  for (const bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "machine-wide" : "per-user");
    std::optional<win32::test::ScopedTokenSettings> elevated;
    if (system_level)
      elevated.emplace(win32::test::AdministratorSettings(true));
    const win32::HKEY root =
        system_level ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
    ASSERT_EQ(
        Run(u"\"" + setup + u"\"" + (system_level ? u" --system-level" : u"")),
        0);
    const FilePath browser =
        GetDefaultInstallDirectory(system_level).Append(u"lumora.exe");
    ASSERT_TRUE(base::PathExists(browser));
    // The install registered both document types; the walk finds them.
    const std::vector<std::string> registered = ClassesThatRun(root, browser);
    const std::string pdf_prog_id =
        base::UTF16ToUTF8(InstallModePdfProgIdPrefix());
    const std::string html_prog_id =
        base::UTF16ToUTF8(InstallModeHtmlProgIdPrefix());
    bool has_pdf = false, has_html = false;
    for (const std::string& key : registered) {
      has_pdf |= key.find("\\" + pdf_prog_id) != std::string::npos;
      has_html |= key.find("\\" + html_prog_id) != std::string::npos;
    }
    ASSERT_TRUE(has_pdf && has_html) << testing::PrintToString(registered);
    const std::u16string uninstall = UninstallCommand(root);
    ASSERT_NE(uninstall.find(u"--uninstall"), std::u16string::npos);

    EXPECT_EQ(Run(uninstall + u" --force-uninstall"), 19);
    EXPECT_FALSE(base::PathExists(browser));
    EXPECT_EQ(ClassesThatRun(root, browser), std::vector<std::string>());
    // A machine-wide run leaves nothing of it in the user's classes either.
    EXPECT_EQ(ClassesThatRun(win32::HKEY_CURRENT_USER, browser),
              std::vector<std::string>());
  }
}

// A machine-wide install makes the installing user's own Quick Launch
// shortcut, as Quick Launch has no all-users folder; the machine-wide
// uninstall takes it away with the browser, but leaves a shortcut of the
// same name that the user pointed at another program.
TEST_F(UninstallExeTest, MachineWideUninstallTakesTheUsersQuickLaunchShortcut) {
  const win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  const std::u16string setup = win32::ToWindowsPath(SETUP_EXE_PATH);
  FilePath quick_launch;
  ASSERT_TRUE(
      ShellUtil::GetShortcutPath(ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                                 ShellUtil::CURRENT_USER, &quick_launch));
  const FilePath link = quick_launch.Append(u"QUISK Browser.lnk");
  const FilePath browser =
      GetDefaultInstallDirectory(/*system_level=*/true).Append(u"lumora.exe");
  const FilePath other(u"C:\\Windows\\System32\\notepad.exe");
  for (const bool users_own : {false, true}) {
    SCOPED_TRACE(users_own ? "the user's own shortcut" : "the install's");
    ASSERT_EQ(Run(u"\"" + setup + u"\" --system-level"), 0);
    FilePath target;
    ASSERT_TRUE(base::win::ResolveShortcut(link, &target, nullptr));
    ASSERT_EQ(target, browser);
    if (users_own) {
      base::win::ShortcutProperties properties;
      properties.set_target(other);
      ASSERT_TRUE(base::win::CreateOrUpdateShortcutLink(
          link, properties, base::win::SHORTCUT_CREATE_ALWAYS));
    }

    EXPECT_EQ(Run(UninstallCommand(win32::HKEY_LOCAL_MACHINE) +
                  u" --force-uninstall"),
              19);
    EXPECT_FALSE(base::PathExists(browser));
    EXPECT_EQ(base::PathExists(link), users_own);
    if (users_own) {
      EXPECT_TRUE(base::win::ResolveShortcut(link, &target, nullptr));
      EXPECT_EQ(target, other);
    }
  }
}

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
