// The rename that finishes an update of a running browser, end to end:
// setup.exe installs, updates while the sample browser runs, and the
// recorded rename command is then run as the browser would run it.
#include <map>
#include <string>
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
#include "installer/setup/rename_executables.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/app_command.h"
#include "installer/util/install_paths.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

std::u16string ArchiveSwitch(const char* host_path) {
  return u"--install-archive=\"" + win32::ToWindowsPath(host_path) + u"\"";
}

class RenameExecutablesTest : public win32::test::MachineTest {
 protected:
  // Runs |command| (program included); its exit code, or -1 when it did not
  // end in time.
  static int RunCommand(const std::u16string& command) {
    base::Process process = base::LaunchProcess(command, base::LaunchOptions());
    return test::WaitForExitCode(process);
  }

  static int RunSetup(const std::u16string& arguments) {
    return RunCommand(u"\"" + win32::ToWindowsPath(SETUP_EXE_PATH) + u"\" " +
                      arguments);
  }

  static std::string StateValue(const char16_t* name) {
    base::win::RegistryKey key;
    if (key.Open(win32::HKEY_CURRENT_USER, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
        win32::ERROR_SUCCESS) {
      return "missing";
    }
    std::u16string text;
    if (key.ReadValue(name, &text) != win32::ERROR_SUCCESS) return "missing";
    return base::UTF16ToUTF8(text);
  }

  static bool AppCommandExists(const char16_t* name) {
    return base::win::RegistryKey(
               win32::HKEY_CURRENT_USER,
               (GetProductStateKeyPath() + u"\\Commands\\" + name).c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY)
        .Valid();
  }

  // The version that target\lumora.exe reports when started.
  std::string BrowserVersion() const {
    base::Process process = base::LaunchProcess(
        u"\"" + target_.Append(u"lumora.exe").value() + u"\" --probe",
        base::LaunchOptions());
    if (!process.IsValid()) return "did not start";
    int exit_code = -1;
    if (!process.WaitForExitWithTimeout(base::Seconds(30), &exit_code)) {
      process.Terminate(1, true);
      return "did not end";
    }
    const std::vector<test::SampleLaunch> launches = test::ReadSampleLaunches();
    for (auto it = launches.rbegin(); it != launches.rend(); ++it) {
      if (it->command_line.find("--probe") != std::string::npos)
        return it->version;
    }
    return "left no record";
  }

  // Installs the old sample, then updates to the new one while the old
  // browser runs; the browser has exited when this returns.
  void UpdateWhileRunning() {
    ASSERT_EQ(RunSetup(ArchiveSwitch(SAMPLE_ARCHIVE_PATH)), 0);
    // The install's own start of the browser comes and goes first.
    ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
    base::PlatformThread::Sleep(base::Milliseconds(200));
    base::Process browser =
        test::StartStayingBrowser(target_.Append(u"lumora.exe"));
    ASSERT_TRUE(browser.IsValid());
    const int exit_code = RunSetup(ArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH));
    browser.Terminate(1, true);
    ASSERT_TRUE(test::SetSampleAnswers(""));
    ASSERT_EQ(exit_code, 0);
    ASSERT_TRUE(base::PathExists(target_.Append(u"new_lumora.exe")));
    ASSERT_EQ(StateValue(u"opv"), kOldVersion);
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  const FilePath target_ = GetDefaultInstallDirectory(false);
};

TEST_F(RenameExecutablesTest, RenameCommandFinishesTheUpdate) {
  UpdateWhileRunning();
  const std::string command = StateValue(u"cmd");
  ASSERT_NE(command, "missing");
  EXPECT_EQ(command, "\"" +
                         target_.AppendASCII(kNewVersion)
                             .Append(u"Installer\\setup.exe")
                             .AsUTF8Unsafe() +
                         "\" --rename-lumora-exe");

  EXPECT_EQ(RunCommand(base::UTF8ToWide(command)), 23);
  EXPECT_EQ(BrowserVersion(), kNewVersion);
  for (const char16_t* name :
       {u"new_lumora.exe", u"old_lumora.exe", u"new_lumora_proxy.exe",
        u"old_lumora_proxy.exe"}) {
    EXPECT_FALSE(base::PathExists(target_.Append(name)))
        << base::UTF16ToUTF8(name);
  }
  EXPECT_TRUE(base::PathExists(target_.Append(u"lumora_proxy.exe")));
  for (const char16_t* name : {u"opv", u"cpv", u"cmd"})
    EXPECT_EQ(StateValue(name), "missing") << base::UTF16ToUTF8(name);
  EXPECT_FALSE(AppCommandExists(u"cmd"));
  EXPECT_FALSE(AppCommandExists(u"rename-lumora-exe"));
  // The work the in-use update left for the rename.
  EXPECT_EQ(StateValue(u"CleanInstallRequiredForVersionBelow"), "85.0.4169.0");
  EXPECT_NE(StateValue(u"DowngradeCleanupCommand")
                .find(std::string(kNewVersion) + "\\Installer"),
            std::string::npos);
  EXPECT_EQ(StateValue(u"pv"), kNewVersion);

  // The old-version deletion child removes the old version once its first
  // wait is over.
  const FilePath old_dir = target_.AppendASCII(kOldVersion);
  for (int i = 0; i < 600 && base::PathExists(old_dir); ++i)
    base::PlatformThread::Sleep(base::Milliseconds(100));
  EXPECT_FALSE(base::PathExists(old_dir));
  EXPECT_TRUE(base::DirectoryExists(target_.AppendASCII(kNewVersion)));
  // Lets the child end before its machine goes.
  base::PlatformThread::Sleep(base::Milliseconds(500));
}

// A move that fails undoes the whole rename: the old executable is back in
// place, the new one still waits, and every record of the pending rename
// stays for the browser's next try.
TEST_F(RenameExecutablesTest, FailingMoveRestoresEverything) {
  UpdateWhileRunning();
  const std::string command = StateValue(u"cmd");
  ASSERT_NE(command, "missing");
  // Held open without any sharing, the new executable cannot be moved.
  win32::HANDLE held = win32::CreateFileW(
      target_.Append(u"new_lumora.exe").value().c_str(), win32::GENERIC_READ, 0,
      nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, win32::INVALID_HANDLE_VALUE);
  const int exit_code = RunCommand(base::UTF8ToWide(command));
  win32::CloseHandle(held);

  EXPECT_EQ(exit_code, 24);
  EXPECT_EQ(BrowserVersion(), kOldVersion);
  EXPECT_TRUE(base::PathExists(target_.Append(u"new_lumora.exe")));
  EXPECT_TRUE(base::PathExists(target_.Append(u"new_lumora_proxy.exe")));
  EXPECT_FALSE(base::PathExists(target_.Append(u"old_lumora.exe")));
  EXPECT_EQ(StateValue(u"opv"), kOldVersion);
  EXPECT_EQ(StateValue(u"cmd"), command);
  EXPECT_TRUE(AppCommandExists(u"cmd"));
  EXPECT_TRUE(AppCommandExists(u"rename-lumora-exe"));
  // The clean-up command is still the one the old version stored.
  EXPECT_NE(StateValue(u"DowngradeCleanupCommand")
                .find(std::string(kOldVersion) + "\\Installer"),
            std::string::npos);
  EXPECT_TRUE(base::DirectoryExists(target_.AppendASCII(kOldVersion)));
}

struct InProcessCase {
  bool system_level;
  bool proxy_present;
};

class RenameInProcessTest
    : public test::InstallFixture,
      public ::testing::WithParamInterface<InProcessCase> {
 protected:
  win32::test::ScopedMachine machine_;
};

// The swap as the rename list makes it, without a proxy in place or with
// one, at each level: the "cmd" value is a user-level record only, the app
// commands go at both levels.
TEST_P(RenameInProcessTest, SwapsAndClearsTheRecords) {
  const InProcessCase& c = GetParam();
  InitStates({.system_level = c.system_level});
  const win32::HKEY root = installer_state_->root_key();
  ASSERT_TRUE(base::CreateDirectory(target_));
  ASSERT_TRUE(base::WriteFile(target_.Append(u"lumora.exe"), "old"));
  ASSERT_TRUE(base::WriteFile(target_.Append(u"new_lumora.exe"), "new"));
  ASSERT_TRUE(
      base::WriteFile(target_.Append(u"new_lumora_proxy.exe"), "new proxy"));
  if (c.proxy_present) {
    ASSERT_TRUE(
        base::WriteFile(target_.Append(u"lumora_proxy.exe"), "old proxy"));
  }
  {
    auto records = WorkItem::CreateWorkItemList();
    const std::u16string state_key = GetProductStateKeyPath();
    records->AddCreateRegKeyWorkItem(root, state_key, win32::KEY_WOW64_32KEY);
    for (const char16_t* name : {u"opv", u"cpv", u"cmd"}) {
      records->AddSetRegStringValueWorkItem(
          root, state_key, win32::KEY_WOW64_32KEY, name, u"x", true);
    }
    AppCommand(u"cmd", u"x").AddCreateAppCommandWorkItems(root, records.get());
    AppCommand(u"rename-lumora-exe", u"x")
        .AddCreateAppCommandWorkItems(root, records.get());
    ASSERT_TRUE(records->Do());
  }

  EXPECT_EQ(RenameExecutables(setup_path_, *found_state_, *installer_state_),
            23);
  const std::map<std::u16string, std::string> tree = Tree(target_);
  const std::map<std::u16string, std::string> expected = {
      {u"lumora.exe", "new"}, {u"lumora_proxy.exe", "new proxy"}};
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(test::ProductStateValue(root, u"opv"), "missing");
  EXPECT_EQ(test::ProductStateValue(root, u"cpv"), "missing");
  EXPECT_EQ(test::ProductStateValue(root, u"cmd"),
            c.system_level ? "x" : "missing");
  for (const char16_t* name : {u"cmd", u"rename-lumora-exe"}) {
    EXPECT_FALSE(
        base::win::RegistryKey(
            root, (GetProductStateKeyPath() + u"\\Commands\\" + name).c_str(),
            win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY)
            .Valid())
        << base::UTF16ToUTF8(name);
  }
  // The temporary directory of the backups is gone again.
  EXPECT_FALSE(base::PathExists(target_.DirName().Append(u"Temp")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameInProcessTest,
                         ::testing::Values(InProcessCase{false, false},
                                           InProcessCase{false, true},
                                           InProcessCase{true, false},
                                           InProcessCase{true, true}));

// What an earlier update kept in the temporary directory, the only copy of
// an executable its rollback could not put back, outlasts the rename,
// whether the swap goes through or fails (here, without a new executable to
// swap in), and the log names it.
struct EarlierKeptCase {
  const char* name;
  bool new_browser_present;
  int status;
};

class RenameKeepsWhatAnEarlierRunKeptTest
    : public test::InstallFixture,
      public ::testing::WithParamInterface<EarlierKeptCase> {
 protected:
  win32::test::ScopedMachine machine_;
};

TEST_P(RenameKeepsWhatAnEarlierRunKeptTest, KeptFileStays) {
  const EarlierKeptCase& c = GetParam();
  InitStates({});
  ASSERT_TRUE(base::CreateDirectory(target_));
  ASSERT_TRUE(base::WriteFile(target_.Append(u"lumora.exe"), "old"));
  if (c.new_browser_present) {
    ASSERT_TRUE(base::WriteFile(target_.Append(u"new_lumora.exe"), "new"));
  }
  ASSERT_TRUE(
      base::WriteFile(target_.Append(u"new_lumora_proxy.exe"), "new proxy"));
  const FilePath kept_dir = temp_.Append(u"bkABCD");
  const FilePath kept = kept_dir.Append(u"new_lumora.exe");
  ASSERT_TRUE(base::CreateDirectory(kept_dir));
  ASSERT_TRUE(base::WriteFile(kept, "the only copy"));
  {
    // The records of the pending rename.
    const win32::HKEY root = installer_state_->root_key();
    auto records = WorkItem::CreateWorkItemList();
    const std::u16string state_key = GetProductStateKeyPath();
    records->AddCreateRegKeyWorkItem(root, state_key, win32::KEY_WOW64_32KEY);
    for (const char16_t* name : {u"opv", u"cpv", u"cmd"}) {
      records->AddSetRegStringValueWorkItem(
          root, state_key, win32::KEY_WOW64_32KEY, name, u"x", true);
    }
    ASSERT_TRUE(records->Do());
  }

  test::LogCapture log;
  EXPECT_EQ(RenameExecutables(setup_path_, *found_state_, *installer_state_),
            c.status);
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(kept, &contents));
  EXPECT_EQ(contents, "the only copy");
  EXPECT_TRUE(log.Contains("Keeping " + kept_dir.AsUTF8Unsafe() + ":"));
  // Nothing of the rename's own is left beside it.
  const std::map<std::u16string, std::string> expected = {
      {u"bkABCD", "<dir>"}, {u"bkABCD\\new_lumora.exe", "the only copy"}};
  EXPECT_EQ(Tree(temp_), expected);
  if (c.status == 24) {
    EXPECT_TRUE(log.Contains("Rollback complete."));
    std::string browser;
    EXPECT_TRUE(
        base::ReadFileToString(target_.Append(u"lumora.exe"), &browser));
    EXPECT_EQ(browser, "old");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameKeepsWhatAnEarlierRunKeptTest,
    ::testing::Values(EarlierKeptCase{"Swapped", true, 23},
                      EarlierKeptCase{"SwapFailed", false, 24}),
    [](const ::testing::TestParamInfo<EarlierKeptCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace installer
