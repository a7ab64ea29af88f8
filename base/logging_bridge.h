// The receiving end of the log bridge: a component with a logging facade of
// its own (the lenient JSON reader's family) hands its records and its
// unrecoverable failures to our log through the hooks installed here.
//
// The JSON decoder in deps/ has neither logging nor a failure path today, so
// nothing calls the hooks yet; a component that gains them fetches
// GetLogBridgeHooks() after logging is set up and calls through it.
#ifndef BASE_LOGGING_BRIDGE_H_
#define BASE_LOGGING_BRIDGE_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/logging.h"

namespace logging {

// The record levels of a bridged component.
enum class BridgedLogLevel { kError, kWarning, kInfo, kDebug, kTrace };

struct LogBridgeHooks {
  // One record: written at ERROR, WARNING or (any other level) INFO, whatever
  // the minimum severity. A missing line is written as 0.
  void (*log)(BridgedLogLevel level, const char* file,
              std::optional<uint32_t> line, std::string_view text);
  // An unrecoverable failure inside the component: a FATAL line at its
  // source position; never returns.
  void (*failure)(const char* file, uint32_t line, uint32_t column,
                  std::string_view message);
};

// Installs the hooks once per process; later calls do nothing.
void InitLogBridge();

// The installed hooks, or null before InitLogBridge.
const LogBridgeHooks* GetLogBridgeHooks();

// Writes |text| (UTF-8) as one line of |severity| at |file| and |line|,
// without asking the minimum severity.
void PrintBridgedLog(const char* file, int line, LogSeverity severity,
                     std::string_view text);

}  // namespace logging

#endif  // BASE_LOGGING_BRIDGE_H_
