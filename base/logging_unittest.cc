/*
 * Exercises the logging facility on an emulated Windows machine: the line format, error texts,
 * which severities make lines and where they go, the log file and its fallbacks, verbose levels
 * from switches, trace events, the bridge and the fatal paths. LoggingTest resets the process-wide
 * logging state around each test. Most tests read lines through CaptureHandler, and
 * g_handler_takes_line decides whether the other destinations also get them. LoggingChildTest
 * forks and execs a separate child binary to see a fresh process's default file. The death tests
 * check that fatal lines are written and then end with SIGTRAP.
 */
#include "base/logging.h"

#include <absl/base/internal/raw_logging.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/debug/crash_logging.h"
#include "base/logging_bridge.h"
#include "base/logging_file_io.h"
#include "base/trace_event/builtin_categories.h"
#include "deps/perfetto/track_event.h"
#include "win32/kernel32/clock.h"
#include "win32/kernel32/command_line.h"
#include "win32/kernel32/debug_output.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/scoped_machine.h"

namespace logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// file keeps the pointer the handler received; LinesFollowTheFormat compares it as a pointer with
// its own literal.
struct CapturedLine {
  int severity;
  const char* file;
  int line;
  size_t message_start;
  std::string str;
};

// A function-local static, so the vector exists before any handler call; SetUp clears it for each
// test.
std::vector<CapturedLine>& Captured() {
  static std::vector<CapturedLine> lines;
  return lines;
}
// Read on each capture. True makes the handler take the line, so no other destination writes it;
// SetUp sets it back to true.
bool g_handler_takes_line = true;

bool CaptureHandler(int severity, const char* file, int line,
                    size_t message_start, const std::string& str) {
  Captured().push_back({severity, file, line, message_start, str});
  return g_handler_takes_line;
}

// Reads the whole file in binary so line endings stay as written. A missing file gives an empty
// string, which the child tests rely on when a debug.log is absent.
std::string ReadHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed mapping is recorded as a test failure and gives an empty string.
std::string HostPathOf(std::u16string_view windows_path) {
  std::string host;
  EXPECT_TRUE(win32::ToHostPath(windows_path, &host));
  return host;
}

// Each test starts from a fresh process's logging state on its own machine.
class LoggingTest : public win32::test::MachineTest {
 protected:
  // Logging state is process-wide, so it and the capture state are reset before use. The two
  // directories give log files and the current-directory fallback a place to land.
  void SetUp() override {
    ResetLoggingForTesting();
    Captured().clear();
    g_handler_takes_line = true;
    std::filesystem::create_directories(HostPathOf(u"C:\\logs"));
    std::filesystem::create_directories(HostPathOf(u"C:\\work"));
  }
  void TearDown() override {
    ResetLoggingForTesting();
    // Also clears injected faults, so a CreateFileW failure cannot carry over into the next test.
    win32::fault::ClearAll();
  }

  // Gives a path and no handle, the shape InitLoggingWithSettings requires with the file bit. By
  // default an older file is deleted, so each test's log starts empty.
  static bool InitWithFile(
      std::u16string path, LoggingDestination destination = LOG_TO_FILE,
      OldFileDeletionState old_file = DELETE_OLD_LOG_FILE) {
    LoggingSettings settings;
    settings.logging_dest = destination;
    settings.log_file_path = std::move(path);
    settings.delete_old = old_file;
    return InitLoggingWithSettings(settings);
  }
};

// Runs with the current directory at C:\work and restores it afterwards.
class ScopedWorkDirectory {
 public:
  // Saves the host current directory first; C:\work is where the fallback debug.log goes.
  ScopedWorkDirectory() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(HostPathOf(u"C:\\work"));
  }
  ~ScopedWorkDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// ---- The line

