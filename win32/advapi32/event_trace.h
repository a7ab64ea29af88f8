// Classic event tracing: a provider registers its control GUID and a control
// callback; a tracing session enables or disables it through that callback,
// and the provider then sends events to the session. Here sessions exist
// only inside the process: a test enables one, the provider's callback runs
// on the test's thread, and the session keeps a copy of every event it gets.
#ifndef WIN32_ADVAPI32_EVENT_TRACE_H_
#define WIN32_ADVAPI32_EVENT_TRACE_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

using TRACEHANDLE = ULONG64;
using UCHAR = uint8_t;
using USHORT = uint16_t;

// Control request codes a provider's callback receives.
enum WMIDPREQUESTCODE : int32_t {
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
};

using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE request_code,
                               void* request_context, ULONG* buffer_size,
                               void* buffer);

struct TRACE_GUID_REGISTRATION {
  const GUID* Guid;
  HANDLE RegHandle;
};

// The buffer an enable request carries; the session is in HistoricalContext.
struct WNODE_HEADER {
  ULONG BufferSize;
  ULONG ProviderId;
  ULONG64 HistoricalContext;
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};

inline constexpr ULONG WNODE_FLAG_TRACED_GUID = 0x00020000;
inline constexpr ULONG WNODE_FLAG_USE_MOF_PTR = 0x00100000;

// The fixed part of an event (48 bytes). With WNODE_FLAG_USE_MOF_PTR the
// header is followed by (Size - 48) / 16 MOF_FIELD records.
struct EVENT_TRACE_HEADER {
  USHORT Size;
  USHORT FieldTypeFlags;
  struct {
    UCHAR Type;
    UCHAR Level;
    USHORT Version;
  } Class;
  ULONG ThreadId;
  ULONG ProcessId;
  LARGE_INTEGER TimeStamp;
  GUID Guid;
  ULONG ClientContext;
  ULONG Flags;
};
static_assert(sizeof(EVENT_TRACE_HEADER) == 48);

struct MOF_FIELD {
  ULONG64 DataPtr;
  ULONG Length;
  ULONG DataType;
};
static_assert(sizeof(MOF_FIELD) == 16);

ULONG RegisterTraceGuidsW(WMIDPREQUEST request_address, void* request_context,
                          const GUID* control_guid, ULONG guid_count,
                          TRACE_GUID_REGISTRATION* trace_guid_reg,
                          LPCWSTR mof_image_path, LPCWSTR mof_resource_name,
                          TRACEHANDLE* registration_handle);
ULONG UnregisterTraceGuids(TRACEHANDLE registration_handle);

// The session named by an enable request's buffer; 0 with the last error
// set when the buffer names none.
TRACEHANDLE GetTraceLoggerHandle(void* buffer);
// The level and flags a session enabled its provider with; 0 with the last
// error set for an unknown session.
UCHAR GetTraceEnableLevel(TRACEHANDLE session);
ULONG GetTraceEnableFlags(TRACEHANDLE session);

// Sends one event to |session|: ERROR_INVALID_HANDLE for an unknown or
// ended session, ERROR_INVALID_PARAMETER for a malformed header.
ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* event);

// One event as a session received it, its MOF fields copied.
struct CapturedTraceEvent {
  GUID guid;
  UCHAR type;
  UCHAR level;
  ULONG flags;
  USHORT size;
  std::vector<std::string> fields;
};

// Starts a session that enables the provider of |provider| with |level| and
// |flags|: a registered provider's callback gets the enable request now, one
// that registers later gets it while registering. Returns the session.
TRACEHANDLE EnableTraceForTesting(const GUID& provider, UCHAR level,
                                  ULONG flags);
// Ends the session; its provider, when registered, gets the disable request.
// False for an unknown session.
bool DisableTraceForTesting(TRACEHANDLE session);
// The events |session| received so far (also after it ended).
std::vector<CapturedTraceEvent>
CapturedTraceEventsForTesting(TRACEHANDLE session);
// Forgets every session and registration.
void ResetEventTracingForTesting();

}  // namespace win32

#endif  // WIN32_ADVAPI32_EVENT_TRACE_H_
