/*
 * Formats log lines and routes them. Process-wide settings from InitLoggingWithSettings,
 * SetMinLogLevel and SetLogMessageHandler decide whether a line is made and where it goes. A
 * LogMessage writes a time, severity, file and line prefix when constructed and collects text
 * through its stream. On Flush from its destructor it emits a trace event, records a crash key for
 * FATAL and offers the line to the handler. Unless the handler takes the line, it goes to the
 * debugger, standard error and the lazily opened log file. FATAL lines then crash the process, and
 * the fatal subclasses flush and crash in their own destructors.
 */
#include "base/logging.h"

#include <absl/base/internal/raw_logging.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/debug/crash_logging.h"
#include "base/immediate_crash.h"
#include "base/logging_bridge.h"
#include "base/logging_file_io.h"
#include "base/scoped_clear_last_error.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/trace_event/interned_args.h"
#include "base/trace_event/trace_event.h"
#include "base/vlog.h"
#include "win32/kernel32/clock.h"
#include "win32/kernel32/debug_output.h"
#include "win32/errors.h"
#include "win32/kernel32/format_message.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/kernel32/module.h"

namespace logging {

namespace {

// The configuration: written during start-up on the main thread, read
// without locks afterwards.
int g_min_log_level = 0;
LoggingDestination g_logging_destination = LOG_DEFAULT;
LogMessageHandlerFunction g_log_message_handler = nullptr;
LogFileHandle g_log_file = nullptr;
// Set once needed and never freed.
std::u16string* g_log_file_name = nullptr;
std::atomic<VlogInfo*> g_vlog_info{nullptr};
std::atomic<VlogSwitchReader> g_vlog_switch_reader{nullptr};

constexpr char16_t kDefaultLogFileName[] = u"debug.log";
constexpr win32::DWORD kPathBufferSize = win32::MAX_PATH;

// Indexed by severity, in this order from 0.
const char* const kLogSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

void WriteSeverityName(std::ostream& stream, LogSeverity severity) {
  if (severity >= 0 && severity < LOGGING_NUM_SEVERITIES) {
    stream << kLogSeverityNames[severity];
  } else if (severity < 0) {
    // Verbose levels are negative, so -2 prints as VERBOSE2.
    stream << "VERBOSE" << -severity;
  } else {
    stream << "UNKNOWN";
  }
}

// The file name's part after its last separator. The build writes source
// names with '/', the platform's own paths use '\'.
const char* BaseName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    // For example, ..\a/b\c.cc gives "c.cc", and a name with no separator comes back whole.
    if (*p == '\\' || *p == '/') base = p + 1;
  }
  return base;
}

void SetLogFileName(std::u16string name) {
  if (g_log_file_name == nullptr) {
    g_log_file_name = new std::u16string(std::move(name));
  } else {
    *g_log_file_name = std::move(name);
  }
}

// The executable's directory with its trailing '\', or empty when the path
// is unavailable or does not fit: a cut path would name some other folder.
std::u16string ExecutableDirectory() {
  char16_t module_path[kPathBufferSize];
  const win32::DWORD length =
      win32::GetModuleFileNameW(nullptr, module_path, kPathBufferSize);
  // A result equal to the buffer size means the path was cut.
  if (length == 0 || length >= kPathBufferSize) return std::u16string();
  std::u16string directory(module_path, length);
  const size_t last_backslash = directory.rfind(u'\\');
  if (last_backslash == std::u16string::npos) return std::u16string();
  directory.resize(last_backslash + 1);
  return directory;
}

// The current directory's "debug.log", or empty when the directory is
// unavailable or too long.
std::u16string CurrentDirectoryLogFileName() {
  char16_t directory[kPathBufferSize];
  const uint32_t length =
      internal::GetLogCurrentDirectory(kPathBufferSize, directory);
  if (length == 0 || length >= kPathBufferSize) return std::u16string();
  std::u16string name(directory, length);
  if (name.back() != u'\\') name += u'\\';
  name += kDefaultLogFileName;
  return name;
}