TEST_F(LoggingTest, LinesFollowTheFormat) {
  // The SYSTEMTIME fields are year, month, weekday, day, hour, minute, second and milliseconds:
  // 09:05:02.045 UTC on 7 March. With local time one hour ahead, this prints as 0307/100502.045.
  win32::SYSTEMTIME when = {2024, 3, 0, 7, 9, 5, 2, 45};
  win32::FILETIME utc;
  ASSERT_TRUE(win32::SystemTimeToFileTime(&when, &utc));
  // Fixes the clock at that instant, joining the two FILETIME halves into one 64-bit count.
  win32::SetClockForTesting(
      win32::TestClock::kSystemTime, win32::TestClockMode::kFixed,
      (int64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime);
  // Local time is an hour ahead of UTC here.
  win32::SetTimeZoneBiasForTesting(-60, false);
  SetLogMessageHandler(&CaptureHandler);
  SetMinLogLevel(-2);

  struct {
    const char* file;
    LogSeverity severity;
    const char* name;
    const char* printed_file;
  } cases[] = {
      {"../../base/files/file.cc", LOGGING_INFO, "INFO", "base/files/file.cc"},
      {"..\\..\\base\\win\\registry.cc", LOGGING_WARNING, "WARNING",
       "base\\win\\registry.cc"},
      {"plain.cc", LOGGING_ERROR, "ERROR", "plain.cc"},
      {".abc", LOGGING_INFO, "INFO", ""},
      {"x.cc", 7, "UNKNOWN", "x.cc"},
      {"x.cc", -1, "VERBOSE1", "x.cc"},
      {"x.cc", -2, "VERBOSE2", "x.cc"},
  };
  // Groups 1 to 6 are month, day, hour, minute, second and milliseconds. Group 7 is the severity
  // name, 8 the file, 9 the line and 10 the text; the line must end in exactly one newline.
  const std::regex format(
      R"(^\[(\d\d)(\d\d)/(\d\d)(\d\d)(\d\d)\.(\d\d\d):([A-Z0-9]+):([^:]*):(\d+)\] (.*)\n$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Cleared per case, so index 0 holds this case's line.
    Captured().clear();
    { LogMessage(c.file, 42, c.severity).stream() << "text " << 5; }
    ASSERT_EQ(Captured().size(), 1u);
    const CapturedLine& got = Captured()[0];
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(got.str, fields, format)) << got.str;
    EXPECT_EQ(fields[1], "03");
    EXPECT_EQ(fields[2], "07");
    EXPECT_EQ(fields[3], "10");
    EXPECT_EQ(fields[4], "05");
    EXPECT_EQ(fields[5], "02");
    EXPECT_EQ(fields[6], "045");
    EXPECT_EQ(fields[7], c.name);
    EXPECT_EQ(fields[8], c.printed_file);
    EXPECT_EQ(fields[9], "42");
    EXPECT_EQ(fields[10], "text 5");
    // The handler sees the file as the statement passed it.
    EXPECT_EQ(got.file, c.file);
    EXPECT_EQ(got.severity, c.severity);
    // message_start points just past the prefix, so the tail is the caller's text plus the
    // newline.
    EXPECT_EQ(got.str.substr(got.message_start), "text 5\n");
  }

  // The macros name this file from its directory on.
  Captured().clear();
  // Taken one line above the LOG, so it equals the __LINE__ that the macro expands to.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "from the macro";
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_THAT(Captured()[0].str,
              HasSubstr(":WARNING:base/logging_unittest.cc:" +
                        std::to_string(line) + "] from the macro\n"));
  // Puts back the real clock and the time-zone bias so that later tests see real time.
  win32::SetClockForTesting(win32::TestClock::kSystemTime,
                            win32::TestClockMode::kReal, 0);
  win32::SetTimeZoneBiasForTesting(0, true);
}

TEST_F(LoggingTest, BuildingALineKeepsTheCallersErrorCodes) {
  SetLogMessageHandler(&CaptureHandler);
  // Distinct values in both error slots show that building the line, formatting it and the PLOG
  // lookup leave them as the caller set them.
  win32::SetLastError(1234);
  errno = ERANGE;
  LOG(ERROR) << "x";
  PLOG(ERROR) << "y";
  EXPECT_EQ(win32::GetLastError(), 1234u);
  EXPECT_EQ(errno, ERANGE);
  ASSERT_EQ(Captured().size(), 2u);
  // 1234 has no system text, so the line reports the lookup's own failure code 0x13D and then 1234
  // in hex, 0x4D2.
  EXPECT_THAT(
      Captured()[1].str,
      HasSubstr("] y: Error (0x13D) while retrieving error. (0x4D2)\n"));
}

