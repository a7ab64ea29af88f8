// The set-up executable run as a child process, the way an updater or an
// outer installer starts it: exit codes, the installer result in the
// registry, the log and the metrics file.
#include <elf.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "base/win/shortcut.h"
#include "deps/crashpad/handler/report_file.h"
#include "installer/product/install_details.h"
#include "installer/product/install_modes.h"
#include "installer/product/test/scoped_install_details.h"
#include "installer/setup/test/install_fixture.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/install_paths.h"
#include "installer/util/install_util.h"
#include "installer/util/logging_installer.h"
#include "installer/util/shell_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/intrin/cpuid.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/synch.h"
#include "win32/shell32/shell_execute.h"
#include "win32/shell32/shell_objects.h"
#include "win32/test/file_test_util.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"
#include "win32/version/version_resource.h"

namespace installer {
namespace {

using base::FilePath;

// Sets environment settings for the scope; children inherit them.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::string value)
      : settings_{{std::move(name), std::move(value)}} {
    for (const auto& [name, value] : settings_)
      setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : settings_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> settings_;
};

class SetupExeTest : public win32::test::MachineTest {
 protected:
  static std::u16string SetupPath() {
    return win32::ToWindowsPath(SETUP_EXE_PATH);
  }

  // Runs setup.exe with |arguments|; its exit code, or -1 when it did not
  // end in time.
  static int Run(std::u16string_view arguments,
                 const char* program = SETUP_EXE_PATH) {
    return RunCommandLine(u"\"" + win32::ToWindowsPath(program) + u"\" " +
                          std::u16string(arguments));
  }
  static int RunCommandLine(const std::u16string& text) {
    base::Process process = base::LaunchProcess(text, base::LaunchOptions());
    last_pid_ = process.Pid();
    return test::WaitForExitCode(process);
  }

  // A value of the product state key at user level, 32-bit view.
  static std::optional<win32::DWORD> UserResultValue(const char16_t* name) {
    base::win::RegistryKey key;
    if (key.Open(win32::HKEY_CURRENT_USER, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) !=
        win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    win32::DWORD value = 0;
    if (key.ReadValueDW(name, &value) != win32::ERROR_SUCCESS) {
      return std::nullopt;
    }
    return value;
  }

  // The message the product state key holds for the outer installer.
  static std::u16string UserResultText() {
    base::win::RegistryKey key;
    std::u16string text;
    if (key.Open(win32::HKEY_CURRENT_USER, GetProductStateKeyPath().c_str(),
                 win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) ==
        win32::ERROR_SUCCESS) {
      key.ReadValue(u"InstallerResultUIString", &text);
    }
    return text;
  }

  // The files of the SetupMetrics directory of the user-level target,
  // which the test makes (the storage writes only into an existing one).
  FilePath MakeMetricsDir() {
    const FilePath dir =
        GetDefaultInstallDirectory(false).Append(u"SetupMetrics");
    EXPECT_TRUE(base::CreateDirectory(dir));
    return dir;
  }
  // The metrics files that the last run itself wrote (the children an
  // install starts write their own).
  static std::vector<FilePath> FilesOfLastRun(const FilePath& dir) {
    const std::u16string prefix =
        base::ASCIIToWide(std::to_string(last_pid_) + "_");
    std::vector<FilePath> found;
    base::FileEnumerator files(dir, false, base::FileEnumerator::TYPE_FILES);
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      if (path.BaseName().value().rfind(prefix, 0) == 0) found.push_back(path);
    }
    return found;
  }
  static int CountFiles(const FilePath& dir) {
    int count = 0;
    base::FileEnumerator files(dir, false, base::FileEnumerator::TYPE_FILES);
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      ++count;
    }
    return count;
  }

