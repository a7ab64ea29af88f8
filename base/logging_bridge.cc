/*
 * Turns a bridged component's records and failures into our log lines. Both receivers sit in one
 * constant hooks table that InitLogBridge publishes through an atomic pointer, and
 * GetLogBridgeHooks reads it. PrintBridgedLog builds a LogMessage directly, so its destructor
 * writes the line without the minimum-severity check that the LOG macros make.
 */
#include "base/logging_bridge.h"

#include <atomic>

namespace logging {

namespace {

LogSeverity SeverityOf(BridgedLogLevel level) {
  switch (level) {
    case BridgedLogLevel::kError:
      return LOGGING_ERROR;
    case BridgedLogLevel::kWarning:
      return LOGGING_WARNING;
    // kInfo, kDebug and kTrace all land here, so INFO is the lowest severity a bridged record
    // gets.
    default:
      return LOGGING_INFO;
  }
}

void ReceiveLog(BridgedLogLevel level, const char* file,
                std::optional<uint32_t> line, std::string_view text) {
  PrintBridgedLog(file, static_cast<int>(line.value_or(0)), SeverityOf(level),
                  text);
}

[[noreturn]] void ReceiveFailure(const char* file, uint32_t line,
                                 uint32_t column, std::string_view message) {
  // The temporary is destroyed at the end of this statement, and a FatalLogMessage destructor
  // never returns.
  FatalLogMessage(file, static_cast<int>(line)).stream()
      << "The JSON reader component failed at " << file << ":" << line << ":"
      << column << "\n"
      << message;
}

constexpr LogBridgeHooks kHooks = {&ReceiveLog, &ReceiveFailure};

std::atomic<const LogBridgeHooks*> g_hooks{nullptr};

}  // namespace

void InitLogBridge() {
  const LogBridgeHooks* expected = nullptr;
  // Only a null pointer is replaced, so a second call leaves the first table in place.
  g_hooks.compare_exchange_strong(expected, &kHooks);
}

const LogBridgeHooks* GetLogBridgeHooks() { return g_hooks.load(); }

void PrintBridgedLog(const char* file, int line, LogSeverity severity,
                     std::string_view text) {
  LogMessage message(file, line, severity);
  message.stream() << text;
}

}  // namespace logging
