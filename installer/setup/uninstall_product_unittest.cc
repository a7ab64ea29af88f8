// Removing an installed browser: install then uninstall leaves nothing of
// the product behind, the browser's confirmation answers decide what goes,
// the running set-up's own directory is removed last, and only the browser
// processes of this installation are ended.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/path_service.h"
#include "base/process/kill.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/shortcut.h"
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "installer/setup/create_shortcuts.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/uninstall.h"
#include "installer/util/install_paths.h"
#include "installer/util/installation_state.h"
#include "installer/util/shell_util.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/access_token.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/system_directories.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_desktop_shell.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

bool KeyExists(win32::HKEY root, const std::u16string& path,
               win32::DWORD wow64 = 0) {
  base::win::RegistryKey key;
  return key.Open(root, path.c_str(), win32::KEY_READ | wow64) ==
         win32::ERROR_SUCCESS;
}

void MakeKey(win32::HKEY root, const std::u16string& path) {
  base::win::RegistryKey key;
  ASSERT_EQ(key.Create(root, path.c_str(), win32::KEY_ALL_ACCESS),
            win32::ERROR_SUCCESS);
}

class UninstallProductTest : public test::InstallFixture {
 protected:
  void SetUp() override { lumora::RegisterBrowserPathProvider(); }

  // Installs 1.0.0.0 at |system_level| with the sample browser as the
  // installed lumora.exe, answering the confirmation with |exit_code|.
  void InstallWithBrowser(bool system_level, int exit_code = 0,
                          bool msi = false) {
    // A machine-wide uninstall asks the browser as the signed-in user, whom
    // the desktop shell's token stands for.
    if (system_level && with_shell_ && !shell_) {
      shell_ = std::make_unique<win32::test::ScopedDesktopShell>(
          WIN32_DESKTOP_SHELL_PATH);
      ASSERT_TRUE(shell_->ok());
    }
    InitStates({.system_level = system_level, .msi = msi});
    InstallVersion("1.0.0.0");
    ASSERT_TRUE(test::PlaceSampleBrowser(target_));
    ASSERT_TRUE(test::SetSampleAnswers(
        "exit_code=" + std::to_string(exit_code) + "\n"));
    ASSERT_TRUE(found_state_->GetProductState(system_level));
    // The run that removes it is an uninstall.
    installer_state_->Initialize(
        base::CommandLine::FromString(u"setup.exe --uninstall"), *prefs_,
        *found_state_);
    ASSERT_EQ(installer_state_->target_path(), target_);
  }

  // The installed copy of the set-up, as an uninstall entry runs it.
  FilePath InstalledSetup() const {
    return target_.Append(u"1.0.0.0")
        .Append(u"Installer")
        .Append(setup_path_.BaseName());
  }

  int Uninstall(const std::u16string& switches = u"") {
    const base::CommandLine command_line = base::CommandLine::FromString(
        u"\"" + InstalledSetup().value() + u"\" --uninstall " + switches);
    return HandleUninstall(*found_state_, *installer_state_, InstalledSetup(),
                           command_line);
  }

  // The product removal alone, without the installer directory's.
  int RemoveProduct() {
    const base::CommandLine command_line = base::CommandLine::FromString(
        u"\"" + InstalledSetup().value() + u"\" --uninstall");
    return UninstallProduct(*found_state_, *installer_state_, InstalledSetup(),
                            command_line, true, false);
  }

  // The shortcuts an install makes for the installed browser, the Start
  // menu one pinned to the taskbar. A machine-wide install pins nothing
  // itself; its user pins the all-users Start menu link.
  void MakeShortcuts() {
    CreateOrUpdateShortcuts(target_.Append(u"lumora.exe"), *prefs_,
                            options_.system_level ? 1 : 0, 0);
    if (options_.system_level) {
      ASSERT_TRUE(PinShortcutToTaskbar(ShortcutLinks()[2]));
    }
  }