  // A preferences file that asks for a verbose log at |log|.
  static FilePath WritePreferences(const FilePath& log) {
    const FilePath prefs(u"C:\\prefs.json");
    std::string escaped;
    for (char c : log.AsUTF8Unsafe()) {
      if (c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    EXPECT_TRUE(win32::test::WriteTestFile(
        prefs.value(), "{\"distribution\": {\"log_file\": \"" + escaped +
                           "\", \"verbose_logging\": true}}"));
    return prefs;
  }

  ScopedInstallDetails details_{/*system_level=*/false};
  static inline base::ProcessId last_pid_ = 0;
};

struct SwitchCase {
  const char16_t* arguments;
  int exit_code;
};

// Operations that end with their own status, whatever else is asked.
TEST_F(SetupExeTest, SwitchSetsGiveTheirOperationsExitCodes) {
  const SwitchCase kCases[] = {
      // Legacy switches end the run before any operation.
      {u"--lumora-frame", 53},
      {u"--reenable-autoupdates --ready-mode", 53},
      {u"--create-shortcuts=3", 53},
      {u"--create-shortcuts=x", 53},
      {u"--create-shortcuts=1 --install-level=2", 53},
      // Shortcuts made: a status of its own, not mapped to 0.
      {u"--create-shortcuts=1 --install-level=0", 73},
      // Registration removal answers 19 even where a step fails.
      {u"--remove-lumora-registration --register-lumora-browser-suffix=.x", 19},
      {u"--reenable-autoupdates", 55},
      {u"--reenable-autoupdates --uninstall", 55},
      {u"--configure-browser-in-directory=rel\\dir", 79},
      {u"--configure-browser-in-directory=", 79},
      {u"--cleanup-for-downgrade-version=1.0 "
       u"--cleanup-for-downgrade-operation=Cleanup",
       70},
      {u"--cleanup-for-downgrade-version=1.0 "
       u"--cleanup-for-downgrade-operation=revert",
       69},
      {u"--cleanup-for-downgrade-version=x "
       u"--cleanup-for-downgrade-operation=cleanup",
       66},
      // Machine level only.
      {u"--configure-user-settings", 47},
      {u"--configure-browser-in-directory=C:\\Users", 78},
      {u"--configure-browser-in-directory=C:\\missing", 79},
      // The first row present wins: the shortcut child comes before the
      // directory configuration.
      {u"--configure-browser-in-directory=rel --create-shortcuts=7", 53},
      // No such event: the properties are written without it, and this
      // product has no Windows Installer records to write them to.
      {u"--set-display-version-product=x --startup-event-handle=1234",
       static_cast<int>(win32::ERROR_FILE_NOT_FOUND)},
  };
  for (const SwitchCase& c : kCases) {
    EXPECT_EQ(Run(c.arguments), c.exit_code) << base::UTF16ToUTF8(c.arguments);
  }
  // None of these writes an installer result.
  EXPECT_FALSE(UserResultValue(u"InstallerResult"));
}

TEST_F(SetupExeTest, UnsupportedWindowsRecordsTheResult) {
  {
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(true));
    base::win::RegistryKey nt;
    ASSERT_EQ(nt.Open(win32::HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                      win32::KEY_SET_VALUE),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(nt.WriteValue(u"CurrentMajorVersionNumber", 6u),
              win32::ERROR_SUCCESS);
    ASSERT_EQ(nt.WriteValue(u"CurrentMinorVersionNumber", 3u),
              win32::ERROR_SUCCESS);
  }
  EXPECT_EQ(Run(u""), 9);
  EXPECT_EQ(UserResultValue(u"InstallerResult"), 1u);
  EXPECT_EQ(UserResultValue(u"InstallerError"), 9u);
  EXPECT_EQ(UserResultText(), u"QUISK Browser requires Windows 10 or higher.");
}

TEST_F(SetupExeTest, ComFailureRecordsTheResult) {
  ScopedEnvironment faults("WIN32_FAULTS", "CoInitializeEx:14");
  EXPECT_EQ(Run(u""), 10);
  EXPECT_EQ(UserResultValue(u"InstallerResult"), 1u);
  EXPECT_EQ(UserResultValue(u"InstallerError"), 10u);
  EXPECT_EQ(UserResultText(),
            u"An operating system error occurred during installation. Please "
            u"download QUISK Browser again.");
}

// Without SSE3 the run ends before anything exists: no log, no result, no
// metrics file, whatever the switches ask for.
TEST_F(SetupExeTest, NoSse3EndsAtOnce) {
  const FilePath metrics = MakeMetricsDir();
  const FilePath log(u"C:\\setup-log.txt");
  const FilePath prefs = WritePreferences(log);
  ScopedEnvironment no_sse3(win32::kSse3Variable, "0");
  EXPECT_EQ(Run(u"--installerdata=" + prefs.value()), 54);
  EXPECT_FALSE(base::PathExists(log));
  EXPECT_FALSE(UserResultValue(u"InstallerResult"));
  EXPECT_EQ(CountFiles(metrics), 0);
}

// The crash-handler mode is chosen by the exact value alone; it reads no
// preferences, opens no log and writes no metrics file.
TEST_F(SetupExeTest, CrashHandlerModeSkipsTheInstallerStartUp) {
  const FilePath metrics = MakeMetricsDir();
  struct {
    const char16_t* type;
    bool installer;
  } const kCases[] = {
      {u"crashpad-handler", false},
      {u"Crashpad-Handler", true},
      {u"renderer", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.type));
    const FilePath log(u"C:\\handler-log.txt");
    const FilePath prefs = WritePreferences(log);
    const int exit_code = Run(u"--type=" + std::u16string(c.type) +
                              u" --installerdata=" + prefs.value());
    EXPECT_EQ(base::PathExists(log), c.installer);
    EXPECT_EQ(FilesOfLastRun(metrics).size(), c.installer ? 1u : 0u);
    if (!c.installer) {
      EXPECT_EQ(exit_code, 1);
    }
    base::DeleteFile(log);
  }
}

// The handler main gets the command line without this program's own
// switches and writes the report of its own process with the stability
// report; the guarded-allocation source adds nothing to a report of a
// process that did not crash.
TEST_F(SetupExeTest, CrashHandlerWritesItsReport) {
  EXPECT_EQ(Run(u"--type=crashpad-handler --user-data-dir=C:\\profile "
                u"--database=C:\\crashdb /prefetch:1 --report-self"),
            0);
  const std::u16string pid =
      base::UintToWString(static_cast<unsigned>(last_pid_));
  std::string arguments;
  ASSERT_TRUE(base::ReadFileToString(
      FilePath(u"C:\\crashdb\\handler-" + pid + u".args"), &arguments));
  EXPECT_EQ(arguments, base::WideToUTF8(SetupPath()) +
                           "\n--database=C:\\crashdb\n--report-self\n");
  std::string bytes;
  ASSERT_TRUE(base::ReadFileToString(
      FilePath(u"C:\\crashdb\\reports\\" + pid + u"-0.qcr"), &bytes));
  crashpad::Report report;
  ASSERT_TRUE(crashpad::ParseReport(bytes, &report));
  EXPECT_EQ(report.process_id, static_cast<uint32_t>(last_pid_));
  ASSERT_EQ(report.streams.size(), 1u);
  EXPECT_EQ(report.streams[0].type, 0x4B6B0002u);
}

TEST_F(SetupExeTest, MetricsFileForAPlainRunOnly) {
  const FilePath metrics = MakeMetricsDir();
  Run(u"");
  const std::vector<FilePath> files = FilesOfLastRun(metrics);
  ASSERT_EQ(files.size(), 1u);
  // The install's outcome and memory peaks are among the saved histograms.
  const std::string saved = win32::test::ReadTestFile(files[0].value());
  for (const char* name :
       {"Setup.Install.Result", "Setup.Install.PeakPagefileUsage",
        "Setup.Install.PeakWorkingSetSize"}) {
    EXPECT_NE(saved.find(name), std::string::npos) << name;
  }
  // The browser cancels the uninstall, which keeps the metrics directory.
  ASSERT_TRUE(
      base::CreateDirectory(FilePath(u"C:\\ProgramData\\Lumora Sample")));
  ASSERT_TRUE(
      base::WriteFile(FilePath(u"C:\\ProgramData\\Lumora Sample\\answers.txt"),
                      "exit_code.uninstall=10\n"));
  EXPECT_EQ(Run(u"--uninstall"), 21);
  EXPECT_TRUE(FilesOfLastRun(metrics).empty());
  Run(u"--configure-browser-in-directory=C:\\somewhere");
  EXPECT_TRUE(FilesOfLastRun(metrics).empty());
  Run(u"--reenable-autoupdates");
  EXPECT_EQ(FilesOfLastRun(metrics).size(), 1u);
}

class SetupExeElevationTest : public SetupExeTest {
 protected:
  // A member of Administrators running with the limited token.
  win32::test::ScopedTokenSettings limited_{
      win32::test::AdministratorSettings(false)};
};

// The relaunched run still lacks the rights: it gives up with 14. The
// machine-level result it then tries to write is refused to a token that
// is not elevated, so the record is in the log only.
TEST_F(SetupExeElevationTest, ElevatedRelaunchAlreadyWithoutRights) {
  EXPECT_EQ(Run(u"--system-level --run-as-admin"), 14);
  const std::string log =
      win32::test::ReadTestFile(GetLogFilePath(InitialPreferences()).value());
  EXPECT_NE(log.find("Non admin user can not install system level Lumora."),
            std::string::npos)
      << log;
}

TEST_F(SetupExeElevationTest, RelaunchReturnsTheElevatedChildsCode) {
  int elevated_code = -1;
  {
    win32::test::ScopedTokenSettings elevated(
        win32::test::AdministratorSettings(true));
    elevated_code = Run(u"--system-level --run-as-admin");
  }
  EXPECT_NE(elevated_code, 14);
  EXPECT_NE(elevated_code, 22);
  EXPECT_EQ(Run(u"--system-level"), elevated_code);
}

TEST_F(SetupExeElevationTest, DeclinedElevation) {
  ScopedEnvironment declined(win32::kElevationPromptAnswerVariable, "no");
  EXPECT_EQ(Run(u"--system-level"), 22);
}

class SetupExeSingletonTest : public SetupExeTest {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    SetupExeTest::TearDown();
  }

