// The install road end to end: setup.exe run as a child process on a
// machine of the test's own, checked only from outside (exit code, files,
// registry), and the sample browser started from what it left.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/hash/sha256.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/install_paths.h"
#include "installer/util/test/machine_snapshot.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/process_api.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

std::u16string OldArchive() {
  return test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH);
}
std::u16string NewArchive() {
  return test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH);
}

class InstallRoadTest : public win32::test::MachineTest {
 protected:
  // Starts setup.exe (or |program|, its copy with the test hooks) with
  // |arguments|.
  static base::Process Start(std::u16string_view arguments,
                             const char* program = SETUP_EXE_PATH) {
    const std::u16string text = u"\"" + win32::ToWindowsPath(program) + u"\" " +
                                std::u16string(arguments);
    return base::LaunchProcess(text, base::LaunchOptions());
  }

  // Runs setup.exe (or |program|) with |arguments|; its exit code, or -1
  // when it did not end in time.
  static int Run(std::u16string_view arguments,
                 const char* program = SETUP_EXE_PATH) {
    base::Process process = Start(arguments, program);
    return test::WaitForExitCode(process);
  }

  // A value of the product state key at |root|, as text ("missing" when
  // absent).
  static std::string StateValue(win32::HKEY root, const char16_t* name) {
    base::win::RegistryKey key;
    if (key.Open(root, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
        win32::ERROR_SUCCESS) {
      return "missing";
    }
    win32::DWORD number = 0;
    if (key.ReadValueDW(name, &number) == win32::ERROR_SUCCESS) {
      return std::to_string(number);
    }
    std::u16string text;
    if (key.ReadValue(name, &text) == win32::ERROR_SUCCESS) {
      return base::UTF16ToUTF8(text);
    }
    return "missing";
  }

  ScopedInstallDetails details_{/*system_level=*/false};
};

// An update while the old browser runs leaves the running executable alone,
// puts the new one beside it and reports that to the outer installer as a
// success; the next start of the browser is still a working old version,
// with the new version's files already in place.
TEST_F(InstallRoadTest, UpdateWhileTheBrowserRuns) {
  ASSERT_EQ(Run(OldArchive()), 0);
  const FilePath target = GetDefaultInstallDirectory(false);
  ASSERT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), kOldVersion);

  // The install's own start of the browser has come and gone before the
  // browser is told to stay.
  ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
  base::PlatformThread::Sleep(base::Milliseconds(200));
  base::Process browser =
      test::StartStayingBrowser(target.Append(u"lumora.exe"));
  ASSERT_TRUE(browser.IsValid());

  const int exit_code = Run(NewArchive());
  const bool still_running =
      !browser.WaitForExitWithTimeout(base::TimeDelta(), nullptr);
  browser.Terminate(1, true);
  ASSERT_TRUE(test::SetSampleAnswers(""));

  EXPECT_TRUE(still_running);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResult"), "0");
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "30");
  EXPECT_TRUE(base::PathExists(target.Append(u"new_lumora.exe")));
  EXPECT_TRUE(base::PathExists(
      target.AppendASCII(kNewVersion).Append(u"Installer\\setup.exe")));
  // The old version's files stay while its executable may still use them.
  EXPECT_TRUE(base::DirectoryExists(target.AppendASCII(kOldVersion)));
  EXPECT_EQ(test::ProbeSampleBrowser(target), kOldVersion);
}

// A machine-wide install, by an elevated administrator and by one whose
// token is limited and who accepts the elevation prompt: the elevated
// relaunch does the install, and its outcome is the caller's exit code.
class MachineLevelInstallTest : public InstallRoadTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(MachineLevelInstallTest, InstallsForTheMachine) {
  ScopedInstallDetails details(/*system_level=*/true);
  win32::test::ScopedTokenSettings token(
      win32::test::AdministratorSettings(/*elevated=*/GetParam()));
  EXPECT_EQ(Run(u"--system-level " + OldArchive()), 0);
  const FilePath target = GetDefaultInstallDirectory(true);
  EXPECT_TRUE(base::PathExists(
      target.AppendASCII(kOldVersion).Append(u"Installer\\setup.exe")));
  EXPECT_EQ(StateValue(win32::HKEY_LOCAL_MACHINE, u"pv"), kOldVersion);
  EXPECT_EQ(StateValue(win32::HKEY_LOCAL_MACHINE, u"InstallerResult"), "0");
  // Nothing lands at user level.
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), "missing");
  EXPECT_FALSE(base::PathExists(GetDefaultInstallDirectory(false)));
  EXPECT_EQ(test::ProbeSampleBrowser(target), kOldVersion);
}