TEST_F(LoggingTest, SystemErrorTexts) {
  // The code follows the text in hex, so 193 shows as 0xC1. The %1 stays literal, so inserts are
  // not expanded. An unknown code gets the lookup-failure text rather than an empty string.
  struct {
    SystemErrorCode code;
    const char* text;
  } cases[] = {
      {0, "The operation completed successfully. (0x0)"},
      {5, "Access is denied. (0x5)"},
      {193, "%1 is not a valid Win32 application. (0xC1)"},
      // An unknown code reports why its text is missing.
      {0x1234567, "Error (0x13D) while retrieving error. (0x1234567)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemErrorCodeToString(c.code), c.text);

  SetLogMessageHandler(&CaptureHandler);
  win32::SetLastError(2);
  // PLOG reads the last error, 2, before the streamed text is evaluated.
  PLOG(WARNING) << "opening";
  {
    // A direct Win32ErrorLogMessage uses the code it is given, not the thread's last error.
    Win32ErrorLogMessage(__FILE__, 1, LOGGING_ERROR, 5).stream() << "deleting";
  }
  ASSERT_EQ(Captured().size(), 2u);
  EXPECT_THAT(Captured()[0].str,
              HasSubstr("] opening: The system cannot find the file "
                        "specified. (0x2)\n"));
  EXPECT_THAT(Captured()[1].str,
              HasSubstr("] deleting: Access is denied. (0x5)\n"));
  // The last error is still 2 after both lines, so appending the error texts restored it.
  EXPECT_EQ(GetLastSystemErrorCode(), 2u);
}

// ---- Which lines are made, and where they go

TEST_F(LoggingTest, WhichLinesAreMade) {
  // 5 is above FATAL, so the level is capped at 3 and only FATAL lines pass.
  SetMinLogLevel(5);
  EXPECT_EQ(GetMinLogLevel(), LOGGING_FATAL);
  EXPECT_FALSE(ShouldCreateLogMessage(LOGGING_ERROR));
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_FATAL));
  SetMinLogLevel(LOGGING_WARNING);
  EXPECT_FALSE(ShouldCreateLogMessage(LOGGING_INFO));
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_WARNING));
  SetMinLogLevel(0);

  // LOG_NONE without a handler leaves INFO and WARNING nowhere to go, so they are not made. ERROR
  // is still made, because it reaches standard error under this destination, as the Destinations
  // cases show.
  ASSERT_TRUE(InitLoggingWithSettings(
      {LOG_NONE, u"", APPEND_TO_OLD_LOG_FILE, nullptr}));
  EXPECT_FALSE(ShouldCreateLogMessage(LOGGING_INFO));
  EXPECT_FALSE(ShouldCreateLogMessage(LOGGING_WARNING));
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_ERROR));
  SetLogMessageHandler(&CaptureHandler);
  // Installing a handler gives INFO a place to go again.
  EXPECT_TRUE(ShouldCreateLogMessage(LOGGING_INFO));

  // Without a "v" switch the minimum severity gives the verbose level.
  EXPECT_EQ(GetVlogLevel(__FILE__), 0);
  // At verbose level 0, VLOG(1) makes nothing.
  VLOG(1) << "not made";
  // A minimum of -3 gives level 3 and -1 gives 1, while a positive minimum such as ERROR gives -1,
  // not -2.
  SetMinLogLevel(LOGGING_ERROR);
  EXPECT_EQ(GetVlogLevel(__FILE__), -1);
  SetMinLogLevel(-3);
  EXPECT_EQ(GetVlogLevel(__FILE__), 3);
  SetMinLogLevel(-1);
  EXPECT_EQ(GetVlogLevel(__FILE__), 1);
  VLOG(1) << "made";
  VLOG(2) << "not made either";
  // Only VLOG(1) passed at level 1; VLOG(2) needed level 2.
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_THAT(Captured()[0].str, HasSubstr(":VERBOSE1:"));
}

