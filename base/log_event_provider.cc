/*
 * Keeps one process-wide trace provider and turns log lines into its events. Initialize makes the
 * provider lazily, registers it and installs LogMessageHandler. The handler filters each line by
 * the session's level and sends either a message-only or a full event. While a session is enabled,
 * the minimum log severity follows its level, and the old minimum is kept for telling session-only
 * lines apart. At exit, or in tests, the provider is unregistered and retired, never freed.
 */
#include "base/log_event_provider.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "base/lazy_instance_helpers.h"
#include "base/logging.h"
#include "win32/errors.h"
#include "win32/kernel32/stack_capture.h"

namespace logging {

namespace {

constexpr win32::ULONG kMaxBacktraceDepth = 32;

// Set once, at creation; never reset except by ResetForTesting, so the
// provider is made at most once.
std::atomic<uintptr_t> g_lazy_state{0};
// The live provider; cleared by the at-exit callback.
std::atomic<LogEventProvider*> g_instance{nullptr};

// Providers that are no longer live stay allocated and reachable: a line on
// another thread may still be using one.
void Retire(LogEventProvider* provider) {
  static auto* retired = new std::vector<LogEventProvider*>;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  retired->push_back(provider);
}

void SetField(win32::MOF_FIELD& field, const void* data, size_t length) {
  // A length that does not fit in a ULONG leaves the field zeroed, so an empty field is sent.
  if (length > std::numeric_limits<win32::ULONG>::max()) {
    field = {};
    return;
  }
  field.DataPtr = reinterpret_cast<uintptr_t>(data);
  field.Length = static_cast<win32::ULONG>(length);
  field.DataType = 0;
}

template <size_t kFields>
struct LogEvent {
  win32::EVENT_TRACE_HEADER header;
  win32::MOF_FIELD fields[kFields];

  explicit LogEvent(uint8_t type, uint8_t level) : header{}, fields{} {
    header.Size = sizeof(*this);
    header.Flags =
        win32::WNODE_FLAG_TRACED_GUID | win32::WNODE_FLAG_USE_MOF_PTR;
    header.Guid = kLogEventId;
    header.Class.Type = type;
    header.Class.Level = level;
  }
};
// Together these two asserts fix each field at 16 bytes and the header at 48: 64 is header plus
// one field, 128 is header plus five.
static_assert(sizeof(LogEvent<1>) == 64);
static_assert(sizeof(LogEvent<5>) == 128);

}  // namespace

LogEventProvider::LogEventProvider() = default;

LogEventProvider::~LogEventProvider() {
  // The base destructor cannot reach this class's notifications; restore the
  // minimum severity here.
  Unregister();
}

// static
LogEventProvider* LogEventProvider::GetOrCreate() {
  if (base::NeedsLazyInstance(g_lazy_state)) {
    auto* provider = new LogEventProvider;
    // The instance is stored before the lazy state is completed, and readers load it with acquire
    // ordering.
    g_instance.store(provider, std::memory_order_release);
    base::CompleteLazyInstance(g_lazy_state, provider,
                               &LogEventProvider::OnExit, provider);
  }
  return g_instance.load(std::memory_order_acquire);
}

// static
void LogEventProvider::OnExit(void* argument) {
  auto* provider = static_cast<LogEventProvider*>(argument);
  LogEventProvider* expected = provider;
  // A test may already have replaced it.
  if (!g_instance.compare_exchange_strong(expected, nullptr)) return;
  // Unregistering runs OnEventsDisabled, which restores the program's minimum. g_lazy_state stays
  // set, so no provider is made again and later lines find none.
  provider->Unregister();
  Retire(provider);
}

// static
win32::ULONG LogEventProvider::Initialize(const win32::GUID& provider_name) {
  LogEventProvider* provider = GetOrCreate();
  win32::ULONG result = win32::ERROR_INVALID_HANDLE;
  if (provider) {
    provider->set_provider_name(provider_name);
    result = provider->Register();
  }
  SetLogMessageHandler(&LogEventProvider::LogMessageHandler);
  return result;
}

// static
bool LogEventProvider::LogMessageHandler(int severity, const char* file,
                                         int line, size_t message_start,
                                         const std::string& str) {
  // Trace level is 4 - severity: INFO 0 gives 4, ERROR 2 gives 2, and verbose level 1 (-1) gives
  // 5. Severities past FATAL get 0.
  const uint8_t level =
      severity <= LOGGING_FATAL ? static_cast<uint8_t>(4 - severity) : 0;
  LogEventProvider* provider = g_instance.load(std::memory_order_acquire);
  if (!provider) return false;
  if (provider->enable_level() < level) return false;

  const char* message = str.c_str() + message_start;
  // The + 1 takes the terminating NUL from c_str. For example, "pre verbose" with message_start 4
  // yields "verbose" plus NUL, 8 bytes.
  const size_t message_length = str.size() - message_start + 1;
  if (provider->enable_flags() & kLogEventMessageOnly) {
    LogEvent<1> event(kLogEventMessage, level);
    SetField(event.fields[0], message, message_length);
    provider->Log(&event.header);
  } else {
    void* backtrace[kMaxBacktraceDepth];
    win32::DWORD depth = 0;
    if (provider->enable_flags() & kLogEventStackTrace) {
      // This skips the two innermost frames. Without the stack flag depth stays 0, and the
      // backtrace field is empty.
      depth = win32::RtlCaptureStackBackTrace(2, kMaxBacktraceDepth, backtrace,
                                              nullptr);
    }
    const int32_t line_number = line;
    const char* file_name = file ? file : "";
    LogEvent<5> event(kLogEventFull, level);
    SetField(event.fields[0], &depth, sizeof(depth));
    SetField(event.fields[1], backtrace, sizeof(void*) * depth);
    SetField(event.fields[2], &line_number, sizeof(line_number));
    SetField(event.fields[3], file_name,
             std::char_traits<char>::length(file_name) + 1);
    SetField(event.fields[4], message, message_length);
    provider->Log(&event.header);
  }
  // A line below the minimum the program chose was made for the session.
  return severity < provider->old_log_level_.load(std::memory_order_relaxed);
}

void LogEventProvider::OnEventsEnabled() {
  // LogMessageHandler compares against this saved minimum. With it at ERROR and the session at
  // level 4, a WARNING (1 < 2) returns true and skips the log file, while an ERROR returns false
  // and is written there too.
  old_log_level_.store(GetMinLogLevel(), std::memory_order_relaxed);
  const uint8_t level = enable_level();
  // Levels up to kEtwLevelFatal pin the minimum at FATAL. Above that, 4 - level gives WARNING at
  // level 3 and -2 at level 6.
  if (level <= base::win::kEtwLevelFatal) {
    SetMinLogLevel(LOGGING_FATAL);
  } else {
    SetMinLogLevel(4 - level);
  }
}

void LogEventProvider::OnEventsDisabled() {
  SetMinLogLevel(old_log_level_.load(std::memory_order_relaxed));
}

// static
LogEventProvider* LogEventProvider::GetInstanceForTesting() {
  return g_instance.load(std::memory_order_acquire);
}

// static
void LogEventProvider::ResetForTesting() {
  if (LogEventProvider* provider = g_instance.exchange(nullptr)) {
    provider->Unregister();
    Retire(provider);
  }
  // Clearing the lazy state lets the next GetOrCreate make a fresh provider.
  g_lazy_state.store(0, std::memory_order_release);
}

}  // namespace logging