  // Starts a set-up that takes the singleton of the user-level target and
  // keeps it ("hold") or lets go when asked ("yield"); returns once it
  // holds it.
  void StartHolder(const char* mode) {
    const std::string ready = machine_root() + "/holder-ready";
    std::string program = SETUP_SINGLETON_CHILD_PATH;
    std::string mode_text = mode;
    std::string ready_text = ready;
    char* argv[] = {program.data(), mode_text.data(), ready_text.data(),
                    nullptr};
    ASSERT_EQ(0, posix_spawn(&holder_, program.c_str(), nullptr, nullptr, argv,
                             environ));
    struct stat info;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stat(ready.c_str(), &info) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, stat(ready.c_str(), &info)) << "the holder never got it";
  }

  pid_t holder_ = 0;
};

// A holder that never yields keeps a second set-up out: the operation that
// needs the singleton gives up with 60 and records nothing, the default
// one also records the result; once the holder dies, its abandoned mutex
// is taken.
TEST_F(SetupExeSingletonTest, SecondSetupOnOneTarget) {
  StartHolder("hold");
  EXPECT_EQ(Run(u"--delete-old-versions"), 60);
  EXPECT_FALSE(UserResultValue(u"InstallerError"));
  EXPECT_EQ(Run(u""), 60);
  EXPECT_EQ(UserResultValue(u"InstallerResult"), 1u);
  EXPECT_EQ(UserResultValue(u"InstallerError"), 60u);
  EXPECT_EQ(UserResultText(),
            u"Another operation on QUISK Browser is in progress. Please try "
            u"again later.");

  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
  holder_ = 0;
  EXPECT_NE(Run(u""), 60);
}