TEST_F(LoggingTest, Destinations) {
  // ERROR reaches standard error under any destination without the debugger bit, even LOG_NONE.
  // With that bit set, ERROR goes only where the bits say. WARNING and INFO reach standard error
  // only with its own bit.
  struct {
    LoggingDestination destination;
    LogSeverity severity;
    bool to_file;
    bool to_stderr;
    bool to_debugger;
  } cases[] = {
      {LOG_TO_FILE, LOGGING_WARNING, true, false, false},
      {LOG_TO_FILE, LOGGING_ERROR, true, true, false},
      {LOG_NONE, LOGGING_ERROR, false, true, false},
      {LOG_TO_STDERR, LOGGING_INFO, false, true, false},
      {LOG_TO_SYSTEM_DEBUG_LOG, LOGGING_ERROR, false, false, true},
      {LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG, LOGGING_ERROR, true, false, true},
      {LOG_TO_ALL, LOGGING_INFO, true, true, true},
  };
  const std::string host_file = HostPathOf(u"C:\\logs\\dest.log");
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_number);
    // Each case starts over. A fresh numbered marker keeps an earlier case's lines from matching.
    ResetLoggingForTesting();
    win32::ClearDebugOutputForTesting();
    ASSERT_TRUE(InitWithFile(u"C:\\logs\\dest.log", c.destination));
    const std::string marker = "marker " + std::to_string(case_number++);
    testing::internal::CaptureStderr();
    // Guarded like the macros, so a severity that the destination drops is not written at all.
    if (ShouldCreateLogMessage(c.severity))
      LogMessage(__FILE__, __LINE__, c.severity).stream() << marker;
    const std::string error_output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadHostFile(host_file).find(marker) != std::string::npos,
              c.to_file);
    EXPECT_EQ(error_output.find(marker) != std::string::npos, c.to_stderr);
    const std::vector<std::string> debug = win32::DebugOutputForTesting();
    // The debugger output gets exactly one entry for a line when its bit is set.
    EXPECT_EQ(debug.size(), c.to_debugger ? 1u : 0u);
    if (!debug.empty()) {
      EXPECT_THAT(debug[0], HasSubstr(marker + "\n"));
    }
  }
}

TEST_F(LoggingTest, AHandlerThatTakesTheLineSilencesTheOthers) {
  ASSERT_TRUE(InitWithFile(u"C:\\logs\\handled.log", LOG_TO_ALL));
  win32::ClearDebugOutputForTesting();
  SetLogMessageHandler(&CaptureHandler);
  testing::internal::CaptureStderr();
  // The handler takes this line, so the file, standard error and debugger stay silent. The next
  // line is passed on and reaches all three.
  LOG(ERROR) << "taken";
  g_handler_takes_line = false;
  LOG(ERROR) << "passed on";
  const std::string error_output = testing::internal::GetCapturedStderr();
  ASSERT_EQ(Captured().size(), 2u);
  const std::string file = ReadHostFile(HostPathOf(u"C:\\logs\\handled.log"));
  EXPECT_THAT(file, Not(HasSubstr("taken")));
  EXPECT_THAT(error_output, Not(HasSubstr("taken")));
  EXPECT_THAT(file, HasSubstr("passed on"));
  EXPECT_THAT(error_output, HasSubstr("passed on"));
  // One debugger entry, from the passed-on line only.
  EXPECT_EQ(win32::DebugOutputForTesting().size(), 1u);
  EXPECT_EQ(GetLogMessageHandler(), &CaptureHandler);
}

// ---- The log file

TEST_F(LoggingTest, TheFirstSetUpOfAProcessWritesItsFile) {
  ASSERT_TRUE(InitWithFile(u"C:\\logs\\setup.log"));
  LOG(WARNING) << "first line";
  EXPECT_THAT(ReadHostFile(HostPathOf(u"C:\\logs\\setup.log")),
              HasSubstr("first line\n"));
}

TEST_F(LoggingTest, OldFileIsDeletedOrAppendedTo) {
  const std::string host_file = HostPathOf(u"C:\\logs\\old.log");
  // Seeds text from an earlier run.
  std::ofstream(host_file) << "earlier run\n";
  ASSERT_TRUE(
      InitWithFile(u"C:\\logs\\old.log", LOG_TO_FILE, APPEND_TO_OLD_LOG_FILE));
  LOG(WARNING) << "appended";
  std::string text = ReadHostFile(host_file);
  // rfind at offset 0 checks that the old text is still the prefix, so the new line was appended
  // after it.
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("appended\n"));

  // Reinitialising with DELETE_OLD_LOG_FILE removes the file before it is reopened, so both
  // earlier lines are gone.
  ASSERT_TRUE(
      InitWithFile(u"C:\\logs\\old.log", LOG_TO_FILE, DELETE_OLD_LOG_FILE));
  LOG(WARNING) << "fresh";
  text = ReadHostFile(host_file);
  EXPECT_THAT(text, Not(HasSubstr("earlier run")));
  EXPECT_THAT(text, Not(HasSubstr("appended")));
  EXPECT_THAT(text, HasSubstr("fresh\n"));
}

