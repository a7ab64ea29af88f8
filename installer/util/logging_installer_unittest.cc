/*
 * Tests installer logging on a simulated machine. It covers truncation at and around the size
 * limit, failures injected into each step of a cut, and the log path chosen for administrators and
 * others. It also covers the level each preference gives, the order of cutting and appending, and
 * the once-per-process rule. Each test starts and ends with logging, the event provider and the
 * installer's once-only flag reset, so the first InitLogging call in every test runs afresh.
 */
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/base_paths_win.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "base/log_event_provider.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "installer/util/initial_preferences.h"
#include "installer/util/logging_installer.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace installer {
namespace {

const base::FilePath kLog(u"C:\\logs\\installer.log");

std::string ReadAll(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileToString(path, &text)) return "<unreadable>";
  return text;
}

// A log of |size| bytes whose every byte tells its offset's block.
std::string MakeLog(size_t size) {
  // Byte i is 'a' + (i / 4096) % 26, so bytes 0-4095 are 'a' and 4096-8191 are 'b', with the
  // letters repeating every 26 blocks. A tail taken from the wrong offset therefore differs from
  // the expected one.
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i / 4096) % 26);
  return text;
}

class LoggingInstallerTest : public win32::test::MachineTest {
 protected:
  // The log's directory must exist before any test writes kLog or points logging at it.
  void SetUp() override {
    logging::ResetLoggingForTesting();
    logging::LogEventProvider::ResetForTesting();
    ResetInstallerLoggingForTesting();
    ASSERT_TRUE(base::CreateDirectory(kLog.DirName()));
  }
  void TearDown() override {
    // The AtExitManager is destroyed first, so its exit callbacks run before logging and the
    // provider are reset.
    exit_manager_.reset();
    logging::LogEventProvider::ResetForTesting();
    logging::ResetLoggingForTesting();
    ResetInstallerLoggingForTesting();
    // Clears injected faults so none carries over into the next test.
    win32::fault::ClearAll();
  }

  std::optional<base::AtExitManager> exit_manager_{std::in_place};
};

TEST_F(LoggingInstallerTest, CutsOnlyLogsAboveTheLimit) {
  // An empty log and a log of exactly kMaxInstallerLogFileSize bytes both stay as they are. One
  // byte more and the log is cut to its last kTruncatedInstallerLogFileSize bytes.
  struct Case {
    int64_t size;
    TruncateResult result;
  } cases[] = {
      {0, LOGFILE_UNTOUCHED},
      {kMaxInstallerLogFileSize, LOGFILE_UNTOUCHED},
      {kMaxInstallerLogFileSize + 1, LOGFILE_TRUNCATED},
      {3 * kMaxInstallerLogFileSize + 17, LOGFILE_TRUNCATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string log = MakeLog(static_cast<size_t>(c.size));
    ASSERT_TRUE(base::WriteFile(kLog, log));
    EXPECT_EQ(c.result, TruncateLogFileIfNeeded(kLog));
    const std::string expected =
        c.result == LOGFILE_TRUNCATED
            ? log.substr(log.size() - kTruncatedInstallerLogFileSize)
            : log;
    EXPECT_TRUE(ReadAll(kLog) == expected);
    // Whatever the outcome, no .tmp file may be left beside the log.
    EXPECT_FALSE(base::PathExists(base::FilePath(kLog.value() + u".tmp")));
  }
  // A missing file has no size, so it is left untouched.
  EXPECT_EQ(LOGFILE_UNTOUCHED,
            TruncateLogFileIfNeeded(base::FilePath(u"C:\\logs\\missing.log")));
}

TEST_F(LoggingInstallerTest, AFailedCutLeavesTheOldLogWhole) {
  const std::string log = MakeLog(kMaxInstallerLogFileSize + 4096);
  // Each fault makes one call fail with ERROR_DISK_FULL: creating the .tmp file, writing the tail,
  // or moving it over the log. The first is matched by the .tmp name, so opening the log itself
  // for reading still succeeds.
  struct Fault {
    const char* call;
    const char16_t* match;
  } faults[] = {
      // The tail cannot be written, or cannot take the log's place.
      {"CreateFileW", u"installer.log.tmp"},
      {"WriteFile", u""},
      {"MoveFileExW", u""},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.call);
    ASSERT_TRUE(base::WriteFile(kLog, log));
    win32::fault::Inject(fault.call, win32::ERROR_DISK_FULL, fault.match);
    EXPECT_EQ(LOGFILE_UNTOUCHED, TruncateLogFileIfNeeded(kLog));
    win32::fault::ClearAll();
    EXPECT_TRUE(ReadAll(kLog) == log);
    EXPECT_FALSE(base::PathExists(base::FilePath(kLog.value() + u".tmp")));
  }

  // A log another process holds without sharing cannot be read: it stays.
  ASSERT_TRUE(base::WriteFile(kLog, log));
  // Share mode 0 denies every other open, so the function's own open for reading fails and the log
  // is kept.
  win32::HANDLE held = win32::CreateFileW(
      kLog.value().c_str(), win32::FILE_GENERIC_READ, 0, nullptr,
      win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(win32::INVALID_HANDLE_VALUE, held);
  EXPECT_EQ(LOGFILE_UNTOUCHED, TruncateLogFileIfNeeded(kLog));
  win32::CloseHandle(held);
  EXPECT_TRUE(ReadAll(kLog) == log);
}

TEST_F(LoggingInstallerTest, LogFilePathFromPreferenceOrTemporaryDirectory) {
  EXPECT_EQ(
      u"C:\\x\\my.log",
      GetLogFilePath(InitialPreferences(
                         R"({"distribution":{"log_file":"C:\\x\\my.log"}})"))
          .value());
  struct Case {
    bool elevated_admin;
    int key;
  } cases[] = {{true, base::SYSTEM_TEMP_DIR}, {false, base::TEMP_DIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elevated_admin);
    // Makes the process's token look like an elevated administrator or not, which decides between
    // the system and the user temporary directory.
    win32::test::ScopedTokenSettings token(
        win32::test::AdministratorSettings(c.elevated_admin));
    base::FilePath temp;
    ASSERT_TRUE(base::PathService::Get(c.key, &temp));
    const base::FilePath expected = temp.Append(u"valdrine_installer.log");
    EXPECT_EQ(expected.value(), GetLogFilePath(InitialPreferences()).value());
    // An empty preference counts as none.
    EXPECT_EQ(expected.value(),
              GetLogFilePath(
                  InitialPreferences(R"({"distribution":{"log_file":""}})"))
                  .value());
  }
}

TEST_F(LoggingInstallerTest, ErrorsOnlyUnlessVerbose) {
  // With verbose_logging absent or false, only errors reach the file. With it true, info, warning
  // and VLOG(1) lines are written too.
  struct Case {
    const char* preferences;
    bool info_written;
    bool verbose_written;
  } cases[] = {
      {R"({"distribution":{"log_file":"C:\\logs\\installer.log"}})", false,
       false},
      {R"({"distribution":{"log_file":"C:\\logs\\installer.log",
                           "verbose_logging":false}})",
       false, false},
      {R"({"distribution":{"log_file":"C:\\logs\\installer.log",
                           "verbose_logging":true}})",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferences);
    // Each case resets both the logging and the installer's flag so InitLogging runs again. It
    // also deletes the old log so lines from earlier cases cannot match.
    logging::ResetLoggingForTesting();
    ResetInstallerLoggingForTesting();
    base::DeleteFile(kLog);
    InitLogging(InitialPreferences(c.preferences));
    LOG(INFO) << "an info line";
    LOG(WARNING) << "a warning line";
    VLOG(1) << "a verbose line";
    LOG(ERROR) << "an error line";
    logging::ResetLoggingForTesting();  // closes the file
    const std::string text = ReadAll(kLog);
    EXPECT_EQ(c.info_written, text.find("an info line") != std::string::npos);
    EXPECT_EQ(c.info_written, text.find("a warning line") != std::string::npos);
    EXPECT_EQ(c.verbose_written,
              text.find("a verbose line") != std::string::npos);
    EXPECT_NE(std::string::npos, text.find("an error line"));
  }
}

