/*
 * Checks that a slice records its name, its category and the location's file, function and line as
 * annotations, and that only slices opened while the category is recorded appear. Each test opens
 * a session for category base, runs the scopes, stops the session and reads the recorded events in
 * order.
 */
#include "base/threading/scoped_location_trace_slice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/location.h"
#include "base/trace_event/trace_event.h"

namespace base::internal {
namespace {

TEST(ScopedLocationTraceSliceTest, SliceCarriesTheLocation) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  const Location location =
      Location::CreateForTesting("Open", "../../base/files/file.cc", 42,
                                 nullptr);
  { ScopedLocationTraceSlice slice("Slice", location); }
  session.Stop();
  const std::vector<perfetto::RecordedEvent> events = session.ReadEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, perfetto::EventType::kSliceBegin);
  EXPECT_EQ(events[0].category, "base");
  EXPECT_EQ(events[0].name, "Slice");
  // The file expectation reads location.file_name() back instead of repeating the literal, so it
  // holds whatever form the location keeps the path in.
  EXPECT_EQ(events[0].args.annotations,
            (std::vector<perfetto::DebugAnnotation>{
                {"file", std::string(location.file_name())},
                {"function", std::string("Open")},
                {"line", int64_t{42}}}));
  EXPECT_EQ(events[1].type, perfetto::EventType::kSliceEnd);
}

TEST(ScopedLocationTraceSliceTest, SliceStartedBeforeTracingDoesNotEndInIt) {
  std::vector<perfetto::RecordedEvent> events;
  {
    // Opened while no session records base, so nothing is emitted for it, and its destructor runs
    // after the events were read; the two events are the traced slice's.
    ScopedLocationTraceSlice slice("Untraced", Location());
    perfetto::TracingSession session(
        trace_event::BuiltinTraceCategories::Registry(), {"base"});
    { ScopedLocationTraceSlice traced("Traced", Location()); }
    session.Stop();
    events = session.ReadEvents();
  }
  // A location without names gives empty texts.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "Traced");
  // Location() has no file name, so the first annotation, the file, is an empty string.
  EXPECT_EQ(events[0].args.annotations[0].value,
            perfetto::AnnotationValue(std::string()));
  EXPECT_EQ(events[1].type, perfetto::EventType::kSliceEnd);
}

}  // namespace
}  // namespace base::internal