TEST_F(LoggingTest, ASecondSetUpMovesToTheNewFile) {
  ASSERT_TRUE(InitWithFile(u"C:\\logs\\a.log"));
  LOG(WARNING) << "to a";
  // This second set-up closes a.log, so later lines go only to b.log.
  ASSERT_TRUE(InitWithFile(u"C:\\logs\\b.log"));
  LOG(WARNING) << "to b";
  const std::string a = ReadHostFile(HostPathOf(u"C:\\logs\\a.log"));
  const std::string b = ReadHostFile(HostPathOf(u"C:\\logs\\b.log"));
  EXPECT_THAT(a, HasSubstr("to a"));
  EXPECT_THAT(a, Not(HasSubstr("to b")));
  EXPECT_THAT(b, HasSubstr("to b"));
}

TEST_F(LoggingTest, ACallersOpenFileIsUsedAsItIs) {
  LoggingSettings settings;
  // The handle comes from the same open call that logging uses. The settings carry a handle and an
  // empty path, the other accepted shape.
  settings.log_file = internal::OpenLogFileForAppend(u"C:\\logs\\handle.log");
  ASSERT_NE(settings.log_file, nullptr);
  ASSERT_TRUE(InitLoggingWithSettings(settings));
  LOG(WARNING) << "through the handle";
  EXPECT_THAT(ReadHostFile(HostPathOf(u"C:\\logs\\handle.log")),
              HasSubstr("through the handle\n"));
}

TEST_F(LoggingTest, AnUnopenableFileFallsBackToTheCurrentDirectory) {
  ScopedWorkDirectory in_work;
  // Only opens of the locked path fail, with access denied; the fallback debug.log in the current
  // directory opens normally.
  win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED,
                       u"\\logs\\locked.log");
  // Init still returns true because the fallback opened.
  ASSERT_TRUE(InitWithFile(u"C:\\logs\\locked.log"));
  LOG(WARNING) << "in the current directory";
  EXPECT_THAT(ReadHostFile(HostPathOf(u"C:\\work\\debug.log")),
              HasSubstr("in the current directory\n"));
  // The failed path is never created.
  EXPECT_FALSE(std::filesystem::exists(HostPathOf(u"C:\\logs\\locked.log")));
}

TEST_F(LoggingTest, LinesRetryAFileThatCouldNotBeOpened) {
  ScopedWorkDirectory in_work;
  // Every CreateFileW fails, so Init returns false and the first line is lost.
  win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(InitWithFile(u"C:\\logs\\later.log"));
  LOG(WARNING) << "lost";
  win32::fault::ClearAll();
  // With faults cleared, this line's retry opens debug.log in the current directory, not
  // later.log.
  LOG(WARNING) << "kept";
  // The fallback name stays once it was taken.
  const std::string text = ReadHostFile(HostPathOf(u"C:\\work\\debug.log"));
  EXPECT_THAT(text, Not(HasSubstr("lost")));
  EXPECT_THAT(text, HasSubstr("kept\n"));
}

TEST_F(LoggingTest, TraceEventsCarryTheLine) {
  SetLogMessageHandler(&CaptureHandler);
  // Records only the "log" category while the session is open.
  perfetto::TracingSession session(
      base::trace_event::BuiltinTraceCategories::Registry(), {"log"});
  const int line = __LINE__ + 1;
  LOG(ERROR) << "traced";
  session.Stop();
  const std::vector<perfetto::RecordedEvent> events = session.ReadEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "log");
  EXPECT_EQ(events[0].name, "LogMessage");
  // The event names its interned location and body; the packet carries
  // both entries, as they are new.
  const auto fields = perfetto::ParseProto(events[0].args.track_event_fields);
  // The event carries one track-event field, the log message, which holds two ids.
  ASSERT_TRUE(fields && fields->size() == 1);
  const auto message = perfetto::ParseProto((*fields)[0].bytes);
  ASSERT_TRUE(message && message->size() == 2);
  const auto interned = perfetto::ParseProto(events[0].args.interned_data);
  ASSERT_TRUE(interned && interned->size() == 2);
  const auto location = perfetto::ParseProto((*interned)[0].bytes);
  ASSERT_TRUE(location && location->size() == 3);
  // The message's ids match the interned location entry and body entry. The location holds its id,
  // file and line; the body holds its id and the text with its newline.
  EXPECT_EQ((*location)[0].integer, (*message)[0].integer);
  EXPECT_EQ((*location)[1].bytes, __FILE__);
  EXPECT_EQ((*location)[2].integer, static_cast<uint64_t>(line));
  const auto body = perfetto::ParseProto((*interned)[1].bytes);
  ASSERT_TRUE(body && body->size() == 2);
  EXPECT_EQ((*body)[0].integer, (*message)[1].integer);
  EXPECT_EQ((*body)[1].bytes, "traced\n");
}

