// Arguments that render themselves into a trace: as protobuf bytes when
// they can, else as JSON text in the annotation's legacy JSON field.
#ifndef BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
#define BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "deps/perfetto/proto_writer.h"

namespace base::trace_event {

// Gathers the byte ranges of an argument's proto form and appends them to
// the debug annotation as one field.
class TraceArgumentProtoAppender {
 public:
  explicit TraceArgumentProtoAppender(perfetto::ProtoMessage* annotation)
      : annotation_(annotation) {}
  TraceArgumentProtoAppender(const TraceArgumentProtoAppender&) = delete;
  TraceArgumentProtoAppender&
  operator=(const TraceArgumentProtoAppender&) = delete;
  virtual ~TraceArgumentProtoAppender() = default;

  // The bytes must stay valid until Finalize.
  virtual void AddBuffer(const uint8_t* begin, const uint8_t* end);
  // Appends the ranges, in order, as field |field_id|; returns the size the
  // writer reports.
  virtual size_t Finalize(uint32_t field_id);

 private:
  std::vector<perfetto::ProtoMessage::Range> ranges_;
  perfetto::ProtoMessage* annotation_;
};

class ConvertableToTraceFormat {
 public:
  ConvertableToTraceFormat() = default;
  ConvertableToTraceFormat(const ConvertableToTraceFormat&) = delete;
  ConvertableToTraceFormat& operator=(const ConvertableToTraceFormat&) = delete;
  virtual ~ConvertableToTraceFormat() = default;

  // Writes the argument into |annotation|: its proto form, or when it has
  // none its JSON text as the legacy JSON value.
  virtual void Add(perfetto::ProtoMessage* annotation) const;

  // Appends the JSON text form to |out|.
  virtual void AppendAsTraceFormat(std::string* out) const = 0;

  // Writes the proto form through |appender|; false when there is none.
  virtual bool AppendToProto(TraceArgumentProtoAppender* appender) const;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_TRACE_ARGUMENTS_H_