TEST_F(SetupExeSingletonTest, AHolderThatYieldsLetsTheSecondSetupIn) {
  StartHolder("yield");
  EXPECT_NE(Run(u""), 60);
  int status = 0;
  ASSERT_EQ(waitpid(holder_, &status, 0), holder_);
  holder_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Windows Installer's records of an MSI product: its "InstallProperties"
// and its uninstall entry, the two keys that the properties child writes.
std::vector<std::u16string> MsiRecordKeys(const std::u16string& product) {
  return {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData"
          u"\\S-1-5-18\\Products\\" +
              InstallUtil::GetMsiProductPackedGuid(product) +
              u"\\InstallProperties",
          u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" +
              product + u"}"};
}

// Creates the records (as an administrator) with version 1.0.100.1.
void WriteMsiRecords(const std::u16string& product) {
  for (const std::u16string& path : MsiRecordKeys(product)) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(win32::HKEY_LOCAL_MACHINE, path.c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_64KEY),
              win32::ERROR_SUCCESS);
    key.WriteValue(u"DisplayVersion", u"1.0.100.1");
    key.WriteValue(u"EstimatedSize", win32::DWORD{1});
    key.WriteValue(u"InstallDate", u"20200101");
  }
}

std::vector<std::u16string> MsiDisplayVersions(const std::u16string& product) {
  std::vector<std::u16string> versions;
  for (const std::u16string& path : MsiRecordKeys(product)) {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, path.c_str(),
                               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_64KEY);
    std::u16string version;
    key.ReadValue(u"DisplayVersion", &version);
    versions.push_back(version);
  }
  return versions;
}

std::u16string HandleNumber(win32::HANDLE handle) {
  return base::ASCIIToWide(std::to_string(reinterpret_cast<uintptr_t>(handle)));
}