  // The Desktop, Quick Launch and Start menu shortcuts at the level.
  std::vector<FilePath> ShortcutLinks() const {
    const ShellUtil::ShellChange level = options_.system_level
                                             ? ShellUtil::SYSTEM_LEVEL
                                             : ShellUtil::CURRENT_USER;
    std::vector<FilePath> links;
    for (auto location : {ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                          ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                          ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT}) {
      FilePath folder;
      EXPECT_TRUE(ShellUtil::GetShortcutPath(
          location,
          location == ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH
              ? ShellUtil::CURRENT_USER
              : level,
          &folder));
      links.push_back(folder.Append(u"QUISK Browser.lnk"));
    }
    return links;
  }

  static FilePath PinsFolder() {
    FilePath folder;
    EXPECT_TRUE(
        ShellUtil::GetShortcutPath(ShellUtil::SHORTCUT_LOCATION_TASKBAR_PINS,
                                   ShellUtil::CURRENT_USER, &folder));
    return folder;
  }

  FilePath UserData() const {
    FilePath path;
    EXPECT_TRUE(base::PathService::Get(lumora::DIR_USER_DATA_LOOKUP, &path));
    return path;
  }

  bool with_shell_ = true;
  std::unique_ptr<win32::test::ScopedDesktopShell> shell_;
};

// Install then uninstall at each level: no files under the target, no
// product state or uninstall entry, no shortcuts, no taskbar pin, and no
// user data folder that the run made; the browser was asked.
TEST_F(UninstallProductTest, InstallThenUninstallLeavesNothing) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "system level" : "user level");
    ASSERT_FALSE(base::PathExists(UserData()));
    InstallWithBrowser(system_level);
    MakeShortcuts();
    const win32::HKEY root = installer_state_->root_key();
    ASSERT_TRUE(KeyExists(root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY));
    ASSERT_EQ(win32::TaskbarPinnedLinks().size(), 1u);

    EXPECT_EQ(Uninstall(), kUninstallSuccessful);

    EXPECT_FALSE(base::PathExists(target_));
    EXPECT_FALSE(
        KeyExists(root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY));
    EXPECT_FALSE(
        KeyExists(root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY));
    // Only the set-up that was installed from stays, outside the product.
    const std::string outside = base::WideToUTF8(setup_path_.DirName().value());
    for (const std::string& line : test::TakeSnapshot(ProductScope())) {
      if (line.find(outside) != std::string::npos) continue;
      EXPECT_EQ(line.rfind("missing ", 0), 0u) << line;
    }
    EXPECT_FALSE(base::PathExists(UserData()));
    // No shortcut to the browser is left, not even the per-user Quick
    // Launch one of a machine-wide install, and no pin: neither the record
    // nor its link in the pins folder.
    for (const FilePath& link : ShortcutLinks()) {
      EXPECT_FALSE(base::PathExists(link)) << link;
    }
    EXPECT_TRUE(win32::TaskbarPinnedPaths().empty());
    EXPECT_TRUE(win32::TaskbarPinnedLinks().empty());
    EXPECT_TRUE(base::IsDirectoryEmpty(PinsFolder()));
    const std::vector<test::SampleLaunch> launches = test::ReadSampleLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_NE(launches[0].command_line.find("--uninstall"), std::string::npos);
    ASSERT_TRUE(test::ClearSampleLaunches());
  }
}

// A per-user uninstall cannot schedule its moved set-up for deletion at the
// next reboot; the machine's rundll32.exe, started for it, deletes the file
// once the delay has passed.
TEST_F(UninstallProductTest, MovedSetupOfAPerUserUninstallGoesAfterTheDelay) {
  InstallWithBrowser(/*system_level=*/false);
  FilePath temp;
  ASSERT_TRUE(base::PathService::Get(
      win32::IsUserAnAdmin() ? static_cast<int>(base::SYSTEM_TEMP_DIR)
                             : static_cast<int>(base::TEMP_DIR),
      &temp));
  auto files_in_temp = [&] {
    std::vector<FilePath> files;
    base::FileEnumerator enumerator(temp, false,
                                    base::FileEnumerator::TYPE_FILES);
    for (FilePath file = enumerator.Next(); !file.empty();
         file = enumerator.Next()) {
      files.push_back(file);
    }
    return files;
  };
  const std::vector<FilePath> before = files_in_temp();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Uninstall(), kUninstallSuccessful);
  EXPECT_FALSE(base::PathExists(InstalledSetup()));
  std::vector<FilePath> moved;
  for (const FilePath& file : files_in_temp()) {
    if (std::find(before.begin(), before.end(), file) == before.end()) {
      moved.push_back(file);
    }
  }
  ASSERT_EQ(moved.size(), 1u);
  // The deletion waits 10 seconds, so the file is there at first.
  EXPECT_TRUE(base::PathExists(moved[0]));
  bool gone = false;
  while (!gone &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(25)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = !base::PathExists(moved[0]);
  }
  EXPECT_TRUE(gone) << moved[0];
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(UninstallProductTest, NothingInstalledIsNotInstalled) {
  InitStates({});
  const base::CommandLine command_line =
      base::CommandLine::FromString(u"setup.exe --uninstall");
  EXPECT_EQ(UninstallProduct(*found_state_, *installer_state_,
                             FilePath(u"C:\\setup\\setup.exe"), command_line,
                             true, false),
            kNotInstalled);
}