// Opens the log file when it is not open yet; false when it cannot be.
bool InitializeLogFileHandle() {
  if (g_log_file) return true;
  if (g_log_file_name == nullptr) {
    // For example, with the executable in C:\app\, the default name becomes C:\app\debug.log.
    const std::u16string directory = ExecutableDirectory();
    // Without a usable executable directory the current directory serves
    // below.
    if (!directory.empty()) SetLogFileName(directory + kDefaultLogFileName);
  }
  if (!(g_logging_destination & LOG_TO_FILE)) return true;
  if (g_log_file_name != nullptr) {
    g_log_file = internal::OpenLogFileForAppend(*g_log_file_name);
    if (g_log_file) return true;
  }
  // When the named file cannot be opened, the current directory's debug.log replaces the name for
  // good.
  std::u16string fallback = CurrentDirectoryLogFileName();
  if (fallback.empty()) return false;
  SetLogFileName(std::move(fallback));
  g_log_file = internal::OpenLogFileForAppend(*g_log_file_name);
  return g_log_file != nullptr;
}

void CloseLogFileUnlocked() {
  internal::CloseLogFile(g_log_file);
  g_log_file = nullptr;
}

void AbseilAbortHook(const char* file, int line, const char* buf_start,
                     const char* prefix_end, const char* buf_end) {
  (void)buf_start;
  // The text runs from prefix_end to the first NUL or to buf_end, whichever comes first.
  std::string_view message(prefix_end,
                           std::find(prefix_end, buf_end, '\0') - prefix_end);
  // Abseil ends its message with a line break; ours come from the line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // The temporary is destroyed at the end of the statement, and its destructor flushes and
  // crashes.
  FatalLogMessage(file, line).stream() << "NOTREACHED hit. " << message;
}

}  // namespace

bool InitLoggingWithSettings(const LoggingSettings& settings) {
  // Vlog settings are read first, and only the first successful read installs them.
  InitVlogInfoFromCommandLine();
  g_logging_destination = settings.logging_dest;
  InitLogBridge();
  // If files are not a destination, this returns before touching any open file or name.
  if (!(g_logging_destination & LOG_TO_FILE)) return true;

  if (g_log_file) {
    CloseLogFileUnlocked();
    // A file without a name came from a caller's handle; lines must not
    // fall back to some default file once it is gone.
    if (g_log_file_name == nullptr) g_logging_destination &= ~LOG_TO_FILE;
  }

  if (settings.log_file) {
    // Exactly one of a handle and a path must be given; both or neither crash.
    if (!settings.log_file_path.empty()) base::ImmediateCrash();
    g_log_file = settings.log_file;
    return true;
  }
  if (settings.log_file_path.empty()) base::ImmediateCrash();
  SetLogFileName(settings.log_file_path);
  // The old file is deleted before opening, so the new one starts empty.
  if (settings.delete_old == DELETE_OLD_LOG_FILE)
    internal::DeleteLogFile(*g_log_file_name);
  return InitializeLogFileHandle();
}

void SetMinLogLevel(int level) {
  // The level is clamped at FATAL, so FATAL lines are always made; negative values enable verbose
  // lines.
  g_min_log_level = std::min(LOGGING_FATAL, level);
}

int GetMinLogLevel() { return g_min_log_level; }

bool ShouldCreateLogMessage(LogSeverity severity) {
  if (severity < g_min_log_level) return false;
  // For example, at minimum ERROR a WARNING is dropped. With LOG_NONE and no handler, ERROR and
  // FATAL are still made, because Flush sends them to standard error.
  return g_logging_destination != LOG_NONE || g_log_message_handler ||
         severity >= LOGGING_ERROR;
}

int GetVlogLevelHelper(const char* file, size_t n) {
  if (VlogInfo* vlog_info = g_vlog_info.load(std::memory_order_acquire)) {
    // The last of the n characters is left out, and n of 0 gives an empty name.
    return vlog_info->GetVlogLevel(std::string_view(file, n > 0 ? n - 1 : 0));
  }
  // Without vlog info the level follows the minimum: a minimum of -2 gives 2, 0 gives 0, and ERROR
  // gives -1.
  return std::max(-1, -GetMinLogLevel());
}

void InitVlogInfoFromCommandLine() {
  const VlogSwitchReader read = g_vlog_switch_reader.load();
  std::string v_switch;
  std::string vmodule_switch;
  if (!read || !read(&v_switch, &vmodule_switch)) return;
  VlogInfo* vlog_info =
      new VlogInfo(v_switch, vmodule_switch, &g_min_log_level);
  VlogInfo* expected = nullptr;
  // Only the first installed info is kept; a thread that loses the exchange deletes its own.
  if (!g_vlog_info.compare_exchange_strong(expected, vlog_info,
                                           std::memory_order_acq_rel)) {
    delete vlog_info;
  }
}

