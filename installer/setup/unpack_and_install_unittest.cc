/*
 * Drives HandleInstall end to end on the test machine that win32::test::MachineTest provides, and
 * checks the status it returns, the installer-result values it writes under the product state key,
 * the files and registry it leaves, and the browser launches it causes. Host shell commands give
 * each test a scratch folder holding a 5000-byte setup.exe, and a sample browser of a chosen
 * version is packed beside it. Run then rebuilds the preferences, the installation state and the
 * installer state from the command line, in that order, because InstallerState::Initialize reads
 * the other two. Machine-level registry or folder writes are wrapped in elevated administrator
 * token settings, and the fixture's install details keep the process at user level.
 */
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/unpack_and_install.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_util.h"
#include "installer/util/installation_state.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

class UnpackAndInstallTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Each test gets its own host scratch folder, and TearDown removes it whole, so nothing a test
    // packs there carries over to the next test.
    host_ = win32::test::MakeHostTempDir("unpack_and_install");
    setup_dir_host_ = host_ + "/setup";
    // setup.exe is 5000 zero bytes and is never run, but its size counts toward the uninstall
    // entry's EstimatedSize, which FirstUserLevelInstall checks.
    ASSERT_EQ(test::QuietShell("mkdir -p '" + setup_dir_host_ +
                               "' && (head -c 5000 /dev/zero > '" +
                               setup_dir_host_ + "/setup.exe')"),
              0);
    // The same file seen through the Windows path mapping; archives are looked for in this path's
    // folder.
    setup_exe_ =
        FilePath(win32::ToWindowsPath(setup_dir_host_)).Append(u"setup.exe");
  }
  void TearDown() override { test::QuietShell("rm -rf '" + host_ + "'"); }

  // Packs |version| beside the set-up.
  void PackBesideSetup(const std::string& version) {
    const std::string dir = host_ + "/pack";
    ASSERT_TRUE(test::PackSampleBrowser(dir, version));
    // cp replaces any archive already beside the set-up, which is how the update tests swap one
    // version for another between runs.
    ASSERT_EQ(test::QuietShell("cp '" + dir + "/lumora.packed.7z' '" +
                               setup_dir_host_ + "/'"),
              0);
  }

  // Runs HandleInstall as the dispatch would: preferences, installation
  // state and installer state built from |command_line|.
  InstallStatus Run(const base::CommandLine& command_line) {
    // Built fresh on each call, because a test may run several installs and each must see the
    // registry and files the previous one left; the installer state is initialised last because it
    // takes the other two.
    prefs_ = std::make_unique<InitialPreferences>(command_line);
    installation_ = std::make_unique<InstallationState>();
    installation_->Initialize();
    installer_state_ = std::make_unique<InstallerState>();
    installer_state_->Initialize(command_line, *prefs_, *installation_);
    return HandleInstall(*installation_, setup_exe_, command_line, *prefs_,
                         *installer_state_);
  }

  // Opens the key in the 32-bit registry view, the same view the product-state snapshot in
  // DowngradeIsRefused uses; an ASSERT failure here ends only this helper, not the calling test.
  static void WriteString(win32::HKEY root, const std::u16string& key_path,
                          const char16_t* name, const std::u16string& value) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(root, key_path.c_str(),
                         win32::KEY_ALL_ACCESS | win32::KEY_WOW64_32KEY),
              0);
    ASSERT_EQ(key.WriteValue(name, value.c_str()), 0);
  }

  std::string StateValue(win32::HKEY root, const char16_t* name) {
    // The expectations below compare against "missing" for a value that is not there.
    return test::ProductStateValue(root, name);
  }

  // Keeps the process at user level for every test; FailedRunsLeaveNoUnpackFolderBehind adds a
  // machine-level one on top for its second pass.
  ScopedInstallDetails details_{/*system_level=*/false};
  std::string host_;
  std::string setup_dir_host_;
  FilePath setup_exe_;
  std::unique_ptr<InitialPreferences> prefs_;
  std::unique_ptr<InstallationState> installation_;
  std::unique_ptr<InstallerState> installer_state_;
};

