#include "base/threading/thread_restrictions.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/threading/hang_monitor.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

using internal::AreBaseSyncPrimitivesDisallowedForCurrentThread;
using internal::AreSingletonsDisallowedForCurrentThread;
using internal::IsBlockingDisallowedForCurrentThread;

TEST(ThreadRestrictionsTest, DisallowScopesNestAndRestore) {
  EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
  EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
  EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
  {
    ScopedDisallowBlocking no_blocking;
    ScopedDisallowBaseSyncPrimitives no_sync;
    ScopedDisallowSingleton no_singletons;
    EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
    EXPECT_TRUE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
    EXPECT_TRUE(AreSingletonsDisallowedForCurrentThread());
    {
      ScopedAllowBlocking allow_blocking;
      ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_sync;
      EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
      EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
      {
        ScopedDisallowBlocking again;
        EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
      }
      EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
    }
    // Allowing ends where it began: the thread is restricted again.
    EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
    EXPECT_TRUE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
  }
  EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
  EXPECT_FALSE(AreBaseSyncPrimitivesDisallowedForCurrentThread());
  EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());

  // An allow scope on an unrestricted thread leaves it unrestricted.
  { ScopedAllowBlocking allow; }
  EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
}

TEST(ThreadRestrictionsTest, FlagsBelongToTheirThread) {
  ScopedDisallowBlocking no_blocking;
  std::thread([] {
    EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
    DisallowSingletonsOnCurrentThread();
    { ScopedDisallowSingleton nested; }
    // For good, not for a scope.
    EXPECT_TRUE(AreSingletonsDisallowedForCurrentThread());
  }).join();
  EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
  EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
}

TEST(ThreadRestrictionsTest, AllowScopesTraceTheirLocation) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  const int line = __LINE__ + 2;
  {
    ScopedAllowBlocking allow(FROM_HERE);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_sync(FROM_HERE);
    ScopedDisallowBlocking disallow;  // no slice
  }
  session.Stop();
  const std::vector<perfetto::RecordedEvent> events = session.ReadEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, perfetto::EventType::kSliceBegin);
  EXPECT_EQ(events[0].name, "ScopedAllowBlocking");
  EXPECT_EQ(events[1].name, "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope");
  EXPECT_EQ(events[2].type, perfetto::EventType::kSliceEnd);
  EXPECT_EQ(events[3].type, perfetto::EventType::kSliceEnd);
  const std::vector<perfetto::DebugAnnotation> expected = {
      {"file", std::string(FROM_HERE.file_name())},
      {"function", std::string("TestBody")},
      {"line", int64_t{line}},
  };
  EXPECT_EQ(events[0].args.annotations, expected);
}

TEST(HangMonitorTest, HangWatchingIsOff) {
  EXPECT_FALSE(HangMonitor::IsEnabled());
  EXPECT_TRUE(
      HangMonitor::RegisterThread(HangMonitor::ThreadKind::kThreadPoolWorker)
          .is_null());
  ScopedHangDeadline deadline(Seconds(10));
  EXPECT_FALSE(deadline.is_armed());
}

}  // namespace
}  // namespace base
