// Diagnostic log lines. One statement makes one line:
//
//   LOG(ERROR) << "Failed to open " << path;
//   PLOG(ERROR) << "CreateFileW";        // appends the last Win32 error
//   VLOG(1) << "details";                // only when level 1 is enabled
//
// A line reads "[MMDD/HHMMSS.mmm:SEVERITY:file:line] text" and goes to the
// destinations the process chose: a log file ("debug.log" beside the
// executable unless configured), the debugger output and standard error. A
// FATAL line ends the process with a breakpoint trap.
#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace logging {

// Negative values are verbose levels: -n is level n.
using LogSeverity = int;
inline constexpr LogSeverity LOGGING_VERBOSE = -1;
inline constexpr LogSeverity LOGGING_INFO = 0;
inline constexpr LogSeverity LOGGING_WARNING = 1;
inline constexpr LogSeverity LOGGING_ERROR = 2;
inline constexpr LogSeverity LOGGING_FATAL = 3;
inline constexpr LogSeverity LOGGING_NUM_SEVERITIES = 4;

// Destination bits.
using LoggingDestination = uint32_t;
inline constexpr LoggingDestination LOG_NONE = 0;
inline constexpr LoggingDestination LOG_TO_FILE = 1 << 0;
inline constexpr LoggingDestination LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1;
inline constexpr LoggingDestination LOG_TO_STDERR = 1 << 2;
inline constexpr LoggingDestination LOG_TO_ALL =
    LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR;
// What a process logs to before anything configures logging.
inline constexpr LoggingDestination LOG_DEFAULT = LOG_TO_FILE;

enum OldFileDeletionState : int32_t {
  DELETE_OLD_LOG_FILE = 0,
  APPEND_TO_OLD_LOG_FILE = 1,
};

// An open platform file handle (HANDLE).
using LogFileHandle = void*;

struct LoggingSettings {
  uint32_t logging_dest = LOG_DEFAULT;
  // Used when |log_file| is null; must then be non-empty.
  std::u16string log_file_path;
  OldFileDeletionState delete_old = APPEND_TO_OLD_LOG_FILE;
  // An already open file to log to; |log_file_path| must then be empty.
  LogFileHandle log_file = nullptr;
};

// Applies |settings|; also reads the switches "v" and "vmodule". A second
// call closes the file opened before. Returns false when the log file
// cannot be opened (lines to it are then lost); crashes for settings that
// give both a handle and a path, or neither, with the file bit.
bool InitLoggingWithSettings(const LoggingSettings& settings);

// Lines below the minimum severity are not made. |level| is capped at FATAL.
void SetMinLogLevel(int level);
int GetMinLogLevel();

// Whether a statement of |severity| makes a line at all.
bool ShouldCreateLogMessage(LogSeverity severity);

// The highest verbose level enabled for the source file |file| of |n| bytes
// (its terminating zero included). Use GetVlogLevel.
int GetVlogLevelHelper(const char* file, size_t n);
template <size_t N>
int GetVlogLevel(const char (&file)[N]) {
  return GetVlogLevelHelper(file, N);
}

// Builds the verbose-level table from the switches "v" and "vmodule" of the
// process command line, once; later calls keep the first table.
void InitVlogInfoFromCommandLine();

// Reads those switches for it: true when the process command line exists
// and has either, with their values (empty for one that is absent).
// Logging lies below the command line, which installs the reader when the
// program starts (base/tier_hooks.cc); without one no switch is seen.
using VlogSwitchReader = bool (*)(std::string* v_switch,
                                  std::string* vmodule_switch);
void SetVlogSwitchReader(VlogSwitchReader reader);

// Sees each line before the other destinations; returns true when it took
// the line, which then goes nowhere else. |message_start| is the offset of
// the caller's text in |line|.
using LogMessageHandlerFunction = bool (*)(int severity, const char* file,
                                           int line, size_t message_start,
                                           const std::string& str);
void SetLogMessageHandler(LogMessageHandlerFunction handler);
LogMessageHandlerFunction GetLogMessageHandler();

// Win32 error codes (DWORD).
using SystemErrorCode = uint32_t;
SystemErrorCode GetLastSystemErrorCode();
// The system's text for |error_code| on one line, then " (0x<code>)".
std::string SystemErrorCodeToString(SystemErrorCode error_code);

// Makes a fatal error of the Abseil dependency a FATAL line of ours.
void RegisterAbseilAbortHook();

// Back to the state of a fresh process: destination LOG_DEFAULT, minimum
// severity 0, no handler, no verbose-level table, no log file or name (an
// open file is closed). For tests only.
void ResetLoggingForTesting();

