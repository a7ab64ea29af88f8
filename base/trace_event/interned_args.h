// Interned entries of trace packets: source locations and log-message
// bodies. An event refers to an entry by its iid; the entry itself is
// written once per incremental state, into the packet of the first event
// that uses it.
#ifndef BASE_TRACE_EVENT_INTERNED_ARGS_H_
#define BASE_TRACE_EVENT_INTERNED_ARGS_H_

#include <cstdint>
#include <string_view>

#include "deps/perfetto/track_event.h"

namespace base {
class Location;
}  // namespace base

namespace base::trace_event {

// InternedData field numbers.
inline constexpr uint32_t kInternedSourceLocations = 4;
inline constexpr uint32_t kInternedBuildIds = 16;
inline constexpr uint32_t kInternedMappingPaths = 17;
inline constexpr uint32_t kInternedMappings = 19;
inline constexpr uint32_t kInternedLogMessageBody = 20;
inline constexpr uint32_t kInternedUnsymbolizedSourceLocations = 28;

// TrackEvent's log_message field: {source_location_iid = 1, body_iid = 2}.
inline constexpr uint32_t kTrackEventLogMessage = 21;

struct SourceLocationRecord {
  const char* function_name;  // may be null
  const char* file_name;      // may be null
  int line_number;            // 0: unknown
};

// One source_locations entry: iid, then the file and function names when
// known, then the line when it is not 0.
void WriteInternedSourceLocation(perfetto::ProtoMessage* interned_data,
                                 uint64_t iid,
                                 const SourceLocationRecord& location);

// One log_message_body entry: iid and body.
void WriteInternedLogMessageBody(perfetto::ProtoMessage* interned_data,
                                 uint64_t iid, std::string_view body);

// The iid of |location| in the context's incremental state, writing its
// entry into the event's packet when it is new.
uint64_t InternSourceLocation(perfetto::EventContext& context,
                              const Location& location);
uint64_t InternSourceLocation(perfetto::EventContext& context,
                              const SourceLocationRecord& location);
// The same for a log-message body.
uint64_t InternLogMessageBody(perfetto::EventContext& context,
                              std::string_view body);

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_INTERNED_ARGS_H_
