// Sends the process's log lines to an event-tracing session. Installed as
// the log-message handler; while a session enables the provider, the
// session's level sets the minimum log severity, and a line made only
// because of that goes to the session alone, not to the log file.
#ifndef BASE_LOG_EVENT_PROVIDER_H_
#define BASE_LOG_EVENT_PROVIDER_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "base/win/etw_trace_provider.h"

namespace logging {

// The event class of log events and its two event types.
inline constexpr win32::GUID kLogEventId = {
    0x7fe69228,
    0x633e,
    0x4f06,
    {0x80, 0xc1, 0x52, 0x7f, 0xea, 0x23, 0xe3, 0xa7}};
inline constexpr uint8_t kLogEventMessage = 10;
inline constexpr uint8_t kLogEventFull = 12;

// Session enable flags the provider obeys.
inline constexpr win32::ULONG kLogEventStackTrace = 1;
inline constexpr win32::ULONG kLogEventMessageOnly = 2;

class LogEventProvider : public base::win::EtwTraceProvider {
 public:
  LogEventProvider(const LogEventProvider&) = delete;
  LogEventProvider& operator=(const LogEventProvider&) = delete;
  ~LogEventProvider() override;

  // Registers the process-wide provider under |provider_name| and installs
  // the handler (whether or not registration worked). Returns the
  // registration result. The provider is made once per process and goes
  // at exit; after that every line passes through the handler untouched.
  static win32::ULONG Initialize(const win32::GUID& provider_name);

  // The log-message handler: true when the line is for the session only.
  static bool LogMessageHandler(int severity, const char* file, int line,
                                size_t message_start, const std::string& str);

  // The process-wide provider, or null before Initialize and after exit.
  static LogEventProvider* GetInstanceForTesting();
  // Unregisters and forgets the process-wide provider so that a test can
  // make a new one.
  static void ResetForTesting();

 protected:
  void OnEventsEnabled() override;
  void OnEventsDisabled() override;

 private:
  LogEventProvider();

  static LogEventProvider* GetOrCreate();
  static void OnExit(void*);

  // The minimum severity before the session changed it; read by loggers on
  // any thread.
  std::atomic<int> old_log_level_{0};
};

}  // namespace logging

#endif  // BASE_LOG_EVENT_PROVIDER_H_