// The start-up event of the installer-properties child is signalled only
// when it really is an event handed down by the parent. Any other value
// (no number, a number that names nothing in the child, an inherited
// object that is no event) leaves the parent's objects alone with a
// warning, and the properties are written all the same.
TEST_F(SetupExeTest, StartupEventIsSignalledOnlyWhenInherited) {
  win32::test::ScopedTokenSettings administrator(
      win32::test::AdministratorSettings(true));
  const std::u16string product = u"12345678-ABCD-4EF0-9123-456789ABCDEF";
  WriteMsiRecords(product);
  win32::SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, win32::TRUE};
  base::win::ScopedHandle event(
      win32::CreateEventW(&inherit, win32::TRUE, win32::FALSE, nullptr));
  base::win::ScopedHandle mutex(
      win32::CreateMutexW(&inherit, win32::FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  ASSERT_TRUE(mutex.IsValid());
  const std::u16string log_path =
      GetLogFilePath(InitialPreferences()).value();
  const std::string kWarning =
      "--startup-event-handle does not name an inherited event";

  struct {
    std::u16string value;
    bool inherit_handles;
    bool signalled;
  } const kCases[] = {
      {HandleNumber(event.Get()), true, true},
      {HandleNumber(event.Get()), false, false},
      {HandleNumber(mutex.Get()), true, false},
      {u"12ab", true, false},
      {u"-4", true, false},
  };
  int version = 0;
  int warnings = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.value) +
                 (c.inherit_handles ? "" : " (not inherited)"));
    const std::u16string display_version =
        u"1.0.101." + base::IntToWString(++version);
    ASSERT_TRUE(win32::ResetEvent(event.Get()));
    base::LaunchOptions options;
    if (c.inherit_handles)
      options.inherit_mode = base::LaunchOptions::Inherit::kAll;
    base::Process child = base::LaunchProcess(
        u"\"" + SetupPath() + u"\" --set-display-version-product=" + product +
            u" --set-display-version-value=" + display_version +
            u" --set-estimated-size-value=77 --verbose-logging"
            u" --startup-event-handle=" + c.value,
        options);
    ASSERT_TRUE(child.IsValid());
    EXPECT_EQ(test::WaitForExitCode(child), 0);
    EXPECT_EQ(win32::WaitForSingleObject(event.Get(), 0) ==
                  win32::WAIT_OBJECT_0,
              c.signalled);
    EXPECT_EQ(MsiDisplayVersions(product),
              (std::vector<std::u16string>{display_version, display_version}));
    if (!c.signalled) ++warnings;
    const std::string log = win32::test::ReadTestFile(log_path);
    int found = 0;
    for (size_t at = log.find(kWarning); at != std::string::npos;
         at = log.find(kWarning, at + 1)) {
      ++found;
    }
    EXPECT_EQ(found, warnings) << log;
  }
}

