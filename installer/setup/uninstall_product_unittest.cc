// Removing an installed browser: install then uninstall leaves nothing of
// the product behind, the browser's confirmation answers decide what goes,
// the running set-up's own directory is removed last, and only the browser
// processes of this installation are ended.
#include <optional>
#include <string>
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
#include "common/lumora_paths.h"
#include "installer/product/install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/uninstall.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/system_directories.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

constexpr int kNotInstalled = 15;
constexpr int kUninstallSuccessful = 19;
constexpr int kUninstallFailed = 20;
constexpr int kUninstallCancelled = 21;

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
  void SetUp() override {
    lumora::RegisterBrowserPathProvider();
    // The moved set-up is deleted by the helper when the reboot list is not
    // open to the user.
    const win32::test::ScopedTokenSettings admin(
        win32::test::AdministratorSettings(/*elevated=*/true));
    char16_t system[win32::MAX_PATH];
    ASSERT_NE(0u, win32::GetSystemDirectoryW(system, win32::MAX_PATH));
    const FilePath helper = FilePath(system).Append(u"delayed_delete.exe");
    // A helper of an earlier test may still be running from it.
    if (base::PathExists(helper)) return;
    ASSERT_TRUE(base::CopyFile(
        FilePath(win32::ToWindowsPath(DELAYED_DELETE_PATH)), helper));
  }

  // Installs 1.0.0.0 at |system_level| with the sample browser as the
  // installed lumora.exe, answering the confirmation with |exit_code|.
  void InstallWithBrowser(bool system_level, int exit_code = 0) {
    InitStates({.system_level = system_level});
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

  FilePath UserData() const {
    FilePath path;
    EXPECT_TRUE(base::PathService::Get(lumora::DIR_USER_DATA_LOOKUP, &path));
    return path;
  }
};

// Install then uninstall at each level: no files under the target, no
// product state or uninstall entry, no shortcuts; the browser was asked.
TEST_F(UninstallProductTest, InstallThenUninstallLeavesNothing) {
  for (bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "system level" : "user level");
    InstallWithBrowser(system_level);
    const win32::HKEY root = installer_state_->root_key();
    ASSERT_TRUE(KeyExists(root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY));

    EXPECT_EQ(Uninstall(), kUninstallSuccessful);

    EXPECT_FALSE(base::PathExists(target_));
    EXPECT_FALSE(
        KeyExists(root, GetProductStateKeyPath(), win32::KEY_WOW64_32KEY));
    EXPECT_FALSE(
        KeyExists(root, GetUninstallKeyPath(), win32::KEY_WOW64_32KEY));
    // Only the set-up that was installed from stays, outside the product,
    // and the user's profile directory (with its parent), which goes only
    // when asked for.
    const std::string outside = base::WideToUTF8(setup_path_.DirName().value());
    const std::string profile = base::WideToUTF8(UserData().value());
    for (const std::string& line : test::TakeSnapshot(ProductScope())) {
      if (line.find(outside) != std::string::npos) continue;
      if (line == "dir " + profile + " attributes=16" ||
          line == "dir " + base::WideToUTF8(UserData().DirName().value()) +
                      " attributes=16") {
        continue;
      }
      EXPECT_EQ(line.rfind("missing ", 0), 0u) << line;
    }
    // A machine-wide run asks through a de-elevated launch, which needs the
    // desktop shell: without one the launch fails and the uninstall goes on.
    const std::vector<test::SampleLaunch> launches = test::ReadSampleLaunches();
    if (system_level) {
      EXPECT_TRUE(launches.empty());
    } else {
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_NE(launches[0].command_line.find("--uninstall"),
                std::string::npos);
    }
    base::DeleteFile(test::SampleFolder().Append(u"launches.txt"));
  }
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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    InstallWithBrowser(false, c.answer);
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
    base::win::RegistryKey(win32::HKEY_CURRENT_USER, u"", win32::KEY_ALL_ACCESS)
        .DeleteKey(product_key.c_str(), true);
  }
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

  int status = kUninstallSuccessful;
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

  int status = kUninstallSuccessful;
  RemoveInstallerFiles(
      target_, FilePath(u"Installer").Append(setup_path_.BaseName()), &status);
  EXPECT_EQ(status, kUninstallSuccessful);
  EXPECT_FALSE(base::PathExists(target_));
}

// A set-up outside the target leaves the installer directory alone.
TEST_F(UninstallProductTest, SetupOutsideTargetKeepsInstallerDirectory) {
  InstallWithBrowser(false);
  int status = kUninstallSuccessful;
  RemoveInstallerFiles(target_, FilePath(u"C:\\elsewhere\\setup.exe"), &status);
  EXPECT_EQ(status, kUninstallSuccessful);
  EXPECT_TRUE(base::PathExists(InstalledSetup()));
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
