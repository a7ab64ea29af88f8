/*
 * Writes and interns two kinds of InternedData entries for trace events: source locations and
 * log-message bodies. Each Intern function looks its value up in the event context's incremental
 * state. When that state reports the value as new, the matching Write function appends one nested
 * entry to the packet's interned data. The iid is returned in every case, so the event can refer
 * to the entry.
 */
#include "base/trace_event/interned_args.h"

#include "base/location.h"

namespace base::trace_event {

void WriteInternedSourceLocation(perfetto::ProtoMessage* interned_data,
                                 uint64_t iid,
                                 const SourceLocationRecord& location) {
  perfetto::ProtoMessage* entry =
      interned_data->BeginNested(kInternedSourceLocations);
  entry->AppendVarInt(1, iid);
  // Null names are left out rather than written as empty strings, so a reader finds the field
  // absent.
  if (location.file_name) entry->AppendString(2, location.file_name);
  if (location.function_name) entry->AppendString(3, location.function_name);
  if (location.line_number != 0) {
    entry->AppendSignedVarInt(4, location.line_number);
  }
}

void WriteInternedLogMessageBody(perfetto::ProtoMessage* interned_data,
                                 uint64_t iid, std::string_view body) {
  perfetto::ProtoMessage* entry =
      interned_data->BeginNested(kInternedLogMessageBody);
  entry->AppendVarInt(1, iid);
  entry->AppendString(2, body);
}

uint64_t InternSourceLocation(perfetto::EventContext& context,
                              const Location& location) {
  return InternSourceLocation(context,
                              SourceLocationRecord{location.function_name(),
                                                   location.file_name(),
                                                   location.line_number()});
}

uint64_t InternSourceLocation(perfetto::EventContext& context,
                              const SourceLocationRecord& record) {
  // Null names become empty strings in the lookup key, so a null name and an empty name share one
  // iid. The entry itself is written from the original record, so it omits any null field.
  const auto [iid, is_new] =
      context.GetIncrementalState()->source_locations.Intern(
          {record.function_name ? record.function_name : "",
           record.file_name ? record.file_name : "", record.line_number});
  if (is_new)
    WriteInternedSourceLocation(context.GetInternedData(), iid, record);
  return iid;
}

uint64_t InternLogMessageBody(perfetto::EventContext& context,
                              std::string_view body) {
  const auto [iid, is_new] =
      context.GetIncrementalState()->log_message_bodies.Intern(
          std::string(body));
  if (is_new) WriteInternedLogMessageBody(context.GetInternedData(), iid, body);
  return iid;
}

}  // namespace base::trace_event
