// The rename that finishes an update of a running browser, end to end:
// setup.exe installs, updates while the sample browser runs, and the
// recorded rename command is then run as the browser would run it.
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/utf_string_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/installer_state.h"
#include "installer/setup/rename_executables.h"
#include "installer/setup/setup_singleton.h"
#include "installer/setup/setup_util.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/setup/test/stamped_executable.h"
#include "installer/util/app_command.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/installation_state.h"
#include "installer/util/logging_installer.h"
#include "installer/util/test/log_capture.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/synch.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

constexpr char kOldVersion[] = SAMPLE_VERSION;
constexpr char kNewVersion[] = SAMPLE_UPDATE_VERSION;

class RenameExecutablesTest : public win32::test::MachineTest {
 protected:
  // Runs |command| (program included); its exit code, or -1 when it did not
  // end in time.
  static int RunCommand(const std::u16string& command) {
    return test::RunWithFaults(command);
  }

  // The set-up's log so far.
  static std::string Log() {
    FilePath temp;
    std::string text;
    if (!base::GetTempDir(&temp) ||
        !base::ReadFileToString(temp.Append(kInstallerLogFileName), &text)) {
      return std::string();
    }
    return text;
  }

  // The error-reporting helper modules registered for the user.
  static std::vector<std::string> WerHelpers() {
    std::vector<std::string> names;
    for (base::win::RegistryValueIterator value(
             win32::HKEY_CURRENT_USER, GetWerHelperRegistryPath().c_str());
         value.Valid(); ++value) {
      names.push_back(base::UTF16ToUTF8(value.Name()));
    }
    return names;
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

  // Ends the old-version deletion child that a finished rename starts, in
  // its first wait, as another set-up that wants the installation ends it:
  // for tests that need neither its work nor its wait.
  void EndDeletionChild() {
    const std::u16string mutex_name =
        GetSetupSingletonNames(target_).setup_mutex;
    // Until the child holds the installation.
    bool held = false;
    for (int i = 0; i < 1000 && !held; ++i) {
      const win32::HANDLE mutex =
          win32::OpenMutexW(win32::SYNCHRONIZE, false, mutex_name.c_str());
      if (mutex) {
        const win32::DWORD wait = win32::WaitForSingleObject(mutex, 0);
        held = wait == win32::WAIT_TIMEOUT;
        if (!held && wait != win32::WAIT_FAILED) win32::ReleaseMutex(mutex);
        win32::CloseHandle(mutex);
      }
      if (!held) base::PlatformThread::Sleep(base::Milliseconds(10));
    }
    ASSERT_TRUE(held) << "the deletion child never held the installation";
    const base::CommandLine command_line{FilePath(u"C:\\setup.exe")};
    const InitialPreferences preferences("{}");
    InstallationState installation_state;
    installation_state.Initialize();
    InstallerState installer_state;
    installer_state.Initialize(command_line, preferences, installation_state);
    EXPECT_NE(SetupSingleton::Acquire(command_line, preferences,
                                      &installation_state, &installer_state),
              nullptr);
    // It has yielded; it ends with its record of why.
    for (int i = 0; i < 1000 && Log().find("Exiting --delete-old-versions") ==
                                    std::string::npos;
         ++i) {
      base::PlatformThread::Sleep(base::Milliseconds(10));
    }
    base::PlatformThread::Sleep(base::Milliseconds(200));
  }

  // Installs the old sample, then updates to the new one while the old
  // browser runs; the browser has exited when this returns.
  void UpdateWhileRunning() {
    ASSERT_EQ(RunSetup(test::InstallArchiveSwitch(SAMPLE_ARCHIVE_PATH)), 0);
    // The install's own start of the browser comes and goes first.
    ASSERT_EQ(test::WaitForSampleLaunches(1).size(), 1u);
    base::PlatformThread::Sleep(base::Milliseconds(200));
    base::Process browser =
        test::StartStayingBrowser(target_.Append(u"lumora.exe"));
    ASSERT_TRUE(browser.IsValid());
    const int exit_code =
        RunSetup(test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH));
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
  // The error-reporting helper of the version now installed, whatever
  // version the set-up program was built as.
  EXPECT_EQ(WerHelpers(),
            std::vector<std::string>{target_.AppendASCII(kNewVersion)
                                         .Append(u"lumora_wer.dll")
                                         .AsUTF8Unsafe()});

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

// A rename whose rollback fails half-way leaves no lumora.exe, with the old
// one moved aside and the new one still waiting: the next rename, without
// faults, starts from there and finishes the update.
TEST_F(RenameExecutablesTest, NextRenameRecoversFromAnIncompleteRollback) {
  UpdateWhileRunning();
  const std::u16string rename =
      u"\"" +
      target_.AppendASCII(kNewVersion).Append(u"Installer\\setup.exe").value() +
      u"\" --rename-lumora-exe --verbose-logging";
  // A late registry delete fails the rename; the rollback's move of the old
  // executable back into place then fails on every try.
  EXPECT_EQ(test::RunWithFaults(rename, "RegDeleteValueW:5:2:QUISK Browser;"
                                        "MoveFileExW:32:12:QUISK Browser;"
                                        "MoveFileExW:32:13:QUISK Browser;"
                                        "MoveFileExW:32:14:QUISK Browser"),
            24);
  EXPECT_NE(Log().find("Rollback incomplete"), std::string::npos);
  ASSERT_FALSE(base::PathExists(target_.Append(u"lumora.exe")));
  for (const char16_t* name :
       {u"old_lumora.exe", u"new_lumora.exe", u"new_lumora_proxy.exe"}) {
    ASSERT_TRUE(base::PathExists(target_.Append(name)))
        << base::UTF16ToUTF8(name);
  }

  EXPECT_EQ(RunCommand(rename), 23);
  EXPECT_EQ(BrowserVersion(), kNewVersion);
  for (const char16_t* name :
       {u"new_lumora.exe", u"old_lumora.exe", u"new_lumora_proxy.exe",
        u"old_lumora_proxy.exe"}) {
    EXPECT_FALSE(base::PathExists(target_.Append(name)))
        << base::UTF16ToUTF8(name);
  }
  EXPECT_EQ(StateValue(u"pv"), kNewVersion);
  for (const char16_t* name : {u"opv", u"cmd"})
    EXPECT_EQ(StateValue(name), "missing") << base::UTF16ToUTF8(name);
  EndDeletionChild();
}

// An in-use update, then the same update run again with the browser closed:
// the regular update puts both executables in place and leaves neither
// waiting.
TEST_F(RenameExecutablesTest, RegularUpdateRemovesWhatAnInUseUpdateLeft) {
  UpdateWhileRunning();
  ASSERT_TRUE(base::PathExists(target_.Append(u"new_lumora_proxy.exe")));
  EXPECT_EQ(RunSetup(test::InstallArchiveSwitch(SAMPLE_UPDATE_ARCHIVE_PATH)),
            0);
  EXPECT_EQ(BrowserVersion(), kNewVersion);
  EXPECT_FALSE(base::PathExists(target_.Append(u"new_lumora.exe")));
  EXPECT_FALSE(base::PathExists(target_.Append(u"new_lumora_proxy.exe")));
  EXPECT_EQ(StateValue(u"opv"), "missing");
}

struct InProcessCase {
  bool system_level;
  bool proxy_present;
};

// The rename run in this process over a machine of the test's own (also
// when several tests share a process), one case of |Case| at a time.
template <typename Case>
class InProcessRenameTest : public test::InstallFixture,
                            public ::testing::WithParamInterface<Case> {
 protected:
  win32::test::ScopedMachine machine_;
};

using RenameInProcessTest = InProcessRenameTest<InProcessCase>;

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

// Writes |values| into the product state key under |root|, as an in-use
// update leaves its records there.
void WriteStateValues(
    win32::HKEY root,
    std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
  auto records = WorkItem::CreateWorkItemList();
  const std::u16string state_key = GetProductStateKeyPath();
  records->AddCreateRegKeyWorkItem(root, state_key, win32::KEY_WOW64_32KEY);
  for (const auto& [name, value] : values) {
    records->AddSetRegStringValueWorkItem(root, state_key,
                                          win32::KEY_WOW64_32KEY, name, value,
                                          /*overwrite=*/true);
  }
  ASSERT_TRUE(records->Do());
}

// What an earlier update kept in the temporary directory, the only copy of
// an executable its rollback could not put back, outlasts the rename,
// whether the swap goes through or fails (here, without a new executable to
// swap in), and the log names it.
struct EarlierKeptCase {
  const char* name;
  bool new_browser_present;
  int status;
};

using RenameKeepsWhatAnEarlierRunKeptTest =
    InProcessRenameTest<EarlierKeptCase>;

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
  // The records of the pending rename.
  WriteStateValues(installer_state_->root_key(),
                   {{u"opv", u"x"}, {u"cpv", u"x"}, {u"cmd", u"x"}});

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
    // Nothing new to swap in: the browser in place stays, and the log says
    // that the update is not finished.
    EXPECT_TRUE(
        log.Contains("is not finished: lumora.exe is the previous one"));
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

// What the rename finds, as a failed earlier rename or update may leave it:
// each executable's copy in place, waiting, moved aside, or kept in a backup
// directory of Temp. "old" is version 1.0.0.0, "new" 2.0.0.0, the version
// whose update is pending; "" is no copy.
struct FoundCase {
  const char* name;
  const char* browser;
  const char* new_browser;
  const char* old_browser;
  // Temp\bk1234\<kept_name> holds |kept|.
  const char16_t* kept_name;
  const char* kept;
  const char* proxy;
  const char* new_proxy;
  int status;
  const char* browser_after;
  const char* proxy_after;
};

using RenameStartsFromWhatItFindsTest = InProcessRenameTest<FoundCase>;

TEST_P(RenameStartsFromWhatItFindsTest, PutsABrowserInPlace) {
  const FoundCase& c = GetParam();
  InitStates({});
  const win32::HKEY root = installer_state_->root_key();
  // Both versions installed, the in-use update's records pending.
  for (const char* version : {"1.0.0.0", "2.0.0.0"}) {
    ASSERT_TRUE(base::CreateDirectory(target_.AppendASCII(version)));
  }
  WriteStateValues(
      root, {{u"pv", u"2.0.0.0"}, {u"opv", u"1.0.0.0"}, {u"cmd", u"rename"}});
  InitStates({});
  auto place = [](const FilePath& path, const char* label) {
    if (!*label) return true;
    const std::string text(label);
    return test::WriteExecutable(path, text,
                                 text == "new" ? "2.0.0.0" : "1.0.0.0");
  };
  ASSERT_TRUE(place(target_.Append(u"lumora.exe"), c.browser));
  ASSERT_TRUE(place(target_.Append(u"new_lumora.exe"), c.new_browser));
  ASSERT_TRUE(place(target_.Append(u"old_lumora.exe"), c.old_browser));
  ASSERT_TRUE(place(target_.Append(u"lumora_proxy.exe"), c.proxy));
  ASSERT_TRUE(place(target_.Append(u"new_lumora_proxy.exe"), c.new_proxy));
  const FilePath kept_dir = temp_.Append(u"bk1234");
  if (c.kept_name) {
    ASSERT_TRUE(place(kept_dir.Append(c.kept_name), c.kept));
  }

  test::LogCapture log;
  EXPECT_EQ(RenameExecutables(setup_path_, *found_state_, *installer_state_),
            c.status);
  EXPECT_EQ(test::ExecutableLabel(target_.Append(u"lumora.exe")),
            c.browser_after);
  EXPECT_EQ(test::ExecutableLabel(target_.Append(u"lumora_proxy.exe")),
            c.proxy_after);
  if (c.status == 23) {
    EXPECT_EQ(test::ProductStateValue(root, u"pv"), "2.0.0.0");
    EXPECT_EQ(test::ProductStateValue(root, u"opv"), "missing");
    EXPECT_EQ(test::ProductStateValue(root, u"cmd"), "missing");
    // The old copies go once the new browser is in place, and a copy taken
    // from Temp leaves nothing there.
    EXPECT_FALSE(base::PathExists(target_.Append(u"old_lumora.exe")));
    EXPECT_FALSE(base::PathExists(temp_));
  } else {
    // The previous browser starts, the product names it, and the update
    // stays pending for a later update or rename.
    EXPECT_EQ(test::ProductStateValue(root, u"pv"), "1.0.0.0");
    EXPECT_EQ(test::ProductStateValue(root, u"opv"), "1.0.0.0");
    EXPECT_EQ(test::ProductStateValue(root, u"cmd"), "rename");
    EXPECT_TRUE(log.Contains(
        "The update to 2.0.0.0 is not finished: lumora.exe is version "
        "1.0.0.0"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameStartsFromWhatItFindsTest,
    ::testing::Values(
        // The rollback could not move the old browser back.
        FoundCase{"NothingInPlace", "", "new", "old", nullptr, "", "old", "new",
                  23, "new", "new"},
        // The rollback cascaded: the new browser and proxy stayed in place.
        FoundCase{"NewAlreadyInPlace", "new", "", "old", nullptr, "", "new", "",
                  23, "new", "new"},
        // The only copy of the new browser is kept in Temp.
        FoundCase{"NewKeptInTemp", "", "", "old", u"new_lumora.exe", "new",
                  "old", "new", 23, "new", "new"},
        // No copy of the new browser is left: the old one goes back, the new
        // proxy waits on.
        FoundCase{"OnlyTheOldMovedAside", "", "", "old", nullptr, "", "old",
                  "new", 24, "old", "old"},
        FoundCase{"OnlyTheOldKeptInTemp", "", "", "", u"lumora.exe", "old", "",
                  "", 24, "old", "missing"}),
    [](const ::testing::TestParamInfo<FoundCase>& info) {
      return info.param.name;
    });

struct VersionCase {
  const char* name;
  // Relative to the install directory when it starts with no drive.
  const char16_t* setup;
  const char16_t* registered;
  const char* expected;
};

using RenameVersionTest = InProcessRenameTest<VersionCase>;

// The version whose update the rename finishes: the set-up's own version
// folder, else the registered one, else the program's own.
TEST_P(RenameVersionTest, FromTheSetupFolderThenTheRegistration) {
  const VersionCase& c = GetParam();
  InitStates({});
  if (c.registered) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(installer_state_->root_key(),
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(u"pv", c.registered), win32::ERROR_SUCCESS);
    InitStates({});
  }
  const FilePath setup =
      c.setup[1] == u':' ? FilePath(c.setup) : target_.Append(c.setup);
  EXPECT_EQ(
      GetRenameVersion(setup, *found_state_, *installer_state_).GetString(),
      c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameVersionTest,
    ::testing::Values(
        VersionCase{"SetupFolder", u"1.0.101.0\\Installer\\setup.exe",
                    u"1.0.101.0", "1.0.101.0"},
        // An earlier rename that could not finish registered the version it
        // left in place.
        VersionCase{"SetupFolderOverRegistration",
                    u"1.0.101.0\\Installer\\setup.exe", u"1.0.100.0",
                    "1.0.101.0"},
        VersionCase{"ElsewhereTakesTheRegistration", u"C:\\setup\\setup.exe",
                    u"1.0.100.0", "1.0.100.0"},
        VersionCase{"NotAnInstallerFolder", u"1.0.101.0\\setup.exe",
                    u"1.0.100.0", "1.0.100.0"},
        VersionCase{"AnotherInstallation",
                    u"D:\\Other\\1.0.101.0\\Installer\\setup.exe", u"1.0.100.0",
                    "1.0.100.0"},
        VersionCase{"NothingToRead", u"C:\\setup\\setup.exe", nullptr,
                    kProductVersion}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace installer
