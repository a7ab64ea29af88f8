// A classic event-tracing provider: registers its control GUID and follows
// the enable and disable requests of tracing sessions, which may arrive on
// any thread. Subclasses hear of those requests through the three
// notifications and send events with Log.
#ifndef BASE_WIN_ETW_TRACE_PROVIDER_H_
#define BASE_WIN_ETW_TRACE_PROVIDER_H_

#include <atomic>
#include <cstdint>

#include "win32/advapi32/event_trace.h"
#include "win32/types.h"

namespace base::win {

// Event-tracing levels.
inline constexpr uint8_t kEtwLevelFatal = 1;
inline constexpr uint8_t kEtwLevelError = 2;
inline constexpr uint8_t kEtwLevelWarning = 3;
inline constexpr uint8_t kEtwLevelInfo = 4;
inline constexpr uint8_t kEtwLevelVerbose = 5;

class EtwTraceProvider {
 public:
  // The provider GUID stays all zero until set_provider_name.
  EtwTraceProvider();
  explicit EtwTraceProvider(const win32::GUID& provider_name);
  EtwTraceProvider(const EtwTraceProvider&) = delete;
  EtwTraceProvider& operator=(const EtwTraceProvider&) = delete;
  // Unregisters.
  virtual ~EtwTraceProvider();

  // ERROR_INVALID_NAME without registering while the GUID is all zero;
  // otherwise the platform's answer.
  win32::ULONG Register();
  // Ends an enabled session's hold first (with the notifications), then
  // unregisters.
  win32::ULONG Unregister();

  void set_provider_name(const win32::GUID& provider_name) {
    provider_name_ = provider_name;
  }
  const win32::GUID& provider_name() const { return provider_name_; }
  win32::TRACEHANDLE registration_handle() const {
    return registration_handle_;
  }
  // 0 while no session has the provider enabled.
  win32::TRACEHANDLE session_handle() const {
    return session_handle_.load(std::memory_order_relaxed);
  }
  win32::ULONG enable_flags() const {
    return enable_flags_.load(std::memory_order_relaxed);
  }
  uint8_t enable_level() const {
    return enable_level_.load(std::memory_order_relaxed);
  }

  // Sends |event| to the enabling session; an event above the enabled
  // level is dropped and 0 returned.
  win32::ULONG Log(win32::EVENT_TRACE_HEADER* event);

 protected:
  // Called after a session enabled the provider (fields set).
  virtual void OnEventsEnabled() {}
  // Called when the session lets go, before the fields are cleared.
  virtual void OnEventsDisabled() {}
  // Called after the fields are cleared.
  virtual void PostEventsDisabled() {}

 private:
  static win32::ULONG ControlCallback(win32::WMIDPREQUESTCODE request,
                                      void* context, win32::ULONG* buffer_size,
                                      void* buffer);
  void DisableEvents();

  win32::GUID provider_name_ = {};
  win32::TRACEHANDLE registration_handle_ = 0;
  // Written by the control callback on the platform's thread and read by
  // loggers without a lock: a logger sees the old or the new value.
  std::atomic<win32::TRACEHANDLE> session_handle_{0};
  std::atomic<win32::ULONG> enable_flags_{0};
  std::atomic<uint8_t> enable_level_{0};
};

}  // namespace base::win

#endif  // BASE_WIN_ETW_TRACE_PROVIDER_H_
