// The install road end to end: setup.exe run as a child process on a
// machine of the test's own, checked only from outside (exit code, files,
// registry), and the sample browser started from what it left.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/install_paths.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/process_api.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

std::u16string ArchiveSwitch(const char* host_path) {
  return u"--install-archive=\"" + win32::ToWindowsPath(host_path) + u"\"";
}

std::u16string OldArchive() { return ArchiveSwitch(SAMPLE_ARCHIVE_PATH); }
std::u16string NewArchive() {
  return ArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH);
}

class InstallRoadTest : public win32::test::MachineTest {
 protected:
  // Starts setup.exe with |arguments|.
  static base::Process Start(std::u16string_view arguments) {
    const std::u16string text = u"\"" + win32::ToWindowsPath(SETUP_EXE_PATH) +
                                u"\" " + std::u16string(arguments);
    return base::LaunchProcess(text, base::LaunchOptions());
  }

  // Runs setup.exe with |arguments|; its exit code, or -1 when it did not
  // end in time.
  static int Run(std::u16string_view arguments) {
    base::Process process = Start(arguments);
    EXPECT_TRUE(process.IsValid());
    int exit_code = -1;
    if (!process.WaitForExitWithTimeout(base::Seconds(60), &exit_code)) {
      process.Terminate(1, true);
      return -1;
    }
    return exit_code;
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

  // Starts |dir|\lumora.exe and waits for it to end: the version it reports
  // for itself ("-" without one), or what went wrong. The start is told
  // apart from those of the set-up by its switch.
  static std::string StartBrowser(const FilePath& dir) {
    const FilePath exe = dir.Append(u"lumora.exe");
    base::Process process = base::LaunchProcess(
        u"\"" + exe.value() + u"\" --probe", base::LaunchOptions());
    if (!process.IsValid()) return "did not start";
    int exit_code = -1;
    if (!process.WaitForExitWithTimeout(base::Seconds(30), &exit_code)) {
      process.Terminate(1, true);
      return "did not end";
    }
    if (exit_code != 0) return "failed: " + std::to_string(exit_code);
    const std::vector<test::SampleLaunch> launches = test::ReadSampleLaunches();
    for (auto it = launches.rbegin(); it != launches.rend(); ++it) {
      if (it->command_line.find("--probe") != std::string::npos) {
        return it->version;
      }
    }
    return "left no record";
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
  ASSERT_TRUE(test::SetSampleAnswers("stay_ms=30000\n"));
  base::Process browser =
      base::LaunchProcess(u"\"" + target.Append(u"lumora.exe").value() + u"\"",
                          base::LaunchOptions());
  ASSERT_TRUE(browser.IsValid());
  const size_t launched = test::ReadSampleLaunches().size();
  ASSERT_GE(test::WaitForSampleLaunches(launched + 1).size(), launched + 1);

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
  EXPECT_EQ(StartBrowser(target), kOldVersion);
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
  EXPECT_EQ(StartBrowser(target), kOldVersion);
}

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
  const std::string after_kill = StartBrowser(target);
  EXPECT_TRUE(after_kill == kOldVersion || after_kill == kNewVersion)
      << "after the kill the browser gives " << after_kill;

  EXPECT_EQ(Run(NewArchive()), 0);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"pv"), kNewVersion);
  EXPECT_EQ(StateValue(win32::HKEY_CURRENT_USER, u"InstallerResult"), "0");
  EXPECT_TRUE(base::PathExists(
      target.AppendASCII(kNewVersion).Append(u"Installer\\setup.exe")));
  EXPECT_EQ(StartBrowser(target), kNewVersion);
}

INSTANTIATE_TEST_SUITE_P(Points, InstallRoadKillTest,
                         ::testing::ValuesIn(KillPoints()));

}  // namespace
}  // namespace installer
