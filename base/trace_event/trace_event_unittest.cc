/*
 * Tests the trace macros against the builtin category registry, the tick-to-trace timestamp
 * conversion, and the per-thread task context tracker with its thread-name rule. TracedWork is the
 * shared workload: one scoped slice whose argument filler counts its runs in g_fills, and one
 * instant carrying a flow id.
 */
#include "base/trace_event/trace_event.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/debug/dump_without_crashing.h"
#include "base/trace_event/task_context_tracker.h"
#include "base/trace_event/trace_time.h"

namespace base::trace_event {
namespace {

int g_fills = 0;

void TracedWork() {
  TRACE_EVENT("base", "TracedWork", [](perfetto::EventArgs& args) {
    ++g_fills;
    args.Annotate("line", int64_t{7});
  });
  TRACE_EVENT_INSTANT("toplevel.flow", "Posted", [](perfetto::EventArgs& args) {
    args.AddFlow(perfetto::Flow::ProcessScoped(5));
  });
}

TEST(TraceEventTest, EveryCategoryIsDisabledUntilASessionStarts) {
  for (size_t i = 0; i < kBuiltinCategoryCount; ++i)
    EXPECT_FALSE(BuiltinTraceCategories::IsEnabled(i));
  EXPECT_FALSE(TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-file"));
  g_fills = 0;
  // With every category off, the macros never call Emit, so the filler lambda does not run and
  // g_fills stays 0.
  TracedWork();
  // Arguments are not even built while tracing is off.
  EXPECT_EQ(g_fills, 0);
}

TEST(TraceEventTest, MacrosEmitIntoARunningSession) {
  // Only the two listed categories are enabled, and only while the session runs.
  perfetto::TracingSession session(BuiltinTraceCategories::Registry(),
                                   {"base", "toplevel.flow"});
  EXPECT_TRUE(TRACE_EVENT_CATEGORY_ENABLED("base"));
  // The test expects a comma-joined group to count as enabled when one of its members, here base,
  // is on.
  EXPECT_TRUE(TRACE_EVENT_CATEGORY_ENABLED("base,toplevel"));
  EXPECT_FALSE(TRACE_EVENT_CATEGORY_ENABLED("disabled-by-default-file"));
  TracedWork();
  TRACE_EVENT_BEGIN("base", "Manual");
  TRACE_EVENT_END("base");
  // Expected to record its own slice in the base category, the last begin/end pair listed below.
  base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta());
  session.Stop();

  const std::vector<perfetto::RecordedEvent> events = session.ReadEvents();
  using perfetto::EventType;
  // TracedWork's slice end comes after its instant because ScopedTraceSlice ends the slice in its
  // destructor, when TracedWork returns. End events carry an empty name.
  struct {
    EventType type;
    const char* category;
    const char* name;
  } expected[] = {
      {EventType::kSliceBegin, "base", "TracedWork"},
      {EventType::kInstant, "toplevel.flow", "Posted"},
      {EventType::kSliceEnd, "base", ""},
      {EventType::kSliceBegin, "base", "Manual"},
      {EventType::kSliceEnd, "base", ""},
      {EventType::kSliceBegin, "base", "DumpWithoutCrashing"},
      {EventType::kSliceEnd, "base", ""},
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].category, expected[i].category) << i;
    EXPECT_EQ(events[i].name, expected[i].name) << i;
  }
  // The slice carries the one "line" annotation from its filler, and the instant carries flow id
  // 5.
  EXPECT_EQ(events[0].args.annotations.size(), 1u);
  EXPECT_EQ(events[1].args.flow_ids, std::vector<uint64_t>{5});
  // Stopping the session turns every category off again.
  for (size_t i = 0; i < kBuiltinCategoryCount; ++i)
    EXPECT_FALSE(BuiltinTraceCategories::IsEnabled(i));
}

TEST(TraceTimeTest, TicksConvertWithSaturation) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct {
    int64_t ticks;
    int64_t nanoseconds;
  } cases[] = {
      {0, 0},
      {1234, 1234000},
      {-5, -5000},
      {int64_t{1} << 62, kMax},
      {-(int64_t{1} << 62), kMin},
  };
  // 1234 microseconds becomes 1234000 nanoseconds. 2^62 times 1000 overflows int64, so the result
  // saturates to the limit that has the input's sign.
  for (const auto& c : cases) {
    const TraceTimestamp timestamp = TraceTimestampFromTimeTicks(c.ticks);
    EXPECT_EQ(timestamp.clock_id, 3u);
    EXPECT_EQ(timestamp.nanoseconds, c.nanoseconds) << c.ticks;
  }
}

TEST(TaskContextTrackerTest, StackKeepsItsRootAndHoldsSixteen) {
  TaskContextTracker* tracker = TaskContextTracker::GetForCurrentThread();
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(TaskContextTracker::GetForCurrentThread(), tracker);
  tracker->PopContext();
  ASSERT_EQ(tracker->contexts().size(), 1u);
  EXPECT_STREQ(tracker->contexts()[0], "UntrackedTask");
  // The root plus 15 pushes fills the stack to kMaxContexts (16), so the next push fails its
  // CHECK.
  for (int i = 0; i < 15; ++i) tracker->PushContext("task");
  // EXPECT_DEATH runs the push in a child process, so this tracker still holds 16 entries
  // afterwards.
  EXPECT_DEATH(tracker->PushContext("one too many"), "");
  // Twenty pops remove the 15 pushed names and then stop at the root.
  for (int i = 0; i < 20; ++i) tracker->PopContext();
  EXPECT_EQ(tracker->contexts().size(), 1u);
}

TEST(TaskContextTrackerTest, ThreadNameIsKeptOnlyWhileTracking) {
  // A fresh thread, so that its tracker starts without a name.
  std::thread([] {
    // Tracking is off, so this returns before any tracker is made; the next line creates one with
    // no name.
    SetTaskContextThreadName("ignored");
    EXPECT_EQ(TaskContextTracker::GetForCurrentThread()->thread_name(),
              nullptr);
    TaskContextTracker::SetTrackingEnabledForTesting(true);
    SetTaskContextThreadName("Worker");
    // Turning the flag off does not clear the stored name. The flag is process-wide, so the test
    // restores it.
    TaskContextTracker::SetTrackingEnabledForTesting(false);
    EXPECT_STREQ(TaskContextTracker::GetForCurrentThread()->thread_name(),
                 "Worker");
  }).join();
}

}  // namespace
}  // namespace base::trace_event