void SetVlogSwitchReader(VlogSwitchReader reader) {
  g_vlog_switch_reader.store(reader);
}

void SetLogMessageHandler(LogMessageHandlerFunction handler) {
  g_log_message_handler = handler;
}

LogMessageHandlerFunction GetLogMessageHandler() {
  return g_log_message_handler;
}

SystemErrorCode GetLastSystemErrorCode() { return win32::GetLastError(); }

std::string SystemErrorCodeToString(SystemErrorCode error_code) {
  char16_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to a new buffer in text, hence &text is
  // passed as the buffer. It is freed with LocalFree below.
  const win32::DWORD length = win32::FormatMessageW(
      win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS |
          win32::FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, error_code, 0, reinterpret_cast<char16_t*>(&text), 0, nullptr);
  char code[64];
  // On failure both codes are shown: the one from the lookup and the one asked about.
  if (length == 0) {
    std::snprintf(code, sizeof(code),
                  "Error (0x%lX) while retrieving error. (0x%lX)",
                  static_cast<unsigned long>(win32::GetLastError()),
                  static_cast<unsigned long>(error_code));
    return code;
  }
  std::string result = base::UTF16ToUTF8(
      base::CollapseWhitespace(std::u16string_view(text, length), true));
  win32::LocalFree(text);
  std::snprintf(code, sizeof(code), " (0x%lX)",
                static_cast<unsigned long>(error_code));
  // The code follows the text in hex; for example, code 5 appends " (0x5)".
  return result + code;
}

void RegisterAbseilAbortHook() {
  absl::raw_logging_internal::RegisterAbortHook(&AbseilAbortHook);
}

void ResetLoggingForTesting() {
  CloseLogFileUnlocked();
  delete g_log_file_name;
  g_log_file_name = nullptr;
  g_logging_destination = LOG_DEFAULT;
  g_min_log_level = 0;
  g_log_message_handler = nullptr;
  // Deleting null is harmless when no vlog info was installed.
  delete g_vlog_info.exchange(nullptr);
}

// ---- LogMessage

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file ? file : ""), line_(line) {
  // The initializer turns a null file into "", so Init, the handler and the crash string always
  // get a string.
  Init(file_, line);
}

LogMessage::~LogMessage() { Flush(); }

void LogMessage::Init(const char* file, int line) {
  base::ScopedClearLastError keep_errors;
  // Source names arrive as "../../dir/file": print them from "dir" on.
  std::string_view file_name(file);
  // For example, "../../base/x.cc" prints as "base/x.cc"; the min keeps a shorter name from being
  // cut past its end.
  if (!file_name.empty() && file_name[0] == '.')
    file_name.remove_prefix(std::min<size_t>(6, file_name.size()));

  win32::SYSTEMTIME local_time;
  win32::GetLocalTime(&local_time);
  char time_text[64];
  // The order is month, day, then hour, minute, second and milliseconds, as in
  // "[0312/140502.007:ERROR:base/x.cc:12] ".
  std::snprintf(time_text, sizeof(time_text),
                "%02u%02u/%02u%02u%02u.%03u:", local_time.wMonth,
                local_time.wDay, local_time.wHour, local_time.wMinute,
                local_time.wSecond, local_time.wMilliseconds);
  stream_ << '[' << time_text;
  WriteSeverityName(stream_, severity_);
  stream_ << ':' << file_name << ':' << line << "] ";
  // message_start_ marks where the caller's text begins; the handler, the crash key and the trace
  // event all cut the prefix there.
  message_start_ = stream_.str().size();
}

std::string LogMessage::BuildCrashString() const {
  const std::string text = stream_.str();
  return std::string(BaseName(file_)) + ":" + std::to_string(line_) + ": " +
         text.substr(std::min(message_start_, text.size()));
}