// ---- Verbose levels from the command line

TEST_F(LoggingTest, VerboseLevelsFromTheSwitches) {
  // Command-line state is global. The fake command line is installed before Init so the switches
  // are parsed from it.
  base::CommandLine::ResetForTesting();
  win32::SetCommandLineForTesting(
      u"setup.exe --v=1 --vmodule=logging_unittest=3,other=0");
  base::CommandLine::Init();
  SetLogMessageHandler(&CaptureHandler);
  // Init reads v and vmodule through the switch reader; --v=1 lowers the minimum severity to -1.
  ASSERT_TRUE(InitLoggingWithSettings(
      {LOG_NONE, u"", APPEND_TO_OLD_LOG_FILE, nullptr}));
  EXPECT_EQ(GetMinLogLevel(), -1);
  // vmodule matches these files by base name without directory or extension: logging_unittest gets
  // 3, other gets 0, and an unmatched file falls back to --v=1.
  EXPECT_EQ(GetVlogLevel(__FILE__), 3);
  EXPECT_EQ(GetVlogLevel("../../base/other.cc"), 0);
  EXPECT_EQ(GetVlogLevel("../../base/unmatched.cc"), 1);
  VLOG(3) << "level three";
  VLOG(4) << "level four";
  ASSERT_EQ(Captured().size(), 1u);
  EXPECT_THAT(Captured()[0].str, HasSubstr(":VERBOSE3:"));

  // The first table stays.
  base::CommandLine::ResetForTesting();
  win32::SetCommandLineForTesting(u"setup.exe --v=5");
  base::CommandLine::Init();
  // The table is rebuilt directly, but the level stays 3 rather than following --v=5.
  InitVlogInfoFromCommandLine();
  EXPECT_EQ(GetVlogLevel(__FILE__), 3);
  // Clears the fake command line so later tests see none.
  base::CommandLine::ResetForTesting();
}

// ---- The log bridge

TEST_F(LoggingTest, BridgedRecordsAreWrittenWhateverTheMinimumSeverity) {
  ASSERT_TRUE(InitLoggingWithSettings(
      {LOG_NONE, u"", APPEND_TO_OLD_LOG_FILE, nullptr}));
  const LogBridgeHooks* hooks = GetLogBridgeHooks();
  // Hooks are already set right after InitLoggingWithSettings, and the extra InitLogBridge keeps
  // the same table.
  ASSERT_NE(hooks, nullptr);
  InitLogBridge();
  EXPECT_EQ(GetLogBridgeHooks(), hooks);

  SetLogMessageHandler(&CaptureHandler);
  // A minimum of FATAL would drop ERROR, WARNING and INFO through the LOG macros, but bridged
  // records are still written.
  SetMinLogLevel(LOGGING_FATAL);
  // A missing line prints as 0, and kDebug and kTrace both map to INFO.
  struct {
    BridgedLogLevel level;
    std::optional<uint32_t> line;
    LogSeverity severity;
    const char* shown;
  } cases[] = {
      {BridgedLogLevel::kError, 12, LOGGING_ERROR, ":ERROR:src/read.rs:12] "},
      {BridgedLogLevel::kWarning, 3, LOGGING_WARNING,
       ":WARNING:src/read.rs:3] "},
      {BridgedLogLevel::kDebug, std::nullopt, LOGGING_INFO,
       ":INFO:src/read.rs:0] "},
      {BridgedLogLevel::kTrace, 7, LOGGING_INFO, ":INFO:src/read.rs:7] "},
  };
  for (const auto& c : cases) {
    Captured().clear();
    // The text bytes are written unchanged, followed by the newline.
    hooks->log(c.level, "src/read.rs", c.line, "bridged \xC3\xA9");
    ASSERT_EQ(Captured().size(), 1u);
    EXPECT_EQ(Captured()[0].severity, c.severity);
    EXPECT_THAT(Captured()[0].str,
                HasSubstr(std::string(c.shown) + "bridged \xC3\xA9\n"));
  }
}