// One line being built; the destructor writes it.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  // Writes the line; never returns for FATAL.
  virtual ~LogMessage();

  std::ostream& stream() { return stream_; }
  LogSeverity severity() const { return severity_; }
  const char* file() const { return file_; }
  int line() const { return line_; }
  // The offset of the caller's text in the line.
  size_t message_start() const { return message_start_; }

  // "<file base name>:<line>: <text after the prefix>".
  std::string BuildCrashString() const;

 protected:
  // Writes the line to the destinations, at most once.
  void Flush();

 private:
  void Init(const char* file, int line);
  [[noreturn]] static void HandleFatal(size_t stack_start,
                                       const std::string& line);

  const LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* const file_;
  const int line_;
  bool flushed_ = false;
};

// A line that ends with ": " and the system's text for a Win32 error.
class Win32ErrorLogMessage : public LogMessage {
 public:
  Win32ErrorLogMessage(const char* file, int line, LogSeverity severity,
                       SystemErrorCode error);
  ~Win32ErrorLogMessage() override;

 protected:
  // Appends ": " and the error's text, keeping the thread's last error and
  // errno.
  void AppendError();

 private:
  const SystemErrorCode error_;
};

// A FATAL line; the compiler knows that it ends the process.
class FatalLogMessage : public LogMessage {
 public:
  FatalLogMessage(const char* file, int line);
  [[noreturn]] ~FatalLogMessage() override;
};

class FatalWin32ErrorLogMessage : public Win32ErrorLogMessage {
 public:
  FatalWin32ErrorLogMessage(const char* file, int line, SystemErrorCode error);
  [[noreturn]] ~FatalWin32ErrorLogMessage() override;
};

// Swallows the stream expression of a statement whose line is not made.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define LOGGING_LAZY_STREAM(stream, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & (stream)

#define LOGGING_MESSAGE_INFO \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_INFO)
#define LOGGING_MESSAGE_WARNING \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_WARNING)
#define LOGGING_MESSAGE_ERROR \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_ERROR)
#define LOGGING_MESSAGE_FATAL ::logging::FatalLogMessage(__FILE__, __LINE__)

#define LOGGING_ERROR_MESSAGE_INFO(error)                                      \
  ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, ::logging::LOGGING_INFO, \
                                  error)
#define LOGGING_ERROR_MESSAGE_WARNING(error)          \
  ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, \
                                  ::logging::LOGGING_WARNING, error)
#define LOGGING_ERROR_MESSAGE_ERROR(error)            \
  ::logging::Win32ErrorLogMessage(__FILE__, __LINE__, \
                                  ::logging::LOGGING_ERROR, error)
#define LOGGING_ERROR_MESSAGE_FATAL(error) \
  ::logging::FatalWin32ErrorLogMessage(__FILE__, __LINE__, error)

#define LOG_IS_ON(severity) \
  (::logging::ShouldCreateLogMessage(::logging::LOGGING_##severity))
#define VLOG_IS_ON(verbose_level) \
  ((verbose_level) <= ::logging::GetVlogLevel(__FILE__))

#define LOG(severity) \
  LOGGING_LAZY_STREAM(LOGGING_MESSAGE_##severity.stream(), LOG_IS_ON(severity))
#define LOG_IF(severity, condition)                        \
  LOGGING_LAZY_STREAM(LOGGING_MESSAGE_##severity.stream(), \
                      LOG_IS_ON(severity) && (condition))

// Verbose lines are made when their level is enabled for this source file.
#define VLOG(verbose_level)                                                 \
  LOGGING_LAZY_STREAM(                                                      \
      ::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
      VLOG_IS_ON(verbose_level))
#define VLOG_IF(verbose_level, condition)                                   \
  LOGGING_LAZY_STREAM(                                                      \
      ::logging::LogMessage(__FILE__, __LINE__, -(verbose_level)).stream(), \
      VLOG_IS_ON(verbose_level) && (condition))

// With the thread's last Win32 error, taken before the text is evaluated.
#define PLOG(severity)                                                      \
  LOGGING_LAZY_STREAM(                                                      \
      LOGGING_ERROR_MESSAGE_##severity(::logging::GetLastSystemErrorCode()) \
          .stream(),                                                        \
      LOG_IS_ON(severity))
#define PLOG_IF(severity, condition)                                        \
  LOGGING_LAZY_STREAM(                                                      \
      LOGGING_ERROR_MESSAGE_##severity(::logging::GetLastSystemErrorCode()) \
          .stream(),                                                        \
      LOG_IS_ON(severity) && (condition))

#if defined(NDEBUG)
#define DLOG_IS_ON(severity) false
#else
#define DLOG_IS_ON(severity) LOG_IS_ON(severity)
#endif
#define DLOG(severity) \
  LOGGING_LAZY_STREAM(LOGGING_MESSAGE_##severity.stream(), DLOG_IS_ON(severity))
#define DVLOG(verbose_level) VLOG_IF(verbose_level, DLOG_IS_ON(INFO))

#endif  // BASE_LOGGING_H_