// A user-level install on a machine with only a machine-level one starts
// that browser instead and installs nothing; without its directory there is
// nothing to start.
TEST_F(UnpackAndInstallTest, MachineLevelInstallationWins) {
  PackBesideSetup("2.0.0.0");
  // Where the machine-level installation lives; the uninstall string below points into its version
  // directory.
  const FilePath system_target(
      u"C:\\Program Files\\Quisk\\QUISK Browser\\Application");
  {
    // The writes to HKEY_LOCAL_MACHINE run under an elevated administrator token, and the scope
    // ends before Run, so the install itself runs unelevated at user level.
    win32::test::ScopedTokenSettings admin(
        win32::test::AdministratorSettings(/*elevated=*/true));
    WriteString(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(), u"pv",
                u"5.0.0.0");
    WriteString(win32::HKEY_LOCAL_MACHINE, GetProductStateKeyPath(),
                u"UninstallString",
                system_target.Append(u"5.0.0.0\\Installer\\setup.exe").value());
  }
  {
    // The machine-level directory is gone.
    test::LogCapture log;
    // Without the directory, the conflict is logged and the run ends with status 10, which is also
    // stored as the user-level InstallerError.
    EXPECT_EQ(Run(base::CommandLine()), 10);
    EXPECT_TRUE(log.Contains("Already installed version 5.0.0.0 at "
                             "system-level conflicts with this one at "
                             "user-level."));
    EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "10");
  }
  {
    win32::test::ScopedTokenSettings admin(
        win32::test::AdministratorSettings(/*elevated=*/true));
    // Once the version directory and the sample browser exist, the same run starts the
    // machine-level browser instead.
    ASSERT_TRUE(base::CreateDirectory(system_target.Append(u"5.0.0.0")));
    ASSERT_TRUE(test::PlaceSampleBrowser(system_target));
  }
  // Status 3 comes with the already-installed-for-all-users message, and because no user-level pv
  // is written, nothing was installed for the user.
  EXPECT_EQ(Run(base::CommandLine()), 3);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "3");
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResultUIString"),
            "QUISK Browser is already installed for all users on your "
            "computer.");
  const auto launches = test::WaitForSampleLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  // The launch uses the machine-level target, not the user's, and passes --force-first-run rather
  // than the switch a first install uses.
  EXPECT_EQ(launches[0].command_line, "\"" + system_target.AsUTF8Unsafe() +
                                          "\\lumora.exe\" --force-first-run");
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), "missing");
}

// An installed 10.0 refuses an archive of 9.0: only the installer result is
// written, and the temporary directory is gone.
TEST_F(UnpackAndInstallTest, DowngradeIsRefused) {
  PackBesideSetup("9.0.0.0");
  WriteString(win32::HKEY_CURRENT_USER, GetProductStateKeyPath(), u"pv",
              u"10.0.0.0");
  const FilePath target = installer::GetDefaultInstallDirectory(false);
  ASSERT_TRUE(base::CreateDirectory(target.Append(u"10.0.0.0")));
  // The snapshots cover the install directory's parent and the product state key, so a leftover
  // Temp folder or any other registry change would show up.
  const test::SnapshotScope scope{
      {target.DirName()},
      {{win32::HKEY_CURRENT_USER, GetProductStateKeyPath(),
        win32::KEY_WOW64_32KEY}}};
  // Lines naming the Installer* values are removed from both snapshots, because the run is
  // expected to write the installer result and nothing else.
  const auto without_result = [](std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
      return line.find("|Installer") != std::string::npos;
    });
    return lines;
  };
  const auto before = without_result(test::TakeSnapshot(scope));

  test::LogCapture log;
  // Status 4 is paired with the higher-version log line and the more-recent-version message.
  EXPECT_EQ(Run(base::CommandLine()), 4);
  EXPECT_TRUE(log.Contains("Higher version of Lumora is already installed."));
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "4");
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResultUIString"),
            "This computer already has a more recent version of QUISK "
            "Browser. If the software is not working, please uninstall "
            "QUISK Browser and try again.");
  EXPECT_EQ(without_result(test::TakeSnapshot(scope)), before);
}

