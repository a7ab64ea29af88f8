/*
 * Keeps process-wide records of provider registrations and tracing sessions in one State,
 * allocated once and guarded by a single mutex. Registering a provider and enabling a session each
 * look for the other side by GUID. They then call the provider's callback with WMI_ENABLE_EVENTS
 * after releasing the lock, because the callback calls GetTraceLoggerHandle and the enable
 * queries, which take the same non-recursive mutex. TraceEvent validates and copies an event
 * before locking, then appends it to an active session. Ending a session only clears its active
 * flag, so its captured events stay readable until ResetEventTracingForTesting.
 */
#include "win32/advapi32/event_trace.h"

#include <cstring>
#include <map>
#include <mutex>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

// A copy of what the provider registered. Requests go out through copies, so an unregister during
// a callback leaves them valid.
struct Registration {
  GUID guid;
  WMIDPREQUEST callback;
  void* context;
};

// active turns false when the session ends. The record is kept so its events can still be read.
struct Session {
  GUID guid;
  UCHAR level;
  ULONG flags;
  bool active;
  std::vector<CapturedTraceEvent> events;
};

struct State {
  std::mutex lock;
  // Handles count up from a value no other stand-in call hands out.
  TRACEHANDLE next_handle = 0x7e70000;
  // Registrations and sessions take handles from the same counter, so no registration handle
  // equals a session handle. The reset leaves the counter alone, so handles are not reused after a
  // reset either.
  std::map<TRACEHANDLE, Registration> registrations;
  std::map<TRACEHANDLE, Session> sessions;
};

State& GetState() {
  // Never freed, so the state outlives static destructors, and calls made while those run still
  // find it.
  static auto* state = new State;
  return *state;
}

bool SameGuid(const GUID& a, const GUID& b) {
  // Two GUIDs match only when all 16 bytes match.
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Delivers a control request outside the lock: the callback calls back into
// this file.
void SendRequest(const Registration& registration, WMIDPREQUESTCODE code,
                 TRACEHANDLE session) {
  // The header lives in this stack frame and is valid only during the callback. HistoricalContext
  // is where GetTraceLoggerHandle reads the session back from.
  WNODE_HEADER header = {};
  header.BufferSize = sizeof(header);
  header.HistoricalContext = session;
  header.Guid = registration.guid;
  ULONG size = sizeof(header);
  registration.callback(code, registration.context, &size, &header);
}

// The session's record while it is active, else null. Needs the lock.
Session* FindActiveSession(State& state, TRACEHANDLE handle) {
  auto it = state.sessions.find(handle);
  if (it == state.sessions.end() || !it->second.active) return nullptr;
  return &it->second;
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST request_address, void* request_context,
                          const GUID* control_guid, ULONG /*guid_count*/,
                          TRACE_GUID_REGISTRATION* /*trace_guid_reg*/,
                          LPCWSTR /*mof_image_path*/,
                          LPCWSTR /*mof_resource_name*/,
                          TRACEHANDLE* registration_handle) {
  if (!request_address || !control_guid || !registration_handle) {
    return ERROR_INVALID_PARAMETER;
  }
  // Checked after the argument checks and before any state changes, so an injected failure
  // registers nothing and leaves the handle unwritten.
  if (DWORD error = fault::Check("RegisterTraceGuidsW", u"")) return error;
  State& state = GetState();
  Registration registration{*control_guid, request_address, request_context};
  std::vector<TRACEHANDLE> enabling;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    *registration_handle = state.next_handle++;
    state.registrations[*registration_handle] = registration;
    // Every active session for this GUID gets its own enable request, in handle order.
    for (const auto& [handle, session] : state.sessions) {
      if (session.active && SameGuid(session.guid, *control_guid)) {
        enabling.push_back(handle);
      }
    }
  }
  for (TRACEHANDLE session : enabling) {
    SendRequest(registration, WMI_ENABLE_EVENTS, session);
  }
  return ERROR_SUCCESS;
}

// Unregistering sends no disable request, and the provider receives no later requests.
ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.registrations.erase(registration_handle) == 0) {
    return ERROR_INVALID_HANDLE;
  }
  return ERROR_SUCCESS;
}

TRACEHANDLE GetTraceLoggerHandle(void* buffer) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD error = fault::Check("GetTraceLoggerHandle", u"")) {
    SetLastError(error);
    return 0;
  }
  WNODE_HEADER header;
  // Copied out with memcpy, so the buffer need not be aligned for WNODE_HEADER, but it must hold
  // at least sizeof(WNODE_HEADER) bytes.
  std::memcpy(&header, buffer, sizeof(header));
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  // A session that has ended counts as unknown here.
  if (!FindActiveSession(state, header.HistoricalContext)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return header.HistoricalContext;
}