// The browser's answer decides: cancel leaves everything; "delete profile"
// (or the switch) takes the user data and the product's key, all but the
// extension subkeys, and the data's parents only when they are left empty.
TEST_F(UninstallProductTest, ConfirmationAnswers) {
  struct Case {
    int answer;
    const char16_t* switches;
    int status;
    bool profile_deleted;
  } const kCases[] = {
      {2, u"", kUninstallCancelled, false},
      {10, u"", kUninstallCancelled, false},
      {11, u"", kUninstallCancelled, false},
      {0, u"", kUninstallSuccessful, false},
      {1, u"", kUninstallSuccessful, false},
      {12, u"", kUninstallSuccessful, true},
      {0, u"--delete-profile", kUninstallSuccessful, true},
  };
  for (bool system_level : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message()
                   << (system_level ? "system level, " : "user level, ")
                   << c.answer);
      InstallWithBrowser(system_level, c.answer);
      const FilePath user_data = UserData();
      ASSERT_TRUE(base::CreateDirectory(user_data));
      ASSERT_TRUE(base::WriteFile(user_data.Append(u"Local State"), "{}"));
      const std::u16string product_key = GetProductRegistryPath();
      for (const char16_t* sub :
           {u"\\Extensions", u"\\NativeMessagingHosts", u"\\Other"}) {
        MakeKey(win32::HKEY_CURRENT_USER, product_key + sub);
      }

      EXPECT_EQ(Uninstall(c.switches), c.status);

      const bool cancelled = c.status == kUninstallCancelled;
      EXPECT_EQ(base::PathExists(target_.Append(u"lumora.exe")), cancelled);
      EXPECT_EQ(KeyExists(installer_state_->root_key(), GetUninstallKeyPath(),
                          win32::KEY_WOW64_32KEY),
                cancelled);
      EXPECT_EQ(base::PathExists(user_data), !c.profile_deleted);
      EXPECT_EQ(KeyExists(win32::HKEY_CURRENT_USER, product_key + u"\\Other"),
                !c.profile_deleted);
      EXPECT_TRUE(
          KeyExists(win32::HKEY_CURRENT_USER, product_key + u"\\Extensions"));
      EXPECT_TRUE(KeyExists(win32::HKEY_CURRENT_USER,
                            product_key + u"\\NativeMessagingHosts"));
      if (c.profile_deleted) {
        // "QUISK Browser" held only the user data and the removed target.
        EXPECT_FALSE(base::PathExists(user_data.DirName()));
      }
      base::DeletePathRecursively(target_.DirName());
      base::DeletePathRecursively(user_data);
      base::win::RegistryKey(win32::HKEY_CURRENT_USER, u"",
                             win32::KEY_ALL_ACCESS)
          .DeleteKey(product_key.c_str(), true);
      // Each answer came from the browser that this run started.
      EXPECT_EQ(test::ReadSampleLaunches().size(), 1u);
      ASSERT_TRUE(test::ClearSampleLaunches());
    }
  }
}

// Without a desktop shell a machine-wide run cannot start the browser as the
// signed-in user: it goes on unasked, and keeps the profile.
TEST_F(UninstallProductTest, MachineLevelWithoutShellGoesOnUnasked) {
  with_shell_ = false;
  InstallWithBrowser(/*system_level=*/true, 12);
  const FilePath user_data = UserData();
  ASSERT_TRUE(base::CreateDirectory(user_data));
  test::LogCapture log;
  EXPECT_EQ(Uninstall(), kUninstallSuccessful);
  EXPECT_TRUE(
      log.Contains("Failed to launch lumora.exe for uninstall confirmation."));
  EXPECT_TRUE(test::ReadSampleLaunches().empty());
  EXPECT_FALSE(base::PathExists(target_));
  EXPECT_TRUE(base::PathExists(user_data));
}