TEST_F(LoggingInstallerTest, CutsBeforeAppendingAndRegistersTheProvider) {
  // One byte over the limit forces a cut. The log must then start with the old log's last
  // kTruncatedInstallerLogFileSize bytes and hold the new line after them, which shows the cut
  // came before appending.
  const std::string log = MakeLog(kMaxInstallerLogFileSize + 1);
  ASSERT_TRUE(base::WriteFile(kLog, log));
  InitLogging(InitialPreferences(
      R"({"distribution":{"log_file":"C:\\logs\\installer.log"}})"));
  LOG(ERROR) << "first new line";
  const logging::LogEventProvider* provider =
      logging::LogEventProvider::GetInstanceForTesting();
  ASSERT_NE(nullptr, provider);
  // The provider must be registered under the installer's GUID, compared byte for byte, and must
  // hold a nonzero registration handle.
  EXPECT_EQ(0, std::memcmp(&kSetupTraceProvider, &provider->provider_name(),
                           sizeof(win32::GUID)));
  EXPECT_NE(0u, provider->registration_handle());
  logging::ResetLoggingForTesting();
  const std::string text = ReadAll(kLog);
  ASSERT_GT(text.size(), static_cast<size_t>(kTruncatedInstallerLogFileSize));
  EXPECT_TRUE(text.substr(0, kTruncatedInstallerLogFileSize) ==
              log.substr(log.size() - kTruncatedInstallerLogFileSize));
  EXPECT_NE(std::string::npos,
            text.find("first new line", kTruncatedInstallerLogFileSize));
}

TEST_F(LoggingInstallerTest, DefaultLogIsMadeInTheTemporaryDirectory) {
  // The default path depends on the process's token, so the test reads back from whatever path
  // GetLogFilePath reports.
  const base::FilePath default_log = GetLogFilePath(InitialPreferences());
  ASSERT_EQ(u"valdrine_installer.log", default_log.BaseName().value());
  InitLogging(InitialPreferences());
  LOG(ERROR) << "to the installer log";
  logging::ResetLoggingForTesting();
  EXPECT_NE(std::string::npos,
            ReadAll(default_log).find("to the installer log"));
}

TEST_F(LoggingInstallerTest, DisabledLoggingWritesNoInstallerLogAndStaysSo) {
  const base::FilePath default_log = GetLogFilePath(InitialPreferences());
  InitLogging(InitialPreferences(R"({"distribution":{"disable_logging":true,
      "log_file":"C:\\logs\\installer.log"}})"));
  // Only once per process: these preferences are not looked at.
  InitLogging(InitialPreferences(
      R"({"distribution":{"log_file":"C:\\logs\\installer.log"}})"));
  // LOGGING_INFO is the level the process started with. Disabled logging leaves it unchanged,
  // registers no provider and creates neither log, even though an error is logged.
  EXPECT_EQ(logging::LOGGING_INFO, logging::GetMinLogLevel());
  EXPECT_EQ(nullptr, logging::LogEventProvider::GetInstanceForTesting());
  LOG(ERROR) << "to the default log";
  EXPECT_FALSE(base::PathExists(kLog));
  EXPECT_FALSE(base::PathExists(default_log));
}

}  // namespace
}  // namespace installer