// ---- A fresh process and its default file

class LoggingChildTest : public win32::test::MachineTest {
 protected:
  // The child's standard error, and the debug.log beside its copy and in C:\work; absent files
  // read as empty.
  struct Result {
    std::string error_output;
    std::string beside_executable;
    std::string in_current_directory;
  };

  // Runs a copy of the child in |windows_directory| with C:\work current and
  // |faults| as its WIN32_FAULTS.
  Result RunChild(const std::u16string& windows_directory,
                  const std::string& faults) {
    const std::string host_directory = HostPathOf(windows_directory);
    const std::string work = HostPathOf(u"C:\\work");
    std::filesystem::create_directories(host_directory);
    std::filesystem::create_directories(work);
    // Copying the child here makes this directory the executable's own location, where the default
    // debug.log is expected.
    const std::string child = host_directory + "/child";
    std::filesystem::copy_file(
        BASE_LOGGING_CHILD_PATH, child,
        std::filesystem::copy_options::overwrite_existing);
    // The pipe captures the child's standard error.
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    // Child side: redirect stderr, move to C:\work, and set or clear the fault variable before
    // exec. Exit codes 90 and 91 mark a failed chdir or a failed exec.
    if (pid == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      if (chdir(work.c_str()) != 0) _exit(90);
      if (faults.empty()) {
        unsetenv(win32::fault::kFaultsVariable);
      } else {
        setenv(win32::fault::kFaultsVariable, faults.c_str(), 1);
      }
      execl(child.c_str(), child.c_str(), nullptr);
      _exit(91);
    }
    // Closing the parent's write end lets read return 0 once the child has exited.
    close(pipe_fds[1]);
    Result result;
    char buffer[4096];
    ssize_t n;
    // Drains the pipe before waitpid, so a child writing more than the pipe holds cannot block.
    while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
      result.error_output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The child must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    result.beside_executable = ReadHostFile(host_directory + "/debug.log");
    result.in_current_directory = ReadHostFile(work + "/debug.log");
    return result;
  }
};

TEST_F(LoggingChildTest, AFreshProcessLogsBesideItsExecutable) {
  const Result result = RunChild(u"C:\\app", "");
  // With the defaults, WARNING and ERROR go to the file beside the executable, and only ERROR also
  // reaches standard error.
  EXPECT_THAT(result.beside_executable, HasSubstr("] child warning line\n"));
  EXPECT_THAT(result.beside_executable, HasSubstr("] child error line\n"));
  EXPECT_THAT(result.error_output, Not(HasSubstr("child warning line")));
  EXPECT_THAT(result.error_output, HasSubstr(":ERROR:"));
  EXPECT_THAT(result.error_output, HasSubstr("] child error line\n"));
  // Nothing falls back to C:\work.
  EXPECT_EQ(result.in_current_directory, "");
}

TEST_F(LoggingChildTest, AnUnwritableExecutableDirectoryFallsBack) {
  // The fault spec fails opens of \app\debug.log with code 5, so the default file falls back to
  // the current directory.
  const Result result = RunChild(u"C:\\app", "CreateFileW:5::\\app\\debug.log");
  EXPECT_EQ(result.beside_executable, "");
  EXPECT_THAT(result.in_current_directory, HasSubstr("] child warning line\n"));
  EXPECT_THAT(result.in_current_directory, HasSubstr("] child error line\n"));
}

TEST_F(LoggingChildTest, AnOverlongExecutablePathIsNotCut) {
  // Adds 41-unit segments until the path passes 300 units, beyond MAX_PATH of 260.
  std::u16string directory = u"C:\\deep";
  while (directory.size() <= 300) directory += u"\\" + std::u16string(40, u'd');
  const Result result = RunChild(directory, "");
  // No file is made beside the executable; the fallback in C:\work gets the lines.
  EXPECT_EQ(result.beside_executable, "");
  EXPECT_THAT(result.in_current_directory, HasSubstr("] child error line\n"));
  // No folder named after the cut path got a file either.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(HostPathOf(u"C:\\deep"))) {
    // A cut-down path must not have been used anywhere under C:\deep as the place for debug.log.
    EXPECT_NE(entry.path().filename(), "debug.log") << entry.path();
  }
}