// A parent of the user data that holds something else stays.
TEST_F(UninstallProductTest, ProfileParentKeptWhenNotEmpty) {
  InstallWithBrowser(false, 12);
  const FilePath user_data = UserData();
  ASSERT_TRUE(base::CreateDirectory(user_data));
  ASSERT_TRUE(base::WriteFile(user_data.Append(u"Local State"), "{}"));
  const FilePath other = user_data.DirName().Append(u"Other Data");
  ASSERT_TRUE(base::CreateDirectory(other));

  EXPECT_EQ(Uninstall(), kUninstallSuccessful);
  EXPECT_FALSE(base::PathExists(user_data));
  EXPECT_TRUE(base::PathExists(other));
}

// After the product's files went, a file in the version directory beside
// the installer directory keeps it: the run fails and the file stays.
TEST_F(UninstallProductTest, ExtraFileInVersionDirectoryFails) {
  InstallWithBrowser(false);
  ASSERT_EQ(RemoveProduct(), kUninstallSuccessful);
  const FilePath extra = target_.Append(u"1.0.0.0").Append(u"extra.dat");
  ASSERT_TRUE(base::WriteFile(extra, "x"));

  InstallStatus status = kUninstallSuccessful;
  RemoveInstallerFiles(target_, InstalledSetup(), &status);
  EXPECT_EQ(status, kUninstallFailed);
  EXPECT_TRUE(base::PathExists(extra));
  EXPECT_FALSE(base::PathExists(InstalledSetup().DirName()));
}

// The first pass keeps exactly the running set-up's directory and the
// directories above it.
TEST_F(UninstallProductTest, ProductRemovalKeepsInstallerDirectory) {
  InstallWithBrowser(false);
  ASSERT_EQ(RemoveProduct(), kUninstallSuccessful);
  std::vector<std::u16string> left;
  for (const auto& [path, contents] : Tree(target_)) left.push_back(path);
  EXPECT_EQ(left,
            (std::vector<std::u16string>{u"1.0.0.0", u"1.0.0.0\\Installer",
                                         u"1.0.0.0\\Installer\\" +
                                             setup_path_.BaseName().value()}));
}

// The installer directory comes from the set-up's absolute path: a relative
// path, read before the current directory moves away, still names it.
TEST_F(UninstallProductTest, RelativeSetupPathRemovesInstallerDirectory) {
  InstallWithBrowser(false);
  ASSERT_EQ(RemoveProduct(), kUninstallSuccessful);
  ASSERT_TRUE(base::SetCurrentDirectoryW(target_.Append(u"1.0.0.0")));

  InstallStatus status = kUninstallSuccessful;
  RemoveInstallerFiles(
      target_, FilePath(u"Installer").Append(setup_path_.BaseName()), &status);
  EXPECT_EQ(status, kUninstallSuccessful);
  EXPECT_FALSE(base::PathExists(target_));
}

// A set-up outside the target leaves the installer directory alone.
TEST_F(UninstallProductTest, SetupOutsideTargetKeepsInstallerDirectory) {
  InstallWithBrowser(false);
  InstallStatus status = kUninstallSuccessful;
  RemoveInstallerFiles(target_, FilePath(u"C:\\elsewhere\\setup.exe"), &status);
  EXPECT_EQ(status, kUninstallSuccessful);
  EXPECT_TRUE(base::PathExists(InstalledSetup()));
}