// The properties child tells its parent to go on as soon as it waits for
// Windows Installer, and writes only once Windows Installer's execution
// mutex is free.
TEST_F(SetupExeTest, PropertiesChildWaitsForWindowsInstaller) {
  win32::test::ScopedTokenSettings administrator(
      win32::test::AdministratorSettings(true));
  const std::u16string product = u"12345678-ABCD-4EF0-9123-456789ABCDEF";
  WriteMsiRecords(product);

  base::win::ScopedHandle msi_mutex(
      win32::CreateMutexW(nullptr, win32::TRUE, u"Global\\_MSIExecute"));
  ASSERT_TRUE(msi_mutex.IsValid());
  win32::SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, win32::TRUE};
  base::win::ScopedHandle event(
      win32::CreateEventW(&inherit, win32::TRUE, win32::FALSE, nullptr));
  ASSERT_TRUE(event.IsValid());
  base::LaunchOptions options;
  options.inherit_mode = base::LaunchOptions::Inherit::kAll;
  base::Process child = base::LaunchProcess(
      u"\"" + SetupPath() + u"\" --set-display-version-product=" + product +
          u" --set-display-version-value=1.0.101.0"
          u" --set-estimated-size-value=77 --startup-event-handle=" +
          HandleNumber(event.Get()),
      options);
  ASSERT_TRUE(child.IsValid());

  ASSERT_EQ(win32::WaitForSingleObject(event.Get(), 30000),
            win32::WAIT_OBJECT_0);
  int exit_code = -1;
  EXPECT_FALSE(
      child.WaitForExitWithTimeout(base::Milliseconds(500), &exit_code));
  EXPECT_EQ(MsiDisplayVersions(product),
            (std::vector<std::u16string>{u"1.0.100.1", u"1.0.100.1"}));

  ASSERT_TRUE(win32::ReleaseMutex(msi_mutex.Get()));
  ASSERT_TRUE(child.WaitForExitWithTimeout(base::Seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(MsiDisplayVersions(product),
            (std::vector<std::u16string>{u"1.0.101.0", u"1.0.101.0"}));
}

struct RegistrationCase {
  const char16_t* arguments;
  int exit_code;
};

TEST_F(SetupExeTest, BrowserRegistration) {
  ASSERT_TRUE(base::CreateDirectory(FilePath(u"C:\\dev")));
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\dev\\lumora.exe", "x"));
  const RegistrationCase kCases[] = {
      {u"--register-lumora-browser=C:\\dev\\lumora.exe", 0},
      {u"--register-lumora-browser=C:\\dev\\lumora.exe "
       u"--register-url-protocol=ftp",
       22},
      {u"--register-dev-lumora=C:\\dev\\missing.exe", 7},
      {u"--register-dev-lumora=C:\\dev\\lumora.exe", 0},
  };
  for (const RegistrationCase& c : kCases) {
    EXPECT_EQ(Run(c.arguments), c.exit_code) << base::UTF16ToUTF8(c.arguments);
  }
}

// With no operation switch the set-up installs the archive beside it at
// user level, and a second run repairs that installation.
TEST_F(SetupExeTest, PlainRunInstalls) {
  EXPECT_EQ(Run(u""), 0);
  const FilePath browser =
      GetDefaultInstallDirectory(false).Append(u"lumora.exe");
  EXPECT_TRUE(base::PathExists(browser));
  EXPECT_EQ(UserResultValue(u"InstallerResult"), 0u);
  // The shortcut child made the user's three shortcuts and pinned the
  // Start menu one.
  for (auto location : {ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                        ShellUtil::SHORTCUT_LOCATION_QUICK_LAUNCH,
                        ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT}) {
    FilePath link;
    ASSERT_TRUE(
        ShellUtil::GetShortcutPath(location, ShellUtil::CURRENT_USER, &link));
    link = link.Append(u"QUISK Browser.lnk");
    base::win::ShortcutProperties read;
    ASSERT_TRUE(base::win::ResolveShortcutProperties(
        link, base::win::ShortcutProperties::PROPERTIES_ALL, &read))
        << link.AsUTF8Unsafe();
    EXPECT_EQ(read.target, browser);
    if (location == ShellUtil::SHORTCUT_LOCATION_START_MENU_ROOT) {
      EXPECT_EQ(win32::TaskbarPinnedPaths(),
                std::vector<std::u16string>{link.value()});
    }
  }
  EXPECT_EQ(Run(u""), 0);
}

// The uninstall entry's command (the installed copy of the set-up with
// "--uninstall") removes the installation, its own directory included.
TEST_F(SetupExeTest, InstalledCopyUninstalls) {
  ASSERT_EQ(Run(u""), 0);
  const FilePath target = GetDefaultInstallDirectory(false);
  base::FileEnumerator versions(target, false,
                                base::FileEnumerator::TYPE_DIRECTORIES);
  FilePath installed_setup;
  for (FilePath dir = versions.Next(); !dir.empty(); dir = versions.Next()) {
    const FilePath candidate = dir.Append(u"Installer").Append(u"setup.exe");
    if (base::PathExists(candidate)) installed_setup = candidate;
  }
  ASSERT_FALSE(installed_setup.empty());

  base::Process process =
      base::LaunchProcess(u"\"" + installed_setup.value() + u"\" --uninstall",
                          base::LaunchOptions());
  ASSERT_TRUE(process.IsValid());
  int exit_code = -1;
  ASSERT_TRUE(process.WaitForExitWithTimeout(base::Seconds(60), &exit_code));
  EXPECT_EQ(exit_code, 19);
  EXPECT_FALSE(base::PathExists(target));
  EXPECT_EQ(UserResultValue(u"InstallerResult"), std::nullopt);
  FilePath link;
  ASSERT_TRUE(ShellUtil::GetShortcutPath(ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                                         ShellUtil::CURRENT_USER, &link));
  EXPECT_FALSE(base::PathExists(link.Append(u"QUISK Browser.lnk")));
}

// The command that an install registered for the updater to run after a
// Windows upgrade, with the upgrade's versions in place of its placeholder.
std::u16string OsUpgradeCommand(win32::HKEY root) {
  base::win::RegistryKey key;
  std::u16string command;
  const std::u16string path =
      GetProductStateKeyPath() + u"\\Commands\\on-os-upgrade";
  if (key.Open(root, path.c_str(),
               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) ==
      win32::ERROR_SUCCESS) {
    key.ReadValue(u"CommandLine", &command);
  }
  const size_t placeholder = command.find(u"%1");
  if (placeholder != std::u16string::npos)
    command.replace(placeholder, 2, u"10.0.22621.0-10.0.22631.0");
  return command;
}

// Whether the time of the last Windows upgrade is recorded.
bool HasLastOsUpgrade(win32::HKEY root) {
  base::win::RegistryKey key;
  return key.Open(root, GetProductStateKeyPath().c_str(),
                  win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY) ==
             win32::ERROR_SUCCESS &&
         key.HasValue(u"LastOsUpgrade");
}

// After a Windows upgrade the updater runs that command: the installed copy
// of the set-up reads its own version and renews the user's shortcuts (a
// shortcut moved away points at the browser again) and the browser's
// registration, and records the upgrade. Its status, 1, exits as 0.
TEST_F(SetupExeTest, OsUpgradeCommandOfAUserLevelInstall) {
  ASSERT_EQ(Run(u""), 0);
  const FilePath browser =
      GetDefaultInstallDirectory(false).Append(u"lumora.exe");
  FilePath link;
  ASSERT_TRUE(ShellUtil::GetShortcutPath(ShellUtil::SHORTCUT_LOCATION_DESKTOP,
                                         ShellUtil::CURRENT_USER, &link));
  link = link.Append(u"QUISK Browser.lnk");
  base::win::ShortcutProperties moved;
  moved.set_target(FilePath(u"C:\\elsewhere\\lumora.exe"));
  ASSERT_TRUE(base::win::CreateOrUpdateShortcutLink(
      link, moved, base::win::SHORTCUT_UPDATE_EXISTING));
  EXPECT_FALSE(HasLastOsUpgrade(win32::HKEY_CURRENT_USER));

  const std::u16string command = OsUpgradeCommand(win32::HKEY_CURRENT_USER);
  ASSERT_NE(command.find(u"\\Installer\\setup.exe\" --on-os-upgrade"),
            std::u16string::npos)
      << base::UTF16ToUTF8(command);
  EXPECT_EQ(RunCommandLine(command), 0);

  EXPECT_TRUE(HasLastOsUpgrade(win32::HKEY_CURRENT_USER));
  FilePath target;
  ASSERT_TRUE(base::win::ResolveShortcut(link, &target, nullptr));
  EXPECT_EQ(target, browser);
}

// At machine level the run also renews the Active Setup registration for
// the version the set-up read from itself, and raises the selective
// trigger so that Windows runs the per-user step again for every user.
TEST_F(SetupExeTest, OsUpgradeCommandOfAMachineWideInstall) {
  win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  ASSERT_EQ(Run(u"--system-level"), 0);
  auto active_setup = [](const char16_t* name) {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                               GetActiveSetupKeyPath().c_str(),
                               win32::KEY_QUERY_VALUE);
    std::u16string value;
    key.ReadValue(name, &value);
    return value;
  };
  EXPECT_EQ(active_setup(u"Version"), u"43,0,0,0");

  EXPECT_EQ(RunCommandLine(OsUpgradeCommand(win32::HKEY_LOCAL_MACHINE)), 0);

  EXPECT_EQ(active_setup(u"Version"), u"43,0,1,0");
  const std::u16string stub = active_setup(u"StubPath");
  EXPECT_NE(stub.find(u"\\" + base::ASCIIToWide(kProductVersion) +
                      u"\\Installer\\lmrastp.exe\""),
            std::u16string::npos)
      << base::UTF16ToUTF8(stub);
  EXPECT_TRUE(HasLastOsUpgrade(win32::HKEY_LOCAL_MACHINE));
}

