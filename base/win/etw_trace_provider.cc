/*
 * Tracks one tracing session's enable state in three atomics. The platform's control callback sets
 * them on enable, and DisableEvents clears them, either when the platform asks or when the
 * provider unregisters. Subclass notifications run around each change, and Log filters by the
 * stored level before handing events to the platform.
 */
#include "base/win/etw_trace_provider.h"

#include <cstring>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace base::win {

EtwTraceProvider::EtwTraceProvider() = default;

EtwTraceProvider::EtwTraceProvider(const win32::GUID& provider_name)
    : provider_name_(provider_name) {}

EtwTraceProvider::~EtwTraceProvider() { Unregister(); }

// Register passes this as the callback context, so the provider must stay at its address until
// Unregister. The destructor calls Unregister.
win32::ULONG EtwTraceProvider::Register() {
  static constexpr win32::GUID kZero = {};
  if (std::memcmp(&provider_name_, &kZero, sizeof(kZero)) == 0) {
    return win32::ERROR_INVALID_NAME;
  }
  win32::TRACE_GUID_REGISTRATION registration = {&kZero, nullptr};
  return win32::RegisterTraceGuidsW(&EtwTraceProvider::ControlCallback, this,
                                    &provider_name_, 1, &registration, nullptr,
                                    nullptr, &registration_handle_);
}

win32::ULONG EtwTraceProvider::Unregister() {
  // Disabling first lets subclasses hear of the end of the session before the registration goes
  // away.
  if (session_handle() != 0) DisableEvents();
  const win32::ULONG result = win32::UnregisterTraceGuids(registration_handle_);
  registration_handle_ = 0;
  return result;
}

win32::ULONG EtwTraceProvider::Log(win32::EVENT_TRACE_HEADER* event) {
  // Example: with a session enabled at kEtwLevelWarning (3), an Info event (4) returns 0 without
  // reaching the platform. While disabled the level is 0, so every event at level 1 or higher is
  // dropped.
  if (event->Class.Level > enable_level()) return 0;
  return win32::TraceEvent(session_handle(), event);
}

void EtwTraceProvider::DisableEvents() {
  // OnEventsDisabled still sees the session's values; PostEventsDisabled sees them cleared.
  OnEventsDisabled();
  enable_level_.store(0, std::memory_order_relaxed);
  enable_flags_.store(0, std::memory_order_relaxed);
  session_handle_.store(0, std::memory_order_relaxed);
  PostEventsDisabled();
}

// static
win32::ULONG EtwTraceProvider::ControlCallback(win32::WMIDPREQUESTCODE request,
                                               void* context,
                                               win32::ULONG* /*buffer_size*/,
                                               void* buffer) {
  auto* provider = static_cast<EtwTraceProvider*>(context);
  switch (request) {
  case win32::WMI_ENABLE_EVENTS: {
    // A 0 handle means the session could not be resolved. The platform's last error is returned
    // and the old state is left in place.
    const win32::TRACEHANDLE session = win32::GetTraceLoggerHandle(buffer);
    if (session == 0) return win32::GetLastError();
    // The three stores are separate and relaxed, so a concurrent Log may see the new handle with
    // the old level for a moment.
    provider->session_handle_.store(session, std::memory_order_relaxed);
    provider->enable_flags_.store(win32::GetTraceEnableFlags(session),
                                  std::memory_order_relaxed);
    provider->enable_level_.store(win32::GetTraceEnableLevel(session),
                                  std::memory_order_relaxed);
    provider->OnEventsEnabled();
    return 0;
  }
  case win32::WMI_DISABLE_EVENTS:
    provider->DisableEvents();
    return 0;
  default:
    return win32::ERROR_INVALID_PARAMETER;
  }
}

}  // namespace base::win