namespace {

// One setting of an active session, or 0 with ERROR_INVALID_HANDLE.
template <typename T>
T ReadSessionSetting(TRACEHANDLE session, T Session::*setting) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  const Session* found = FindActiveSession(state, session);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    // A setting that really is 0 also returns 0, so only the last error tells the two apart.
    // Success does not clear the last error.
    return 0;
  }
  return found->*setting;
}

}  // namespace

UCHAR GetTraceEnableLevel(TRACEHANDLE session) {
  return ReadSessionSetting(session, &Session::level);
}

ULONG GetTraceEnableFlags(TRACEHANDLE session) {
  return ReadSessionSetting(session, &Session::flags);
}

ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* event) {
  // 48 bytes is the smallest valid size, so a 40-byte header is refused.
  if (!event || event->Size < sizeof(EVENT_TRACE_HEADER)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (DWORD error = fault::Check("TraceEvent", u"")) return error;
  CapturedTraceEvent captured;
  captured.guid = event->Guid;
  captured.type = event->Class.Type;
  captured.level = event->Class.Level;
  captured.flags = event->Flags;
  captured.size = event->Size;
  // Without this flag, any bytes after the header are ignored and fields stays empty.
  if (event->Flags & WNODE_FLAG_USE_MOF_PTR) {
    const size_t extra = event->Size - sizeof(EVENT_TRACE_HEADER);
    // Example: Size 68 leaves 20 extra bytes, which is not a multiple of 16, so the event is
    // refused. Size 80 gives exactly two fields.
    if (extra % sizeof(MOF_FIELD) != 0) return ERROR_INVALID_PARAMETER;
    const auto* fields = reinterpret_cast<const MOF_FIELD*>(event + 1);
    for (size_t i = 0; i < extra / sizeof(MOF_FIELD); ++i) {
      const char* data = reinterpret_cast<const char*>(
          static_cast<uintptr_t>(fields[i].DataPtr));
      if (!data && fields[i].Length != 0) return ERROR_INVALID_PARAMETER;
      // Each field is built from pointer and length, so embedded zero bytes are kept. A null
      // pointer with length 0 gives an empty field.
      captured.fields.emplace_back(data ? data : "", fields[i].Length);
    }
  }
  // The event is checked and copied before the session lookup, so a malformed event fails with
  // ERROR_INVALID_PARAMETER even when the session is unknown.
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  Session* found = FindActiveSession(state, session);
  if (!found) return ERROR_INVALID_HANDLE;
  // The event's GUID is not compared with the session's provider, so any event sent to an active
  // session is kept.
  found->events.push_back(std::move(captured));
  return ERROR_SUCCESS;
}

TRACEHANDLE EnableTraceForTesting(const GUID& provider, UCHAR level,
                                  ULONG flags) {
  State& state = GetState();
  TRACEHANDLE handle;
  std::vector<Registration> registered;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    handle = state.next_handle++;
    // A session starts active with no events. Its enable request goes to the providers registered
    // now, and RegisterTraceGuidsW sends one to those that register later.
    state.sessions[handle] = Session{provider, level, flags, true, {}};
    for (const auto& [unused, registration] : state.registrations) {
      if (SameGuid(registration.guid, provider)) {
        registered.push_back(registration);
      }
    }
  }
  for (const Registration& registration : registered) {
    SendRequest(registration, WMI_ENABLE_EVENTS, handle);
  }
  return handle;
}

bool DisableTraceForTesting(TRACEHANDLE session) {
  State& state = GetState();
  std::vector<Registration> registered;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    Session* found = FindActiveSession(state, session);
    // Also false for a session that already ended, so a second disable sends nothing.
    if (!found) return false;
    found->active = false;
    for (const auto& [unused, registration] : state.registrations) {
      if (SameGuid(registration.guid, found->guid)) {
        registered.push_back(registration);
      }
    }
  }
  for (const Registration& registration : registered) {
    SendRequest(registration, WMI_DISABLE_EVENTS, session);
  }
  return true;
}

std::vector<CapturedTraceEvent>
CapturedTraceEventsForTesting(TRACEHANDLE session) {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.sessions.find(session);
  // Looked up directly rather than through FindActiveSession, so ended sessions still answer. The
  // events are returned as a copy.
  if (it == state.sessions.end()) return {};
  return it->second.events;
}

void ResetEventTracingForTesting() {
  State& state = GetState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.registrations.clear();
  state.sessions.clear();
}

}  // namespace win32
