/*
 * Drives LogEventProvider against an emulated machine whose trace sessions capture events for
 * inspection. Each test starts from reset logging, tracing and provider state, with an
 * AtExitManager and a file log at minimum ERROR. Teardown runs in reverse order, so the exit
 * callback runs before the provider is forgotten. The tests cover lines with no session, a session
 * lowering the minimum and taking the lines it added, and a table of levels and flags. They also
 * cover the provider's end at exit and the base trace provider's registration and notification
 * order.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/at_exit.h"
#include "base/log_event_provider.h"
#include "base/logging.h"
#include "win32/advapi32/event_trace.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace logging {
namespace {

constexpr win32::GUID kProvider = {
    0x0c0ffee0, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

// Reads a 4-byte field such as the stack depth or the line number, and fails the test on any other
// size.
uint32_t U32(const std::string& field) {
  uint32_t value = 0;
  EXPECT_EQ(sizeof(value), field.size());
  std::memcpy(&value, field.data(), std::min(sizeof(value), field.size()));
  return value;
}

class LogEventProviderTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ResetLoggingForTesting();
    win32::ResetEventTracingForTesting();
    LogEventProvider::ResetForTesting();
    // The manager is made before Initialize, so resetting it runs the provider's exit callback.
    exit_manager_.emplace();
    std::string host;
    ASSERT_TRUE(win32::ToHostPath(u"C:\\logs\\test.log", &host));
    std::filesystem::create_directories(
        std::filesystem::path(host).parent_path());
    log_host_path_ = host;
    LoggingSettings settings;
    settings.logging_dest = LOG_TO_FILE;
    settings.log_file_path = u"C:\\logs\\test.log";
    ASSERT_TRUE(InitLoggingWithSettings(settings));
    // This is the baseline minimum that the session tests expect to see restored.
    SetMinLogLevel(LOGGING_ERROR);
  }
  void TearDown() override {
    // Destroying the manager first runs OnExit, which unregisters the live provider.
    exit_manager_.reset();
    LogEventProvider::ResetForTesting();
    win32::ResetEventTracingForTesting();
    ResetLoggingForTesting();
    win32::fault::ClearAll();
  }

  std::string LogFile() const {
    std::ifstream in(log_host_path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<base::AtExitManager> exit_manager_;
  std::string log_host_path_;
};

TEST_F(LogEventProviderTest, WithoutSessionLinesPassThrough) {
  ASSERT_EQ(win32::ERROR_SUCCESS, LogEventProvider::Initialize(kProvider));
  EXPECT_EQ(&LogEventProvider::LogMessageHandler, GetLogMessageHandler());
  EXPECT_EQ(LOGGING_ERROR, GetMinLogLevel());
  for (int severity : {-2, -1, 0, 1, 2}) {
    EXPECT_FALSE(
        LogEventProvider::LogMessageHandler(severity, "a.cc", 1, 0, "line\n"))
        << severity;
  }
  LOG(ERROR) << "an error";
  EXPECT_NE(std::string::npos, LogFile().find("an error"));
}

TEST_F(LogEventProviderTest, SessionLowersMinimumAndTakesTheLinesItAdded) {
  ASSERT_EQ(win32::ERROR_SUCCESS, LogEventProvider::Initialize(kProvider));
  const win32::TRACEHANDLE session =
      win32::EnableTraceForTesting(kProvider, 4, 0);
  // Level 4 maps to 4 - 4 = LOGGING_INFO as the minimum.
  EXPECT_EQ(LOGGING_INFO, GetMinLogLevel());

  LOG(INFO) << "info line";
  const int warning_line = __LINE__ + 1;
  LOG(WARNING) << "warning line";
  LOG(ERROR) << "error line";
  VLOG(1) << "verbose line";

  const std::string file = LogFile();
  // INFO and WARNING are below the prior ERROR minimum, so the handler claims them for the session
  // and they skip the file.
  EXPECT_EQ(std::string::npos, file.find("info line"));
  EXPECT_EQ(std::string::npos, file.find("warning line"));
  EXPECT_NE(std::string::npos, file.find("error line"));

  const auto events = win32::CapturedTraceEventsForTesting(session);
  // The verbose line yields no event, since its level 5 is above the session's 4.
  ASSERT_EQ(3u, events.size());
  const uint8_t levels[] = {4, 3, 2};
  const char* texts[] = {"info line", "warning line", "error line"};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0,
              std::memcmp(&kLogEventId, &events[i].guid, sizeof(kLogEventId)));
    EXPECT_EQ(kLogEventFull, events[i].type);
    EXPECT_EQ(levels[i], events[i].level);
    // These are the traced-GUID and MOF-pointer flags that LogEvent's constructor sets.
    EXPECT_EQ(0x120000u, events[i].flags);
    EXPECT_EQ(128, events[i].size);
    ASSERT_EQ(5u, events[i].fields.size());
    EXPECT_EQ(0u, U32(events[i].fields[0]));  // no stack asked for
    EXPECT_TRUE(events[i].fields[1].empty());
    // The file field is the unstripped source name plus its NUL.
    EXPECT_EQ(std::string(__FILE__) + '\0', events[i].fields[3]);
    EXPECT_EQ(std::string(texts[i]) + "\n" + '\0', events[i].fields[4]);
  }
  EXPECT_EQ(static_cast<uint32_t>(warning_line), U32(events[1].fields[2]));

  EXPECT_TRUE(win32::DisableTraceForTesting(session));
  EXPECT_EQ(LOGGING_ERROR, GetMinLogLevel());
  LOG(WARNING) << "after the session";
  // With the minimum back at ERROR the warning is never made, so no event is added.
  EXPECT_EQ(3u, win32::CapturedTraceEventsForTesting(session).size());
}

TEST_F(LogEventProviderTest, SessionLevelsAndFlags) {
  struct Case {
    uint8_t level;
    win32::ULONG flags;
    int min_log_level;
  } cases[] = {
      {0, 0, LOGGING_FATAL},         {1, 0, LOGGING_FATAL},
      {2, 0, LOGGING_ERROR},         {3, kLogEventMessageOnly, LOGGING_WARNING},
      {5, kLogEventMessageOnly, -1}, {6, kLogEventStackTrace, -2},
  };
  ASSERT_EQ(win32::ERROR_SUCCESS, LogEventProvider::Initialize(kProvider));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    const win32::TRACEHANDLE session =
        win32::EnableTraceForTesting(kProvider, c.level, c.flags);
    EXPECT_EQ(c.min_log_level, GetMinLogLevel());
    // A verbose level 1 line is for the session from level 5 on.
    const bool verbose_taken =
        LogEventProvider::LogMessageHandler(-1, "v.cc", 7, 4, "pre verbose");
    EXPECT_EQ(c.level >= 5, verbose_taken);
    // ERROR is not below the saved ERROR minimum, so the handler never claims it. It is sent once
    // the session level reaches 2 and carries a null file.
    EXPECT_FALSE(
        LogEventProvider::LogMessageHandler(LOGGING_ERROR, nullptr, 9, 0, "e"));
    const auto events = win32::CapturedTraceEventsForTesting(session);
    // For example, level 3 takes only the ERROR line, level 6 takes both, and levels 0 and 1 take
    // neither.
    ASSERT_EQ(c.level >= 5 ? 2u : c.level >= 2 ? 1u : 0u, events.size());
    if (c.level >= 5) {
      EXPECT_EQ(5, events[0].level);
      if (c.flags & kLogEventMessageOnly) {
        EXPECT_EQ(kLogEventMessage, events[0].type);
        EXPECT_EQ(64, events[0].size);
        // A message-only event carries just the text after message_start 4, with its NUL, in a
        // 64-byte event.
        EXPECT_EQ((std::vector<std::string>{std::string("verbose") + '\0'}),
                  events[0].fields);
      } else {
        // The stack was captured.
        const uint32_t depth = U32(events[0].fields[0]);
        EXPECT_GT(depth, 0u);
        EXPECT_EQ(depth * sizeof(void*), events[0].fields[1].size());
      }
    }
    if (!events.empty() && !(c.flags & kLogEventMessageOnly)) {
      // A null file name is sent as an empty string.
      EXPECT_EQ(std::string(1, '\0'), events.back().fields[3]);
    }
    win32::DisableTraceForTesting(session);
    // Disabling restores the ERROR minimum every round, so each case starts alike.
    EXPECT_EQ(LOGGING_ERROR, GetMinLogLevel());
  }
}

TEST_F(LogEventProviderTest, AtExitTheProviderGoesForGood) {
  ASSERT_EQ(win32::ERROR_SUCCESS, LogEventProvider::Initialize(kProvider));
  const win32::TRACEHANDLE session =
      win32::EnableTraceForTesting(kProvider, 4, 0);
  EXPECT_EQ(LOGGING_INFO, GetMinLogLevel());
  // Resetting the manager runs OnExit while the session is still enabled.
  exit_manager_.reset();
  // Unregistering let the session go and restored the minimum.
  EXPECT_EQ(nullptr, LogEventProvider::GetInstanceForTesting());
  EXPECT_EQ(LOGGING_ERROR, GetMinLogLevel());
  EXPECT_FALSE(LogEventProvider::LogMessageHandler(LOGGING_ERROR, "a.cc", 1, 0,
                                                   "late\n"));
  // It is not made again.
  exit_manager_.emplace();
  // The result is ignored: with the lazy state still set, GetOrCreate returns null.
  LogEventProvider::Initialize(kProvider);
  EXPECT_EQ(nullptr, LogEventProvider::GetInstanceForTesting());
  LOG(ERROR) << "still logged";
  EXPECT_NE(std::string::npos, LogFile().find("still logged"));
  // The session saw neither late line.
  EXPECT_TRUE(win32::CapturedTraceEventsForTesting(session).empty());
}

// Records the order of the notifications and what the fields held then.
class RecordingProvider : public base::win::EtwTraceProvider {
 public:
  using EtwTraceProvider::EtwTraceProvider;
  std::vector<std::string> calls;

 protected:
  void OnEventsEnabled() override {
    // Each notification records enable_level as it stands at that moment.
    calls.push_back("enabled:" + std::to_string(enable_level()));
  }
  void OnEventsDisabled() override {
    calls.push_back("disabled:" + std::to_string(enable_level()));
  }
  void PostEventsDisabled() override {
    calls.push_back("post:" + std::to_string(enable_level()) + ":" +
                    std::to_string(session_handle()));
  }
};

TEST_F(LogEventProviderTest, TraceProviderRegistrationAndNotifications) {
  RecordingProvider unnamed;
  // A provider built without a name refuses to register and keeps a zero handle.
  EXPECT_EQ(win32::ERROR_INVALID_NAME, unnamed.Register());
  EXPECT_EQ(0u, unnamed.registration_handle());

  RecordingProvider provider(kProvider);
  ASSERT_EQ(win32::ERROR_SUCCESS, provider.Register());
  const win32::TRACEHANDLE session =
      win32::EnableTraceForTesting(kProvider, 3, 0);
  EXPECT_EQ(session, provider.session_handle());

  win32::EVENT_TRACE_HEADER event = {};
  event.Size = sizeof(event);
  event.Class.Level = 4;  // above the session's level
  // Level 4 is above the session's 3, so this event is dropped and only the next one is captured.
  EXPECT_EQ(0u, provider.Log(&event));
  event.Class.Level = 3;
  EXPECT_EQ(win32::ERROR_SUCCESS, provider.Log(&event));
  EXPECT_EQ(1u, win32::CapturedTraceEventsForTesting(session).size());

  EXPECT_EQ(win32::ERROR_SUCCESS, provider.Unregister());
  // Unregistering sends the disable pair. By the post notification, the level and session handle
  // are already zero.
  EXPECT_EQ((std::vector<std::string>{"enabled:3", "disabled:3", "post:0:0"}),
            provider.calls);
  EXPECT_EQ(0u, provider.registration_handle());

  // An enable request whose session cannot be found leaves it disabled.
  win32::DisableTraceForTesting(session);
  RecordingProvider failing(kProvider);
  ASSERT_EQ(win32::ERROR_SUCCESS, failing.Register());
  // The injected fault makes the session lookup fail, so the enable request produces no
  // notification; TearDown clears the fault.
  win32::fault::Inject("GetTraceLoggerHandle", win32::ERROR_INVALID_HANDLE);
  win32::EnableTraceForTesting(kProvider, 4, 0);
  EXPECT_EQ(0u, failing.session_handle());
  EXPECT_TRUE(failing.calls.empty());
}

}  // namespace
}  // namespace logging
