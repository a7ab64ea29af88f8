// Trace macros over the builtin categories. Each tests its category's
// enabled state first and does nothing more while it is disabled.
//
//   TRACE_EVENT("base", "LaunchProcess");            // slice for the scope
//   TRACE_EVENT("base", "Wait", [&](perfetto::EventArgs& args) {
//     args.Annotate("timeout_ms", int64_t{timeout});
//   });
//   TRACE_EVENT_INSTANT("toplevel.flow", "Posted", fill_args);
//   TRACE_EVENT("base", "Notify", [&](perfetto::EventContext& ctx) {
//     ctx.event()->AppendVarInt(1001, level);  // typed fields, interning
//   });
//   TRACE_COUNTER("base", "Pending", count);
//   if (TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-file")) ...
#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

#include <cstddef>
#include <string_view>
#include <type_traits>

#include "base/trace_event/builtin_categories.h"
#include "deps/perfetto/track_event.h"

namespace base::trace_event::internal {

inline void Emit(size_t category, perfetto::EventType type,
                 std::string_view name) {
  perfetto::TrackEvent::Emit(BuiltinTraceCategories::Registry(), category,
                             type, name);
}

// `fill` receives the event's arguments, or an event context over them
// for typed fields and interned data; it runs only while tracing.
template <typename Fill>
void Emit(size_t category, perfetto::EventType type, std::string_view name,
          Fill&& fill) {
  perfetto::EventArgs args;
  if constexpr (std::is_invocable_v<Fill&, perfetto::EventContext&>) {
    perfetto::EventContext context(
        args, perfetto::TrackEvent::GetIncrementalState());
    fill(context);
  } else {
    fill(args);
  }
  perfetto::TrackEvent::Emit(BuiltinTraceCategories::Registry(), category,
                             type, name, args);
}

inline void EmitCounter(size_t category, std::string_view name,
                        double value) {
  perfetto::EventArgs args;
  args.counter_value = value;
  perfetto::TrackEvent::Emit(BuiltinTraceCategories::Registry(), category,
                             perfetto::EventType::kCounter, name, args);
}

// Ends the slice its scope began, when it began one.
class ScopedTraceSlice {
 public:
  explicit ScopedTraceSlice(size_t category) : category_(category) {}
  ScopedTraceSlice(const ScopedTraceSlice&) = delete;
  ScopedTraceSlice& operator=(const ScopedTraceSlice&) = delete;
  ~ScopedTraceSlice() {
    if (began_) Emit(category_, perfetto::EventType::kSliceEnd, {});
  }

  template <typename... Fill>
  void Begin(std::string_view name, Fill&&... fill) {
    if (!BuiltinTraceCategories::IsEnabled(category_)) return;
    began_ = true;
    Emit(category_, perfetto::EventType::kSliceBegin, name,
         static_cast<Fill&&>(fill)...);
  }

 private:
  size_t category_;
  bool began_ = false;
};

}  // namespace base::trace_event::internal

#define QUISK_TRACE_CONCAT_INNER(a, b) a##b
#define QUISK_TRACE_CONCAT(a, b) QUISK_TRACE_CONCAT_INNER(a, b)

#define TRACE_EVENT_CATEGORY_INDEX(category) \
  ::base::trace_event::BuiltinTraceCategories::GetIndex(category)

#define TRACE_EVENT_CATEGORY_ENABLED(category)                   \
  ::base::trace_event::BuiltinTraceCategories::IsEnabled(        \
      TRACE_EVENT_CATEGORY_INDEX(category))

#define QUISK_TRACE_EMIT(category, type, ...)                              \
  do {                                                                     \
    constexpr size_t quisk_trace_category =                                \
        TRACE_EVENT_CATEGORY_INDEX(category);                              \
    if (::base::trace_event::BuiltinTraceCategories::IsEnabled(            \
            quisk_trace_category)) {                                       \
      ::base::trace_event::internal::Emit(quisk_trace_category, type,      \
                                          __VA_ARGS__);                    \
    }                                                                      \
  } while (0)

// A slice that lasts until the end of the enclosing scope.
#define TRACE_EVENT(category, ...)                                          \
  ::base::trace_event::internal::ScopedTraceSlice QUISK_TRACE_CONCAT(       \
      quisk_trace_slice_, __LINE__)(TRACE_EVENT_CATEGORY_INDEX(category));  \
  QUISK_TRACE_CONCAT(quisk_trace_slice_, __LINE__).Begin(__VA_ARGS__)

#define TRACE_EVENT_BEGIN(category, ...) \
  QUISK_TRACE_EMIT(category, ::perfetto::EventType::kSliceBegin, __VA_ARGS__)

#define TRACE_EVENT_END(category) \
  QUISK_TRACE_EMIT(category, ::perfetto::EventType::kSliceEnd, {})

#define TRACE_EVENT_INSTANT(category, ...) \
  QUISK_TRACE_EMIT(category, ::perfetto::EventType::kInstant, __VA_ARGS__)

// A counter sample; the value is not computed while the category is off.
#define TRACE_COUNTER(category, name, value)                               \
  do {                                                                     \
    constexpr size_t quisk_trace_category =                                \
        TRACE_EVENT_CATEGORY_INDEX(category);                              \
    if (::base::trace_event::BuiltinTraceCategories::IsEnabled(            \
            quisk_trace_category)) {                                       \
      ::base::trace_event::internal::EmitCounter(                          \
          quisk_trace_category, name, static_cast<double>(value));         \
    }                                                                      \
  } while (0)

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