// An install by the Windows Installer marks its product state "msi". When
// the state key itself cannot be deleted, the mark still goes: a later
// install must not take itself for one that the Windows Installer owns.
TEST_F(UninstallProductTest, MsiMarkGoesWhenTheStateKeyStays) {
  InstallWithBrowser(/*system_level=*/false, 0, /*msi=*/true);
  const win32::HKEY root = installer_state_->root_key();
  ASSERT_TRUE(installer_state_->is_msi());
  ASSERT_EQ(test::ProductStateValue(root, u"msi"), "1");
  for (const char* call : {"RegDeleteKeyExW", "RegDeleteTreeW"}) {
    win32::fault::Inject(call, win32::ERROR_ACCESS_DENIED,
                         GetProductStateKeyPath());
  }
  EXPECT_EQ(Uninstall(), kUninstallSuccessful);
  win32::fault::ClearAll();
  EXPECT_TRUE(
      KeyExists(root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY));
  EXPECT_EQ(test::ProductStateValue(root, u"msi"), "missing");
}

// The media player's inclusion of the browser is shared by every user: only
// a machine-wide uninstall that may remove shared items takes it out.
TEST_F(UninstallProductTest, ShimInclusionGoesWithSharedItemsOfMachine) {
  const std::u16string shim =
      u"Software\\Microsoft\\MediaPlayer\\ShimInclusionList\\lumora.exe";
  struct {
    bool system_level;
    const char16_t* switches;
    bool removed;
  } const kCases[] = {
      {true, u"", true},
      {true, u"--do-not-remove-shared-items", false},
      {false, u"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.system_level << " " << base::UTF16ToUTF8(c.switches));
    InstallWithBrowser(c.system_level);
    {
      const win32::test::ScopedTokenSettings admin(
          win32::test::AdministratorSettings(/*elevated=*/true));
      MakeKey(win32::HKEY_LOCAL_MACHINE, shim);
    }
    EXPECT_EQ(Uninstall(c.switches), kUninstallSuccessful);
    EXPECT_EQ(KeyExists(win32::HKEY_LOCAL_MACHINE, shim), !c.removed);
  }
}

// A per-user uninstall that hands over to a machine-wide install
// (`self-destruct`) points the user's own shortcuts, those with arguments,
// at the machine-wide browser and proxy, and starts that browser; the
// installer's shortcuts go. Without a machine-wide install nothing is
// retargeted and nothing started.
TEST_F(UninstallProductTest, SelfDestructRetargetsToTheMachineInstall) {
  for (bool machine_install : {true, false}) {
    SCOPED_TRACE(machine_install ? "machine install" : "none");
    InitStates({});
    FilePath system_dir;
    if (machine_install) {
      const win32::test::ScopedTokenSettings admin(
          win32::test::AdministratorSettings(/*elevated=*/true));
      system_dir = GetDefaultInstallDirectory(/*system_level=*/true);
      const FilePath system_setup = system_dir.Append(u"1.0.0.0")
                                        .Append(u"Installer")
                                        .Append(u"setup.exe");
      ASSERT_TRUE(test::PlaceSampleBrowser(system_dir));
      ASSERT_TRUE(base::CopyFile(system_dir.Append(u"lumora.exe"),
                                 system_dir.Append(u"lumora_proxy.exe")));
      ASSERT_TRUE(base::CreateDirectory(system_setup.DirName()));
      ASSERT_TRUE(base::WriteFile(system_setup, "setup"));
      base::win::RegistryKey key;
      ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE,
                           GetProductStateKeyPath().c_str(),
                           win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY),
                win32::ERROR_SUCCESS);
      key.WriteValue(u"pv", u"1.0.0.0");
      key.WriteValue(u"UninstallString", system_setup.value().c_str());
    }
    InstallWithBrowser(/*system_level=*/false);
    MakeShortcuts();
    const FilePath browser = target_.Append(u"lumora.exe");
    const FilePath proxy = target_.Append(u"lumora_proxy.exe");
    FilePath desktop;
    ASSERT_TRUE(ShellUtil::GetShortcutPath(ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                                           ShellUtil::CURRENT_USER, &desktop));
    const FilePath profile_link = desktop.Append(u"Work.lnk");
    const FilePath app_link = desktop.Append(u"Mail.lnk");
    for (const auto& [link, program, arguments] :
         {std::tuple{profile_link, browser, u"--profile-directory=Work"},
          std::tuple{app_link, proxy, u"--app-id=mail"}}) {
      base::win::ShortcutProperties properties;
      properties.set_target(program);
      properties.set_arguments(arguments);
      properties.set_icon(program, 1);
      ASSERT_TRUE(base::win::CreateOrUpdateShortcutLink(
          link, properties, base::win::SHORTCUT_CREATE_ALWAYS));
    }

    test::LogCapture log;
    EXPECT_EQ(Uninstall(u"--self-destruct"), kUninstallSuccessful);

    // The installer's own shortcuts (no arguments) are gone either way.
    EXPECT_FALSE(base::PathExists(ShortcutLinks()[0]));
    EXPECT_FALSE(base::PathExists(ShortcutLinks()[2]));
    if (machine_install) {
      for (const auto& [link, program] :
           {std::pair{profile_link, system_dir.Append(u"lumora.exe")},
            std::pair{app_link, system_dir.Append(u"lumora_proxy.exe")}}) {
        base::win::ShortcutProperties read;
        ASSERT_TRUE(base::win::ResolveShortcutProperties(
            link, base::win::ShortcutProperties::PROPERTIES_ALL, &read))
            << link;
        EXPECT_EQ(read.target, program);
        EXPECT_EQ(read.icon, program);
        EXPECT_EQ(read.icon_index, 1);
      }
      // The confirmation, then the machine-wide browser, without arguments.
      const std::vector<test::SampleLaunch> launches =
          test::WaitForSampleLaunches(2);
      ASSERT_EQ(launches.size(), 2u);
      EXPECT_NE(launches[0].command_line.find("--uninstall"),
                std::string::npos);
      EXPECT_NE(
          launches[1].command_line.find(base::WideToUTF8(system_dir.value())),
          std::string::npos);
      EXPECT_EQ(launches[1].command_line.find("--"), std::string::npos);
    } else {
      EXPECT_FALSE(base::PathExists(profile_link));
      EXPECT_FALSE(base::PathExists(app_link));
      EXPECT_TRUE(log.Contains("Retarget failed: system-level Lumora install "
                               "directory not found."));
      EXPECT_TRUE(log.Contains(
          "Retarget failed: system-level Lumora Proxy not found."));
      EXPECT_EQ(test::ReadSampleLaunches().size(), 1u);
    }
    ASSERT_TRUE(test::ClearSampleLaunches());
    base::DeleteFile(profile_link);
    base::DeleteFile(app_link);
    if (machine_install) {
      // Without its product state the machine-wide install is gone (its
      // browser may still be running from its directory).
      const win32::test::ScopedTokenSettings admin(
          win32::test::AdministratorSettings(/*elevated=*/true));
      base::win::RegistryKey(win32::HKEY_LOCAL_MACHINE, u"",
                             win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY)
          .DeleteKey(GetProductStateKeyPath().c_str(), true);
    }
  }
}

