/*
 * Opens a trace slice in category base when that category is being recorded, annotated with the
 * location's file, function and line. The destructor closes the slice only if the constructor
 * opened it. Null names in the location become empty strings.
 */
#include "base/threading/scoped_location_trace_slice.h"

#include <cstdint>

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base::internal {

namespace {
constexpr size_t kBaseCategory = TRACE_EVENT_CATEGORY_INDEX("base");
}  // namespace

ScopedLocationTraceSlice::ScopedLocationTraceSlice(const char* name,
                                                   const Location& location) {
  // Checked once, at construction: a slice begun while tracing was off never emits its end, even
  // if tracing starts before it closes.
  if (!trace_event::BuiltinTraceCategories::IsEnabled(kBaseCategory)) return;
  began_ = true;
  trace_event::internal::Emit(
      kBaseCategory, perfetto::EventType::kSliceBegin, name,
      [&](perfetto::EventArgs& args) {
        args.Annotate("file", std::string(location.file_name()
                                              ? location.file_name()
                                              : ""));
        args.Annotate("function", std::string(location.function_name()
                                                  ? location.function_name()
                                                  : ""));
        args.Annotate("line", int64_t{location.line_number()});
      });
}

ScopedLocationTraceSlice::~ScopedLocationTraceSlice() {
  if (began_) {
    // The end carries no name or arguments; it pairs with the begin the constructor emitted.
    trace_event::internal::Emit(kBaseCategory, perfetto::EventType::kSliceEnd,
                                {});
  }
}

}  // namespace base::internal