TEST_F(UnpackAndInstallTest, ArchiveWithoutVersionDirectory) {
  // The top folder of this uncompressed archive holds only a subfolder that is not a version, so
  // unpacking succeeds but no version is found.
  const std::string tree = host_ + "/tree/Lumora-bin/not-a-version";
  // The archive is placed beside the set-up as the browser archive, so the packed step is skipped
  // and this archive is unpacked directly.
  ASSERT_EQ(test::QuietShell("mkdir -p '" + tree + "' && echo x > '" + tree +
                             "/f' && cd '" + host_ +
                             "/tree' && 7zz a -t7z "
                             "-mx=1 '" +
                             setup_dir_host_ + "/lumora.7z' Lumora-bin"),
            0);
  test::LogCapture log;
  // The run ends with status 13 and the same corrupted-archive message that a missing archive
  // gives, and the Temp folder is removed afterwards.
  EXPECT_EQ(Run(base::CommandLine()), 13);
  EXPECT_TRUE(log.Contains("Did not find any valid version in installer."));
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResultUIString"),
            "The installer archive is corrupted or invalid. Please download "
            "QUISK Browser again.");
  EXPECT_FALSE(base::PathExists(
      installer::GetDefaultInstallDirectory(false).DirName().Append(u"Temp")));
}

// Runs that fail after the unpack, each unable to delete its unpacked
// archive: the folders are no rollback's leftovers, so no "Keeping" line
// names them; each is scheduled for deletion at the next restart where the
// run may do so (machine level), and the next run that can delete them
// does, at either level.
TEST_F(UnpackAndInstallTest, FailedRunsLeaveNoUnpackFolderBehind) {
  const std::string tree = host_ + "/tree/Lumora-bin/not-a-version";
  ASSERT_EQ(test::QuietShell("mkdir -p '" + tree + "' && echo x > '" + tree +
                             "/f' && cd '" + host_ +
                             "/tree' && 7zz a -t7z -mx=1 '" + setup_dir_host_ +
                             "/lumora.7z' Lumora-bin"),
            0);
  // Both levels are tested in one loop; the second pass adds an elevated token, machine-level
  // install details and the system-level switch, each held in an optional so it lasts only for
  // that iteration.
  for (const bool system_level : {false, true}) {
    SCOPED_TRACE(system_level ? "machine level" : "user level");
    std::optional<win32::test::ScopedTokenSettings> admin;
    std::optional<ScopedInstallDetails> details;
    base::CommandLine command_line;
    if (system_level) {
      admin.emplace(win32::test::AdministratorSettings(/*elevated=*/true));
      details.emplace(/*system_level=*/true);
      command_line.AppendSwitch("system-level");
    }
    // Temp sits beside the default install directory, inside its parent.
    const FilePath temp =
        GetDefaultInstallDirectory(system_level).DirName().Append(u"Temp");
    test::LogCapture log;
    // Deletions in the unpack folder under Temp fail with a sharing violation, so each of the
    // three runs leaves its own unpack folder behind.
    win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                         u"\\Temp\\source");
    for (int run = 0; run < 3; ++run) EXPECT_EQ(Run(command_line), 13);
    win32::fault::ClearAll();
    EXPECT_EQ(log.Count("Keeping "), 0);

    // Three runs leave three folders, so each run unpacked into a new folder instead of reusing a
    // leftover one.
    std::vector<FilePath> folders;
    base::FileEnumerator entries(temp, /*recursive=*/false,
                                 base::FileEnumerator::TYPE_DIRECTORIES);
    for (FilePath entry = entries.Next(); !entry.empty();
         entry = entries.Next()) {
      folders.push_back(entry);
    }
    EXPECT_EQ(folders.size(), 3u);
    std::vector<PendingMove> pending;
    ReadPendingMoves(&pending);
    for (const FilePath& folder : folders) {
      const bool scheduled = std::any_of(
          pending.begin(), pending.end(), [&](const PendingMove& move) {
            return move.first == u"\\??\\" + folder.value() &&
                   move.second.empty();
          });
      // Only the machine-level pass schedules the folders; the user-level pass leaves them for the
      // next run.
      EXPECT_EQ(scheduled, system_level) << folder.AsUTF8Unsafe();
    }

    // A run that can delete them does so.
    EXPECT_EQ(Run(command_line), 13);
    // With the injection cleared, this run removes the leftovers and its own folder, and then Temp
    // itself.
    EXPECT_FALSE(base::PathExists(temp));
  }
}

