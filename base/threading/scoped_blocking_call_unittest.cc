/*
 * Tests how nested blocking scopes notify the current thread's blocking observer, that errors set
 * by the blocked operation survive the notifications, that the observer belongs to one thread, and
 * that each scope opens its own trace slice. The fixture installs a recording observer for the
 * test's thread, which logs each notification as a string; the tests compare that log with the
 * expected sequence. OpenNested builds scopes from a list by recursion, so each later entry lives
 * inside the one before it.
 */
#include "base/threading/scoped_blocking_call.h"

#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/hang_monitor.h"
#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace base {
namespace {

constexpr BlockingType kMay = BlockingType::kMayBlock;
constexpr BlockingType kWill = BlockingType::kWillBlock;

// Logs each notification as a short text; the started entry names the type the outermost scope
// opened with.
class RecordingObserver : public ThreadGroupWorkerDelegate {
 public:
  void BlockingStarted(BlockingType type) override {
    calls.push_back(type == kMay ? "started(may)" : "started(will)");
  }
  void BlockingTypeUpgraded() override { calls.push_back("upgraded"); }
  void BlockingEnded() override {
    calls.push_back("ended");
    // The notification may disturb the thread's errors; the blocked
    // operation's errors must survive it.
    win32::SetLastError(win32::ERROR_INVALID_HANDLE);
    errno = EBADF;
  }

  std::vector<std::string> calls;
};

class ScopedBlockingCallTest : public testing::Test {
 protected:
  // Installs the observer for the test's thread only; the destructor body clears it before the
  // observer_ member is destroyed.
  ScopedBlockingCallTest() { SetBlockingObserverForCurrentThread(&observer_); }
  ~ScopedBlockingCallTest() override {
    SetBlockingObserverForCurrentThread(nullptr);
  }

  RecordingObserver observer_;
};

// One entry for OpenNested: the blocking type, and whether to open the sync-primitives kind of
// scope instead of the plain one.
struct Scope {
  BlockingType type;
  bool with_sync_primitives;
};

// Opens scopes[0], within it scopes[1], and so on.
void OpenNested(const std::vector<Scope>& scopes, size_t index = 0) {
  // Recursion stops past the last entry, so an empty list opens nothing.
  if (index == scopes.size()) return;
  // The lambda is called while this level's scope is still alive, which is what nests the next
  // level inside it.
  auto body = [&] { OpenNested(scopes, index + 1); };
  if (scopes[index].with_sync_primitives) {
    ScopedBlockingCallWithBaseSyncPrimitives scope(FROM_HERE,
                                                   scopes[index].type);
    body();
  } else {
    ScopedBlockingCall scope(FROM_HERE, scopes[index].type);
    body();
  }
}

// Only the outermost scope reports started. A will-block inside a may-block reports one upgrade; a
// may-block inside anything, or a will-block inside a will-block, reports nothing. For may, may,
// will, will there is one upgrade: after the first will-block the chain is already will-block, so
// the second adds nothing. Mixing plain and sync-primitive scopes does not change this.
TEST_F(ScopedBlockingCallTest, OutermostScopeNotifiesAndInnerOnesUpgrade) {
  struct Case {
    const char* name;
    std::vector<Scope> scopes;
    std::vector<std::string> expected;
  } cases[] = {
      {"may", {{kMay, false}}, {"started(may)", "ended"}},
      {"will", {{kWill, false}}, {"started(will)", "ended"}},
      {"may then will",
       {{kMay, false}, {kWill, false}},
       {"started(may)", "upgraded", "ended"}},
      {"will then will", {{kWill, false}, {kWill, false}},
       {"started(will)", "ended"}},
      {"will then may", {{kWill, false}, {kMay, false}},
       {"started(will)", "ended"}},
      {"may, may, will, will",
       {{kMay, false}, {kMay, false}, {kWill, false}, {kWill, false}},
       {"started(may)", "upgraded", "ended"}},
      {"sync primitives: may then will",
       {{kMay, true}, {kWill, true}},
       {"started(may)", "upgraded", "ended"}},
      {"mixed kinds", {{kMay, false}, {kMay, true}}, {"started(may)", "ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so each case is compared on its own; the observer stays installed across
    // cases.
    observer_.calls.clear();
    OpenNested(c.scopes);
    EXPECT_EQ(observer_.calls, c.expected);
  }
}

// Inner scopes closing report nothing, and ended comes once, when the outer scope closes.
TEST_F(ScopedBlockingCallTest, EndedComesOnlyWhenTheOutermostScopeCloses) {
  {
    ScopedBlockingCall outer(FROM_HERE, kMay);
    { ScopedBlockingCall inner(FROM_HERE, kWill); }
    EXPECT_EQ(observer_.calls,
              (std::vector<std::string>{"started(may)", "upgraded"}));
    // A second nested scope finds the outer one still may-block.
    { ScopedBlockingCall inner(FROM_HERE, kWill); }
  }
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"started(may)", "upgraded", "upgraded",
                                      "ended"}));
}

// The observer's BlockingEnded overwrites both error values, so this checks that the scope keeps
// the values set inside it.
TEST_F(ScopedBlockingCallTest, TheBlockedOperationsErrorsSurvive) {
  {
    ScopedBlockingCall scope(FROM_HERE, kMay);
    win32::SetLastError(win32::ERROR_FILE_NOT_FOUND);
    errno = ENOENT;
  }
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(errno, ENOENT);
  // Confirms that BlockingEnded did run, so the checks above really followed an overwrite.
  EXPECT_EQ(observer_.calls.back(), "ended");
}

TEST_F(ScopedBlockingCallTest, ObserverBelongsToItsThread) {
  std::thread([] {
    // No observer here: the scopes only keep their chain.
    ScopedBlockingCall outer(FROM_HERE, kMay);
    ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, kWill);
  }).join();
  // The other thread's scopes never reach this thread's observer.
  EXPECT_TRUE(observer_.calls.empty());

  // The hang monitor's name for the same setting.
  RecordingObserver other;
  // Replaces observer_ for this thread; the fixture's destructor still clears the setting
  // afterwards.
  HangMonitor::SetThreadState(&other);
  { ScopedBlockingCall scope(FROM_HERE, kWill); }
  // observer_ was replaced, so only other logs the scope.
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_EQ(other.calls, (std::vector<std::string>{"started(will)", "ended"}));
}

// Runs without the fixture, so no observer is installed and only the trace is checked: the outer
// slice begins first and ends last, and end events carry no name.
TEST(ScopedBlockingCallTraceTest, EachScopeIsASlice) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  {
    ScopedBlockingCall outer(FROM_HERE, kMay);
    ScopedBlockingCallWithBaseSyncPrimitives inner(FROM_HERE, kWill);
  }
  session.Stop();
  std::vector<std::pair<perfetto::EventType, std::string>> events;
  for (const perfetto::RecordedEvent& event : session.ReadEvents())
    events.emplace_back(event.type, event.name);
  using perfetto::EventType;
  EXPECT_EQ(events,
            (std::vector<std::pair<EventType, std::string>>{
                {EventType::kSliceBegin, "ScopedBlockingCall"},
                {EventType::kSliceBegin,
                 "ScopedBlockingCallWithBaseSyncPrimitives"},
                {EventType::kSliceEnd, ""},
                {EventType::kSliceEnd, ""}}));
}

}  // namespace
}  // namespace base