// Every entry under |root| but the set-up's metrics (each run adds its own):
// directories as "<dir>", files by attributes, size and SHA-256 digest (the
// executables' bytes would swamp a failure message).
std::map<std::u16string, std::string> TreePicture(const FilePath& root) {
  std::map<std::u16string, std::string> picture;
  base::FileEnumerator entries(root, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES |
                                   base::FileEnumerator::TYPE_DIRECTORIES);
  for (FilePath path = entries.Next(); !path.empty(); path = entries.Next()) {
    const std::u16string relative =
        path.value().substr(root.value().size() + 1);
    if (relative.find(u"SetupMetrics") != std::u16string::npos) continue;
    const std::string attributes =
        std::to_string(win32::GetFileAttributesW(path.value().c_str()));
    if (entries.GetInfo().IsDirectory()) {
      picture[relative] = "<dir> " + attributes;
      continue;
    }
    std::string contents;
    if (!base::ReadFileToString(path, &contents)) {
      picture[relative] = "unreadable";
      continue;
    }
    const base::SHA256Digest digest = base::SHA256HashString(contents);
    picture[relative] = attributes + " " + std::to_string(contents.size()) +
                        " " + base::HexEncode(digest.data(), digest.size());
  }
  return picture;
}

// The user's registry software tree, but for the values in which each run
// reports its own outcome and progress to the outer installer.
std::vector<std::string> UserRegistryPicture() {
  std::vector<std::string> lines =
      test::TakeSnapshot({.keys = {{win32::HKEY_CURRENT_USER, u"Software",
                                    win32::KEY_WOW64_32KEY}}});
  const std::string state_key =
      "value HKCU\\" + base::UTF16ToUTF8(GetProductStateKeyPath()) + "|";
  std::erase_if(lines, [&](const std::string& line) {
    for (const char* name :
         {"InstallerResult ", "InstallerError ", "InstallerResultUIString ",
          "InstallerProgress "}) {
      if (line.rfind(state_key + name, 0) == 0) return true;
    }
    return false;
  });
  return lines;
}

// The directories in the user's temporary folder.
std::vector<std::u16string> TempDirectories() {
  std::vector<std::u16string> names;
  FilePath temp;
  if (!base::GetTempDir(&temp)) return names;
  base::FileEnumerator entries(temp, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES);
  for (FilePath path = entries.Next(); !path.empty(); path = entries.Next()) {
    names.push_back(path.BaseName().value());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An update that fails at any one of its work items (each in turn, through
// the work-item hook of the set-up's test copy, the item failing after its
// own work) rolls
// back to the previous installation: the old browser starts, its files are
// byte for byte as before, the registry holds exactly the old values and no
// temporary directory is left. The first item number whose failure no
// longer stops the update (past the install's own items) ends the sweep
// with a completed update. The items are shared out between two tests by
// the parity of their number, which keeps each within a test's time on a
// small machine.
class InstallRoadRollbackTest : public InstallRoadTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(InstallRoadRollbackTest, UpdateFailingAtEachWorkItemRollsBack) {
  constexpr char kFailItemVariable[] = "QUISK_TEST_FAIL_WORK_ITEM";
  ASSERT_EQ(Run(OldArchive()), 0);
  // The install's own start of the browser must be over before the update
  // looks whether the executable is in use.
  ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
  base::PlatformThread::Sleep(base::Milliseconds(200));

  const FilePath target = GetDefaultInstallDirectory(false);
  const FilePath product_dir = target.DirName();
  const FilePath temp_dir = product_dir.Append(u"Temp");
  const std::map<std::u16string, std::string> files = TreePicture(product_dir);
  const std::vector<std::string> registry = UserRegistryPicture();
  const std::vector<std::u16string> temp_directories = TempDirectories();
  ASSERT_FALSE(files.empty());
  ASSERT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), kOldVersion);

  const std::unique_ptr<base::Environment> environment =
      base::Environment::Create();
  constexpr int kMostItems = 200;
  int item = 1 + GetParam();
  for (; item <= kMostItems; item += 2) {
    SCOPED_TRACE("failing work item " + std::to_string(item));
    // Children take the environment of the platform's calls.
    environment->SetVar(kFailItemVariable, std::to_string(item));
    const int exit_code = Run(NewArchive(), SETUP_TEST_HOOKS_EXE_PATH);
    environment->UnSetVar(kFailItemVariable);
    if (exit_code == 0) break;

    EXPECT_EQ(exit_code, 7);
    EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResult"), "1");
    EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerError"), "7");
    EXPECT_EQ(TreePicture(product_dir), files);
    EXPECT_EQ(UserRegistryPicture(), registry);
    EXPECT_FALSE(base::PathExists(temp_dir));
    EXPECT_EQ(TempDirectories(), temp_directories);
    EXPECT_EQ(test::ProbeSampleBrowser(target), kOldVersion);
    // One broken rollback spoils every later comparison.
    if (HasFailure()) return;
  }
  RecordProperty("first_item_that_does_not_stop_the_update", item);
  // The sweep went through the install's items, not past a broken setting.
  EXPECT_GT(item, 20);
  ASSERT_LE(item, kMostItems);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), kNewVersion);
  EXPECT_FALSE(base::PathExists(temp_dir));
  EXPECT_EQ(test::ProbeSampleBrowser(target), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(ItemParity, InstallRoadRollbackTest,
                         ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? "OddItems" : "EvenItems";
                         });