TEST_F(UnpackAndInstallTest, TemporaryDirectoryFailure) {
  PackBesideSetup("1.0.0.0");
  // Creating Temp beside the install directory is denied, so the run ends with status 11 and the
  // temporary-directory message.
  win32::fault::Inject("CreateDirectoryW", win32::ERROR_ACCESS_DENIED,
                       installer::GetDefaultInstallDirectory(false)
                           .DirName()
                           .Append(u"Temp")
                           .value());
  EXPECT_EQ(Run(base::CommandLine()), 11);
  win32::fault::ClearAll();
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResultUIString"),
            "The installer couldn't create a temporary directory. Please "
            "check for free disk space and permission to install software.");
}

// The file that `installerdata` hands over is deleted once its preferences
// were read, whatever the status; a directory, or a file that held no
// preferences, is left alone.
TEST_F(UnpackAndInstallTest, HandedOverPreferencesFile) {
  PackBesideSetup("9.0.0.0");
  WriteString(win32::HKEY_CURRENT_USER, GetProductStateKeyPath(), u"pv",
              u"10.0.0.0");
  const FilePath folder(u"C:\\Users\\Public\\handover");
  // An empty directory: a plain deletion would take it.
  ASSERT_TRUE(base::CreateDirectory(folder.Append(u"dir")));
  ASSERT_TRUE(
      base::WriteFile(folder.Append(u"prefs.json"),
                      R"({"distribution": {"verbose_logging": true}})"));
  // This file is readable but is not JSON, so it yields no preferences and is left in place.
  ASSERT_TRUE(base::WriteFile(folder.Append(u"garbage.json"), "not json"));
  const struct {
    const char16_t* name;
    bool deleted;
  } kCases[] = {
      {u"prefs.json", true},
      {u"dir", false},
      {u"garbage.json", false},
  };
  // All cases share the same folder; each case names one entry, and only that entry may disappear.
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.name));
    base::CommandLine command_line;
    command_line.AppendSwitchPath("installerdata", folder.Append(c.name));
    // Status 4 each time, as in DowngradeIsRefused.
    EXPECT_EQ(Run(command_line), 4);
    EXPECT_EQ(base::PathExists(folder.Append(c.name)), !c.deleted);
  }
}

// A first user-level install: the installer result carries the launch
// command, the browser is started with it, the uninstall entry shows the
// install's size, and the temporary directory is gone.
TEST_F(UnpackAndInstallTest, FirstUserLevelInstall) {
  PackBesideSetup("1.2.300.4");
  // Status 0 for a fresh install with no prior version.
  EXPECT_EQ(Run(base::CommandLine()), 0);
  const FilePath target = installer_state_->target_path();
  // A first install launches with --from-installer, unlike the --force-first-run of the
  // machine-level hand-off.
  const std::string launch =
      "\"" + target.AsUTF8Unsafe() + "\\lumora.exe\" --from-installer";
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "0");
  EXPECT_EQ(
      StateValue(win32::HKEY_CURRENT_USER, u"InstallerSuccessLaunchCmdLine"),
      launch);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), "1.2.300.4");
  const auto launches = test::WaitForSampleLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].command_line, launch);
  EXPECT_TRUE(base::PathExists(target.Append(u"1.2.300.4\\lumora.dll")));
  EXPECT_FALSE(base::PathExists(target.DirName().Append(u"Temp")));

  // The size: the set-up (5000 bytes) and the unpacked tree's files, in
  // KiB.
  const std::string tree = host_ + "/pack/tree/Lumora-bin";
  // Sums the byte sizes of every file in the host copy of the unpacked tree; the expected value is
  // the integer quotient in KiB, so 5000 + 20480 bytes gives 25480 / 1024 = 24.
  FILE* sizes =
      popen(("find '" + tree +
             "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'")
                .c_str(),
            "r");
  long long tree_bytes = 0;
  ASSERT_EQ(fscanf(sizes, "%lld", &tree_bytes), 1);
  pclose(sizes);
  base::win::RegistryKey uninstall;
  // EstimatedSize is read as a DWORD from the uninstall key in the 32-bit view.
  ASSERT_EQ(uninstall.Open(win32::HKEY_CURRENT_USER,
                           GetUninstallKeyPath().c_str(),
                           win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY),
            0);
  win32::DWORD size_kib = 0;
  ASSERT_EQ(uninstall.ReadValueDW(u"EstimatedSize", &size_kib), 0);
  EXPECT_EQ(size_kib, (5000 + tree_bytes) / 1024);
}