// Only a path that equals the directory or continues with a separator after
// it is inside.
TEST(ImagePathProcessFilterTest, PathComparison) {
  struct {
    const char16_t* image;
    const char16_t* dir;
    bool inside;
  } const kCases[] = {
      {u"C:\\P\\App\\lumora.exe", u"C:\\P\\App", true},
      {u"c:\\p\\app\\LUMORA.EXE", u"C:\\P\\App", true},
      {u"C:\\P\\App\\lumora.exe", u"C:\\P\\App\\", true},
      {u"C:\\P\\App/lumora.exe", u"C:\\P\\App", true},
      {u"C:\\P\\App", u"C:\\P\\App", true},
      {u"C:\\P\\Application\\lumora.exe", u"C:\\P\\App", false},
      {u"C:\\Q\\App\\lumora.exe", u"C:\\P\\App", false},
      {u"C:\\P", u"C:\\P\\App", false},
      {u"C:\\P\\App\\lumora.exe", u"", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsImagePathInDirectory(c.image, c.dir), c.inside)
        << base::UTF16ToUTF8(c.image) << " in " << base::UTF16ToUTF8(c.dir);
  }
}

// Ending the browser's processes ends those of this installation only.
TEST_F(UninstallProductTest, FilterEndsOnlyThisInstallationsBrowser) {
  const FilePath ours(u"C:\\P\\App");
  const FilePath other(u"C:\\P\\Application");
  ASSERT_TRUE(test::PlaceSampleBrowser(ours));
  ASSERT_TRUE(test::PlaceSampleBrowser(other));
  ASSERT_TRUE(test::SetSampleAnswers("stay_ms=20000\n"));
  base::Process our_browser = base::LaunchProcess(
      base::CommandLine(ours.Append(u"lumora.exe")), base::LaunchOptions());
  base::Process other_browser = base::LaunchProcess(
      base::CommandLine(other.Append(u"lumora.exe")), base::LaunchOptions());
  ASSERT_TRUE(our_browser.IsValid());
  ASSERT_TRUE(other_browser.IsValid());

  const ImagePathProcessFilter filter(ours.value());
  EXPECT_TRUE(base::KillProcesses(u"lumora.exe", 2, &filter));
  int exit_code = -1;
  EXPECT_TRUE(
      our_browser.WaitForExitWithTimeout(base::Seconds(10), &exit_code));
  EXPECT_EQ(exit_code, 2);
  EXPECT_FALSE(
      other_browser.WaitForExitWithTimeout(base::Milliseconds(100), nullptr));
  other_browser.Terminate(0, true);
}