// A set-up whose version resource holds no product version cannot tell
// which version to renew: it does nothing and ends with 47.
TEST_F(SetupExeTest, OsUpgradeWithoutAVersionOfItsOwn) {
  const FilePath copy(u"C:\\copy\\setup.exe");
  ASSERT_TRUE(base::CreateDirectory(copy.DirName()));
  ASSERT_TRUE(base::CopyFile(FilePath(SetupPath()), copy));
  win32::VersionStamp stamp;
  stamp.strings = {{u"ProductVersion", u""}};
  ASSERT_TRUE(win32::StampFileVersion(copy.value(), stamp));
  EXPECT_EQ(RunCommandLine(u"\"" + copy.value() + u"\" --on-os-upgrade"),
            47);
  EXPECT_FALSE(HasLastOsUpgrade(win32::HKEY_CURRENT_USER));
}

// The licence dialog's answer is the status; an acceptance is recorded at
// machine level. The dialog is the first operation: nothing after it runs.
TEST_F(SetupExeTest, LicenceDialog) {
  win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  struct {
    const char* answer;
    int exit_code;
  } const kCases[] = {
      {"closed", 25},   {"fail", 25},          {"number:0", 25},
      {"number:1", 26}, {"string:opt-in", 27},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answer);
    win32::ClearDialogJournal();
    ScopedEnvironment answer(win32::kHtmlDialogAnswerVariable, c.answer);
    EXPECT_EQ(Run(u"--show-eula=param --delete-old-versions"), c.exit_code);
    const std::vector<win32::DialogRecord> journal = win32::DialogJournal();
    if (std::string_view(c.answer) != "fail") {
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_EQ(journal[0].kind, win32::DialogRecord::Kind::kHtmlDialog);
      EXPECT_EQ(journal[0].argument, u"param");
    }
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE,
                               GetProductStateKeyPath().c_str(),
                               win32::KEY_QUERY_VALUE | win32::KEY_WOW64_32KEY);
    win32::DWORD accepted = 0;
    key.ReadValueDW(u"eulaaccepted", &accepted);
    EXPECT_EQ(accepted, c.exit_code == 25 ? 0u : 1u);
    key.Close();
    if (c.exit_code != 25) {
      base::win::RegistryKey(win32::HKEY_LOCAL_MACHINE,
                             GetProductStateKeyPath().c_str(),
                             win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY)
          .DeleteValue(u"eulaaccepted");
    }
  }
}