// The extension ProgIDs of older versions go with an update, not with a
// first install.
TEST_F(UnpackAndInstallTest, UpdateRemovesLegacyExtensionKeys) {
  const std::u16string kKeys[] = {u"Software\\Classes\\ValdrineExt",
                                  u"Software\\Classes\\.crx"};
  // The empty value name writes each key's default value, which creates the key.
  for (const std::u16string& key : kKeys)
    WriteString(win32::HKEY_CURRENT_USER, key, u"", u"legacy");
  auto present = [&](const std::u16string& key) {
    base::win::RegistryKey open;
    return open.Open(win32::HKEY_CURRENT_USER, key.c_str(),
                     win32::KEY_QUERY_VALUE) == 0;
  };
  PackBesideSetup("1.2.300.4");
  ASSERT_EQ(Run(base::CommandLine()), 0);
  // A first install leaves both keys in place.
  for (const std::u16string& key : kKeys) EXPECT_TRUE(present(key));
  test::DropDowngradeCleanupThreshold(win32::HKEY_CURRENT_USER);
  PackBesideSetup("1.2.300.5");
  ASSERT_EQ(Run(base::CommandLine()), 2);
  for (const std::u16string& key : kKeys) EXPECT_FALSE(present(key));
}

// Preferences that keep the browser from starting and the launch command out
// of the installer result.
TEST_F(UnpackAndInstallTest, PreferencesAgainstLaunching) {
  PackBesideSetup("1.0.0.0");
  const FilePath prefs(u"C:\\Users\\Public\\prefs.json");
  ASSERT_TRUE(
      base::WriteFile(prefs, R"({"distribution": {"do_not_launch_lumora": true,
                                  "do_not_register_for_update_launch": true}})"));
  base::CommandLine command_line;
  command_line.AppendSwitchPath("installerdata", prefs);
  EXPECT_EQ(Run(command_line), 0);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "0");
  EXPECT_EQ(
      StateValue(win32::HKEY_CURRENT_USER, u"InstallerSuccessLaunchCmdLine"),
      "missing");
  // Launches are asynchronous, so the test waits a second before asserting that none was recorded.
  base::PlatformThread::Sleep(base::Seconds(1));
  EXPECT_TRUE(test::ReadSampleLaunches().empty());
  // On success too, the handed-over file is deleted once its preferences are read.
  EXPECT_FALSE(base::PathExists(prefs));
}

// "allow_downgrade" lets an older archive replace a newer installation.
TEST_F(UnpackAndInstallTest, DowngradeAllowedByPreference) {
  PackBesideSetup("10.0.0.0");
  ASSERT_EQ(Run(base::CommandLine()), 0);
  test::DropDowngradeCleanupThreshold(win32::HKEY_CURRENT_USER);
  PackBesideSetup("9.0.0.0");
  const FilePath prefs(u"C:\\Users\\Public\\prefs.json");
  ASSERT_TRUE(
      base::WriteFile(prefs, R"({"distribution": {"allow_downgrade": true}})"));
  base::CommandLine command_line;
  command_line.AppendSwitchPath("installerdata", prefs);
  const InstallStatus status = Run(command_line);
  // The exact status of an allowed downgrade is not pinned: it must not be the refusal status 4,
  // and GetInstallReturnCode must map it to 0.
  EXPECT_NE(status, 4);
  EXPECT_EQ(InstallUtil::GetInstallReturnCode(status), 0) << status;
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), "9.0.0.0");
}

}  // namespace
}  // namespace installer