INSTANTIATE_TEST_SUITE_P(Tokens, MachineLevelInstallTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Elevated" : "LimitedAdmin";
                         });

// Kill points of an update: the setup is killed after a share of the time
// a whole install took, spread evenly over it. INSTALL_ROAD_KILL_POINTS
// asks for a longer run.
std::vector<int> KillPoints() {
  int count = 20;
  if (const char* text = getenv("INSTALL_ROAD_KILL_POINTS")) {
    count = std::max(1, atoi(text));
  }
  std::vector<int> points;
  for (int i = 1; i <= count; ++i) points.push_back(i * 1000 / (count + 1));
  return points;
}

class InstallRoadKillTest : public InstallRoadTest,
                            public ::testing::WithParamInterface<int> {};

// An update killed at any point leaves a browser that starts (the old
// version, or the new one once it was recorded), and the next run of the
// update completes it.
TEST_P(InstallRoadKillTest, KilledUpdateThenRunAgain) {
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(OldArchive()), 0);
  const auto install_time = std::chrono::steady_clock::now() - started;
  const FilePath target = GetDefaultInstallDirectory(false);

  // The share of the install's time after which the update dies.
  const auto delay = install_time * GetParam() / 1000;
  base::Process update = Start(NewArchive());
  ASSERT_TRUE(update.IsValid());
  std::this_thread::sleep_for(delay);
  int exit_code = -1;
  const bool ended_first =
      update.WaitForExitWithTimeout(base::TimeDelta(), &exit_code);
  if (!ended_first) kill(win32::HostPidOfProcess(update.Handle()), SIGKILL);
  update.WaitForExitWithTimeout(base::Seconds(30), &exit_code);

  const std::string recorded = StateValue(win32::HKEY_CURRENT_USER, u"pv");
  RecordProperty("killed", ended_first ? "no" : "yes");
  RecordProperty("recorded_after_kill", recorded);
  EXPECT_TRUE(recorded == kOldVersion || recorded == kNewVersion) << recorded;
  EXPECT_TRUE(base::DirectoryExists(target.AppendASCII(recorded)))
      << "the recorded version's directory is missing";
  const std::string after_kill = test::ProbeSampleBrowser(target);
  EXPECT_TRUE(after_kill == kOldVersion || after_kill == kNewVersion)
      << "after the kill the browser gives " << after_kill;

  EXPECT_EQ(Run(NewArchive()), 0);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), kNewVersion);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResult"), "0");
  EXPECT_TRUE(base::PathExists(
      target.AppendASCII(kNewVersion).Append(u"Installer\\setup.exe")));
  EXPECT_EQ(test::ProbeSampleBrowser(target), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(Points, InstallRoadKillTest,
                         ::testing::ValuesIn(KillPoints()));

}  // namespace
}  // namespace installer