// A developer build is not registered over a full installation: the user
// is told so, and nothing else happens.
TEST_F(SetupExeTest, DeveloperRegistrationRefusesAFullInstallation) {
  ASSERT_TRUE(base::CreateDirectory(FilePath(u"C:\\dev")));
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\dev\\lumora.exe", "x"));
  base::win::RegistryKey state;
  ASSERT_EQ(state.Create(win32::HKEY_CURRENT_USER,
                         GetProductStateKeyPath().c_str(),
                         win32::KEY_SET_VALUE | win32::KEY_WOW64_32KEY),
            win32::ERROR_SUCCESS);
  ASSERT_EQ(state.WriteValue(u"pv", u"1.2.3.4"), win32::ERROR_SUCCESS);
  state.Close();
  win32::ClearDialogJournal();
  EXPECT_EQ(Run(u"--register-dev-lumora=C:\\dev\\lumora.exe"), 7);
  const std::vector<win32::DialogRecord> journal = win32::DialogJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].kind, win32::DialogRecord::Kind::kMessageBox);
  EXPECT_TRUE(journal[0].flags & 0x10);  // the error icon
  EXPECT_EQ(journal[0].text.rfind(
                u"You already have a full-installation (non-dev) of ", 0),
            0u);
}

#if defined(SETUP_EXE_HAS_SHIM)
// The allocator shim is the heap of the program itself.
TEST_F(SetupExeTest, AllocationsComeFromTheAllocatorsMainRoot) {
  const std::string probe = machine_root() + "/heap-probe";
  ScopedEnvironment setting("QUISK_SETUP_HEAP_PROBE", probe);
  EXPECT_EQ(Run(u"--reenable-autoupdates", SETUP_TEST_HOOKS_EXE_PATH), 55);
  EXPECT_EQ(win32::test::ReadTestFile(win32::ToWindowsPath(probe)), "1");
}
#endif

// The names in the symbol table of the ELF program |image|, one a line;
// empty when it has none (stripped) or is no 64-bit ELF file.
std::string SymbolNames(const std::string& image) {
  std::string names;
  Elf64_Ehdr header;
  if (image.size() < sizeof(header)) return names;
  std::memcpy(&header, image.data(), sizeof(header));
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shoff > image.size() ||
      header.e_shnum > (image.size() - header.e_shoff) / sizeof(Elf64_Shdr)) {
    return names;
  }
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + index * sizeof(s),
                sizeof(s));
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_SYMTAB || symbols.sh_link >= header.e_shnum)
      continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    if (symbols.sh_offset > image.size() ||
        symbols.sh_size > image.size() - symbols.sh_offset ||
        strings.sh_offset > image.size() ||
        strings.sh_size > image.size() - strings.sh_offset) {
      continue;
    }
    for (size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + at,
                  sizeof(symbol));
      if (symbol.st_name >= strings.sh_size) continue;
      const char* name = image.data() + strings.sh_offset + symbol.st_name;
      names.append(name, strnlen(name, strings.sh_size - symbol.st_name));
      names.push_back('\n');
    }
  }
  return names;
}

// The shipped program reads no setting that only tests use: the names of
// the test hooks' settings are in its test copy alone.
TEST(SetupExeContentsTest, TestSettingsAreOnlyInTheTestCopy) {
  const auto contents = [](const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string shipped = contents(SETUP_EXE_PATH);
  const std::string test_copy = contents(SETUP_TEST_HOOKS_EXE_PATH);
  ASSERT_FALSE(shipped.empty());
  for (const char* name :
       {"QUISK_SETUP_HEAP_PROBE", "QUISK_TEST_FAIL_WORK_ITEM"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shipped.find(name), std::string::npos);
    EXPECT_NE(test_copy.find(name), std::string::npos);
  }
  // Nor the code of entry points that only tests call: the linker leaves
  // out what the program never reaches (the test copy calls the first).
  // Their names may stay in the debug information, so the symbol tables
  // are read.
  const std::string shipped_symbols = SymbolNames(shipped);
  const std::string test_copy_symbols = SymbolNames(test_copy);
  ASSERT_FALSE(shipped_symbols.empty());
  for (const char* name : {"SetWorkItemFailureHookForTesting",
                           "SetDeleteOldVersionsWaitDivisorForTesting",
                           "ResetSectorSizeReportForTesting"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shipped_symbols.find(name), std::string::npos);
  }
  EXPECT_NE(test_copy_symbols.find("SetWorkItemFailureHookForTesting"),
            std::string::npos);
}

}  // namespace
}  // namespace installer