// ---- Fatal lines

// Shows the crash key as the crash handler would read it.
bool ReportFatalKey(int, const char*, int, size_t, const std::string&) {
  // Runs inside the dying process from the handler, so it writes straight to standard error with
  // write. The text (none) shows a key that was never set.
  const std::string report =
      "LOG_FATAL key=" +
      base::debug::ReadCrashKeyValue("LOG_FATAL").value_or("(none)") + "|";
  (void)!write(STDERR_FILENO, report.data(), report.size());
  // Taking the line keeps it from the other destinations, so standard error shows only the report.
  return true;
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FatalLinesTrapAfterWritingThemselves) {
  // The regex needs the full prefix on standard error, so the line is written before the trap.
  EXPECT_EXIT(
      LOG(FATAL) << "the end", testing::KilledBySignal(SIGTRAP),
      R"(\[[0-9]{4}/[0-9]{6}\.[0-9]{3}:FATAL:base/logging_unittest\.cc:[0-9]+\] the end)");
  // PLOG(FATAL) takes last error 5 and appends its text before trapping.
  EXPECT_EXIT(
      {
        win32::SetLastError(5);
        PLOG(FATAL) << "deleting";
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL:base/logging_unittest.cc:[0-9]+\\] deleting: Access is denied. "
      "\\(0x5\\)");
  // A FatalLogMessage built directly behaves the same as the macro.
  EXPECT_EXIT(FatalLogMessage("x.cc", 3).stream() << "direct",
              testing::KilledBySignal(SIGTRAP), "FATAL:x.cc:3\\] direct");
}

TEST_F(LoggingDeathTest, AFatalLineSetsItsCrashKeyEvenWhenAHandlerTakesIt) {
  // The key must already be set when the handler runs, since ReportFatalKey reads it there. It
  // holds the BuildCrashString form, with the base name, a colon, the line and the text.
  EXPECT_EXIT(
      {
        base::debug::CreateCrashKeyBackend();
        SetLogMessageHandler(&ReportFatalKey);
        LOG(FATAL) << "key text";
      },
      testing::KilledBySignal(SIGTRAP),
      "^LOG_FATAL key=logging_unittest.cc:[0-9]+: key text\n\\|$");
}

TEST_F(LoggingDeathTest, AbseilFatalErrorsBecomeFatalLines) {
  // The hook turns Abseil's raw fatal log into a FATAL line whose text starts with NOTREACHED hit
  // and whose printed file is the base name.
  EXPECT_EXIT(
      {
        RegisterAbseilAbortHook();
        ABSL_RAW_LOG(FATAL, "abseil gave up on %d", 7);
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL:logging_unittest.cc:[0-9]+\\] NOTREACHED hit. abseil gave up on "
      "7\n$");
}

TEST_F(LoggingDeathTest, ABridgedFailureIsFatal) {
  // The failure hook writes a FATAL line at the component's file and line, with the column only in
  // the text.
  EXPECT_EXIT(
      {
        InitLogBridge();
        GetLogBridgeHooks()->failure("src/read.rs", 10, 4, "depth exceeded");
      },
      testing::KilledBySignal(SIGTRAP),
      "FATAL:src/read.rs:10\\] The JSON reader component failed at "
      "src/read.rs:10:4\ndepth exceeded\n");
}

TEST_F(LoggingDeathTest, SettingsMustNameExactlyOneFile) {
  // A handle together with a path, and default settings with the file bit but neither, both trap;
  // their output is not checked.
  LoggingSettings both;
  both.log_file = internal::OpenLogFileForAppend(u"C:\\logs\\both.log");
  both.log_file_path = u"C:\\logs\\both.log";
  EXPECT_EXIT(InitLoggingWithSettings(both), testing::KilledBySignal(SIGTRAP),
              "");
  LoggingSettings neither;
  EXPECT_EXIT(InitLoggingWithSettings(neither),
              testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace logging
