/*
 * Checks that the restriction scopes nest and restore each flag, that the flags belong to one
 * thread, that only allow scopes emit trace events, and that hang watching reports itself off.
 */
#include "base/threading/thread_restrictions.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/hang_monitor.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

using internal::AreBaseSyncPrimitivesDisallowedForCurrentThread;
using internal::AreSingletonsDisallowedForCurrentThread;
using internal::IsBlockingDisallowedForCurrentThread;

// Scopes are destroyed in reverse order, so each inner scope restores the value the outer one left
// rather than plain false.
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
        // A disallow scope inside the allow scopes sets the flag again; ending it returns the flag
        // to the allowed false, not to the outermost true.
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

// The new thread starts with its own flags, so this thread's blocking scope is invisible there,
// and the singleton flag set there never appears here after the join.
TEST(ThreadRestrictionsTest, FlagsBelongToTheirThread) {
  ScopedDisallowBlocking no_blocking;
  std::thread([] {
    EXPECT_FALSE(IsBlockingDisallowedForCurrentThread());
    // Set before the nested scope, so that scope saves true and writes true back when it ends.
    DisallowSingletonsOnCurrentThread();
    { ScopedDisallowSingleton nested; }
    // For good, not for a scope.
    EXPECT_TRUE(AreSingletonsDisallowedForCurrentThread());
  }).join();
  EXPECT_TRUE(IsBlockingDisallowedForCurrentThread());
  EXPECT_FALSE(AreSingletonsDisallowedForCurrentThread());
}

// Disallow scopes carry no trace slice, so the session holds exactly four events: two begins and
// then their two ends.
TEST(ThreadRestrictionsTest, OnlyAllowScopesTrace) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  {
    ScopedAllowBlocking allow(FROM_HERE);
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow_sync(FROM_HERE);
    ScopedDisallowBlocking disallow;
    ScopedDisallowBaseSyncPrimitives disallow_sync;
  }
  session.Stop();
  std::vector<std::string> names;  // slice ends have no name
  for (const perfetto::RecordedEvent& event : session.ReadEvents())
    names.push_back(event.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "ScopedAllowBlocking",
                "ScopedAllowBaseSyncPrimitivesOutsideBlockingScope", "", ""}));
}

// With hang watching off, registering a worker yields a null handle and a deadline scope stays
// unarmed.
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