// The target comes from the uninstall entry that the registry holds. One
// that names a well-known folder ends the uninstall before anything is
// deleted.
TEST_F(UninstallProductTest, WellKnownFolderAsTargetDeletesNothing) {
  InitStates({});
  FilePath home, documents;
  ASSERT_TRUE(base::PathService::Get(base::HOME_DIR, &home));
  ASSERT_TRUE(base::PathService::Get(lumora::DIR_USER_DOCUMENTS, &documents));
  for (const FilePath& folder : {home, documents, home.DirName()}) {
    SCOPED_TRACE(folder.AsUTF8Unsafe());
    const FilePath keep = folder.Append(u"keep.txt");
    ASSERT_TRUE(base::CreateDirectory(folder));
    ASSERT_TRUE(base::WriteFile(keep, "mine"));
    {
      base::win::RegistryKey key;
      ASSERT_EQ(key.Create(win32::HKEY_CURRENT_USER,
                           GetProductStateKeyPath().c_str(),
                           win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY),
                win32::ERROR_SUCCESS);
      key.WriteValue(u"pv", u"1.0.0.0");
      key.WriteValue(u"UninstallString", folder.Append(u"a")
                                             .Append(u"b")
                                             .Append(u"setup.exe")
                                             .value()
                                             .c_str());
    }
    found_state_ = std::make_unique<InstallationState>();
    found_state_->Initialize();
    installer_state_->Initialize(
        base::CommandLine::FromString(u"setup.exe --uninstall"), *prefs_,
        *found_state_);
    target_ = installer_state_->target_path();
    ASSERT_EQ(target_, folder);

    test::LogCapture log;
    EXPECT_EQ(Uninstall(u"--force-uninstall"), kUninstallFailed);
    EXPECT_TRUE(log.Contains("Refusing to uninstall from"));
    EXPECT_TRUE(base::PathExists(keep));
    EXPECT_TRUE(KeyExists(win32::HKEY_CURRENT_USER, GetProductStateKeyPath(),
                          win32::KEY_WOW64_32KEY));
    base::DeleteFile(keep);
  }
}

// A target that is a drive root or a well-known folder is never emptied.
TEST_F(UninstallProductTest, UnsafeTargetsAreRefused) {
  FilePath home, program_files, windows, documents;
  ASSERT_TRUE(base::PathService::Get(base::HOME_DIR, &home));
  ASSERT_TRUE(base::PathService::Get(base::PROGRAM_FILES_DIR, &program_files));
  ASSERT_TRUE(base::PathService::Get(base::WINDOWS_DIR, &windows));
  ASSERT_TRUE(base::PathService::Get(lumora::DIR_USER_DOCUMENTS, &documents));
  const FilePath kRefused[] = {FilePath(u"C:\\"),
                               FilePath(u"C:"),
                               FilePath(u""),
                               FilePath(u"relative\\dir"),
                               home,
                               home.DirName(),
                               program_files,
                               windows,
                               documents};
  for (const FilePath& target : kRefused) {
    EXPECT_FALSE(IsRemovableTarget(target)) << target;
  }
  EXPECT_TRUE(IsRemovableTarget(program_files.Append(u"Quisk")
                                    .Append(u"QUISK Browser")
                                    .Append(u"Application")));
}

}  // namespace
}  // namespace installer
