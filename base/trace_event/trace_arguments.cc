/*
 * Lets a trace argument write itself into a debug annotation. Add first gives AppendToProto an
 * appender that gathers byte ranges and hands them to the annotation in one Finalize call. When
 * AppendToProto reports no proto form, Add falls back to the JSON text.
 */
#include "base/trace_event/trace_arguments.h"

#include "deps/perfetto/traced_value.h"

namespace base::trace_event {

void TraceArgumentProtoAppender::AddBuffer(const uint8_t* begin,
                                           const uint8_t* end) {
  ranges_.push_back({begin, end});
}

size_t TraceArgumentProtoAppender::Finalize(uint32_t field_id) {
  return annotation_->AppendScatteredBytes(field_id, ranges_);
}

void ConvertableToTraceFormat::Add(perfetto::ProtoMessage* annotation) const {
  TraceArgumentProtoAppender appender(annotation);
  if (AppendToProto(&appender)) return;
  std::string json;
  AppendAsTraceFormat(&json);
  annotation->AppendString(perfetto::kDebugAnnotationLegacyJsonValue, json);
}

bool ConvertableToTraceFormat::AppendToProto(
    TraceArgumentProtoAppender*) const {
  return false;
}

}  // namespace base::trace_event
