/*
 * Tests gating and recording against one static four-row registry: nothing is enabled without a
 * session, a session enables the categories it names and the groups that contain them, events
 * after Stop are dropped, each thread has its own track, explicit track uuids are kept, and
 * pointer flows are salted. Each test's session is destroyed when the test ends, so the next test
 * can start its own.
 */
#include "deps/perfetto/track_event.h"

#include <thread>

#include <gtest/gtest.h>

namespace perfetto {
namespace {

// Tests refer to rows by index 0 to 3; row 3 is a group of rows 0 and 1.
constexpr Category kCategories[] = {
    {"alpha", nullptr, {}},
    {"beta", nullptr, {}},
    {"disabled-by-default-gamma", nullptr, {}},
    {"alpha,beta", nullptr, {}},
};
// Static storage starts at zero, so every row is disabled before any session.
std::atomic<uint8_t> g_state[4];
CategoryRegistry g_registry(kCategories, 4, g_state);

TEST(TrackEventTest, NothingIsEnabledOrRecordedWithoutASession) {
  for (size_t i = 0; i < g_registry.size(); ++i)
    EXPECT_FALSE(g_registry.IsEnabled(i));
  // There is no session to record into; the call only has to return.
  TrackEvent::Emit(g_registry, 0, EventType::kInstant, "dropped");
}

TEST(TrackEventTest, SessionEnablesItsCategoriesAndGroups) {
  // Enables "beta", and "alpha,beta" through its member, but neither "alpha" nor the gamma row.
  TracingSession session(g_registry, {"beta"});
  EXPECT_FALSE(g_registry.IsEnabled(0));
  EXPECT_TRUE(g_registry.IsEnabled(1));
  EXPECT_FALSE(g_registry.IsEnabled(2));
  EXPECT_TRUE(g_registry.IsEnabled(3));  // a member is enabled

  TrackEvent::Emit(g_registry, 0, EventType::kInstant, "not recorded");
  TrackEvent::Emit(g_registry, 1, EventType::kSliceBegin, "work",
                   EventArgs().Annotate("size", int64_t{3}));
  TrackEvent::Emit(g_registry, 1, EventType::kSliceEnd, "");
  TrackEvent::Emit(g_registry, 3, EventType::kInstant, "grouped",
                   EventArgs().AddFlow(Flow::ProcessScoped(9)));
  session.Stop();
  EXPECT_FALSE(g_registry.IsEnabled(1));
  TrackEvent::Emit(g_registry, 1, EventType::kInstant, "after stop");

  const std::vector<RecordedEvent> events = session.ReadEvents();
  // Recorded: "work", the slice end and "grouped"; the events on a disabled row or after Stop are
  // not.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, EventType::kSliceBegin);
  EXPECT_EQ(events[0].category, "beta");
  EXPECT_EQ(events[0].name, "work");
  EXPECT_EQ(events[0].args.annotations,
            (std::vector<DebugAnnotation>{{"size", int64_t{3}}}));
  // A zero track_uuid was replaced with this thread's track.
  EXPECT_EQ(events[0].track_uuid, TrackEvent::CurrentThreadTrackUuid());
  EXPECT_EQ(events[1].type, EventType::kSliceEnd);
  // The recorded category is the group row's name, not the member that enabled it.
  EXPECT_EQ(events[2].category, "alpha,beta");
  EXPECT_EQ(events[2].args.flow_ids, std::vector<uint64_t>{9});
}

TEST(TrackEventTest, TracksAndFlows) {
  TracingSession session(g_registry, {"alpha"});
  uint64_t other_thread_track = 0;
  // Joined before reading, so the other thread's event is already recorded.
  std::thread([&] {
    other_thread_track = TrackEvent::CurrentThreadTrackUuid();
    TrackEvent::Emit(g_registry, 0, EventType::kInstant, "elsewhere");
  }).join();
  EventArgs custom_track;
  custom_track.track_uuid = 0xABCDEF;
  // A nonzero uuid is recorded as given.
  TrackEvent::Emit(g_registry, 0, EventType::kInstant, "custom", custom_track);

  const std::vector<RecordedEvent> events = session.ReadEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].track_uuid, other_thread_track);
  EXPECT_NE(other_thread_track, TrackEvent::CurrentThreadTrackUuid());
  EXPECT_EQ(events[1].track_uuid, 0xABCDEFu);

  int object = 0;
  // The identifier is the raw address XORed with the salt.
  EXPECT_EQ(Flow::FromPointer(&object).id,
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&object)) ^
                kFlowSalt);
}

}  // namespace
}  // namespace perfetto