void LogMessage::Flush() {
  // Later calls return at once, so a line is written at most once.
  if (flushed_) return;
  flushed_ = true;
  base::ScopedClearLastError keep_errors;

  // The offset before the newline is passed on to HandleFatal.
  const size_t stack_start = stream_.str().size();
  stream_ << '\n';
  const std::string str_newline = stream_.str();

  // The event interns the file and line as a source location, and the text after the prefix as the
  // message body.
  if (TRACE_EVENT_CATEGORY_ENABLED("log")) {
    TRACE_EVENT_INSTANT(
        "log", "LogMessage", [&](perfetto::EventContext& context) {
          perfetto::ProtoMessage* message = context.event()->BeginNested(
              base::trace_event::kTrackEventLogMessage);
          message->AppendVarInt(
              1, base::trace_event::InternSourceLocation(
                     context, base::trace_event::SourceLocationRecord{
                                  nullptr, file_, line_}));
          message->AppendVarInt(
              2, base::trace_event::InternLogMessageBody(
                     context, str_newline.substr(message_start_)));
        });
  }

  if (severity_ == LOGGING_FATAL) {
    // A crash while setting the key must not recurse into here.
    static std::atomic<bool> in_fatal_key{false};
    // Only the entry that flips the flag from false sets the value; any other entry skips it.
    if (!in_fatal_key.exchange(true)) {
      static base::debug::CrashKey* const crash_key =
          base::debug::AllocateCrashKey("LOG_FATAL",
                                        base::debug::CrashKeySize::Size1024);
      base::debug::SetCrashKeyValue(crash_key, BuildCrashString());
      in_fatal_key = false;
    }
  }

  const bool handled = g_log_message_handler &&
                       g_log_message_handler(severity_, file_, line_,
                                             message_start_, str_newline);
  // A true result from the handler means the line is its alone, and no destination gets it.
  if (!handled) {
    if (g_logging_destination & LOG_TO_SYSTEM_DEBUG_LOG)
      win32::OutputDebugStringA(str_newline.c_str());
    const bool file_only_or_none =
        (g_logging_destination & ~LOG_TO_FILE) == LOG_NONE;
    // For example, with only LOG_TO_FILE an ERROR line also goes to standard error, but a WARNING
    // does not.
    if ((g_logging_destination & LOG_TO_STDERR) ||
        (file_only_or_none && severity_ >= LOGGING_ERROR)) {
      internal::WriteToStandardError(str_newline.data(), str_newline.size());
    }
    // The file is opened for appending, so each line lands whole without a
    // lock.
    if ((g_logging_destination & LOG_TO_FILE) && InitializeLogFileHandle()) {
      internal::WriteLogFile(g_log_file, str_newline.data(),
                             str_newline.size());
    }
  }

  // The crash comes only after every destination has the line.
  if (severity_ == LOGGING_FATAL) HandleFatal(stack_start, str_newline);
}

void LogMessage::HandleFatal(size_t stack_start, const std::string& line) {
  (void)stack_start;
  // Kept on the stack so that the line shows in a crash dump.
  char line_copy[1024];
  // Lines longer than 1023 characters are cut to fit the buffer.
  std::snprintf(line_copy, sizeof(line_copy), "%s", line.c_str());
  // The empty asm takes the buffer as input and clobbers memory, so the compiler cannot drop the
  // copy as unused.
  __asm__ volatile("" : : "r"(line_copy) : "memory");
  base::ImmediateCrash();
}

Win32ErrorLogMessage::Win32ErrorLogMessage(const char* file, int line,
                                           LogSeverity severity,
                                           SystemErrorCode error)
    : LogMessage(file, line, severity), error_(error) {}

Win32ErrorLogMessage::~Win32ErrorLogMessage() {
  // The error text must be in the stream before the base destructor flushes it.
  AppendError();
  // ~LogMessage writes the line.
}

void Win32ErrorLogMessage::AppendError() {
  base::ScopedClearLastError keep_errors;
  stream() << ": " << SystemErrorCodeToString(error_);
}

FatalLogMessage::FatalLogMessage(const char* file, int line)
    : LogMessage(file, line, LOGGING_FATAL) {}

FatalLogMessage::~FatalLogMessage() {
  // Flush is called here because the crash keeps ~LogMessage from running.
  Flush();
  base::ImmediateCrash();
}

FatalWin32ErrorLogMessage::FatalWin32ErrorLogMessage(const char* file, int line,
                                                     SystemErrorCode error)
    : Win32ErrorLogMessage(file, line, LOGGING_FATAL, error) {}

FatalWin32ErrorLogMessage::~FatalWin32ErrorLogMessage() {
  // The error is appended here because ~Win32ErrorLogMessage never runs after the crash below.
  AppendError();
  Flush();
  base::ImmediateCrash();
}

}  // namespace logging
