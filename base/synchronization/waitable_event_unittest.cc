/*
 * Tests WaitableEvent's reset policies and initial states, timed waits and their millisecond
 * conversion, signals from other threads, WaitMany's choice of index and which signal it consumes,
 * which waits count as blocking calls, the trace flows, and the process stops on failed or invalid
 * use. A RecordingObserver installed on one thread counts that thread's blocking scopes.
 * SignalWhenBlocked uses it to signal only once a waiter has really started to block. The death
 * tests run in child processes with a SIGTRAP handler that prints the crash key recorded by the
 * failed wait.
 */
#include "base/synchronization/waitable_event.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"

namespace base {
namespace {

using ResetPolicy = WaitableEvent::ResetPolicy;
using InitialState = WaitableEvent::InitialState;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(WaitableEventTest, InitialStateAndResetPolicy) {
  struct {
    ResetPolicy policy;
    InitialState state;
    bool first;
    bool second;  // after a first test that found it signalled
  } cases[] = {
      {ResetPolicy::kManual, InitialState::kSignaled, true, true},
      {ResetPolicy::kManual, InitialState::kNotSignaled, false, false},
      {ResetPolicy::kAutomatic, InitialState::kSignaled, true, false},
      {ResetPolicy::kAutomatic, InitialState::kNotSignaled, false, false},
  };
  for (const auto& c : cases) {
    // The label is policy * 2 + state; for example, automatic (1) with not signalled (1) gives 3.
    SCOPED_TRACE(static_cast<int>(c.policy) * 2 + static_cast<int>(c.state));
    WaitableEvent event(c.policy, c.state);
    EXPECT_EQ(event.IsSignaled(), c.first);
    // In the automatic, signalled case the first test consumed the signal, so the second one finds
    // it unset.
    EXPECT_EQ(event.IsSignaled(), c.second);
  }
}

TEST(WaitableEventTest, ManualEventStaysSignaledUntilReset) {
  WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
  event.Signal();
  event.Wait();
  // On a manual event, neither Wait nor the timed wait resets it.
  EXPECT_TRUE(event.TimedWait(Milliseconds(10)));
  EXPECT_TRUE(event.IsSignaled());
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
  EXPECT_FALSE(event.TimedWait(Milliseconds(1)));
}

TEST(WaitableEventTest, ZeroOrNegativeTimeoutOnlyTestsTheState) {
  // TimeDelta::Min is included: each of these values takes TimedWait's early path, which is only
  // IsSignaled, before any wait.
  for (TimeDelta timeout : {TimeDelta(), Milliseconds(-5), TimeDelta::Min()}) {
    WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kSignaled);
    EXPECT_TRUE(event.TimedWait(timeout));
    // The successful test consumed the automatic event's signal.
    EXPECT_FALSE(event.IsSignaled());
    const TimeTicks start = TimeTicks::Now();
    EXPECT_FALSE(event.TimedWait(timeout));
    // The loose bound only shows that no wait ran, even on a slow machine.
    EXPECT_LT(TimeTicks::Now() - start, Milliseconds(500));
  }
}

TEST(WaitableEventTest, TimedWaitRunsToItsDeadline) {
  WaitableEvent event;
  for (TimeDelta timeout :
       {Microseconds(1), Microseconds(1500), Milliseconds(30)}) {
    const TimeTicks start = TimeTicks::Now();
    EXPECT_FALSE(event.TimedWait(timeout));
    EXPECT_GE(TimeTicks::Now() - start, timeout);
  }
}

// Examples: 999 µs rounds up to 1 ms and 1001 µs to 2 ms. 0xFFFFFFFF ms is still below 2^32, so it
// passes the cast and comes out as the same value as INFINITE. From 2^32 ms upward the result is
// INFINITE.
TEST(WaitableEventTest, WaitMillisecondsRoundUpAndCapAtInfinite) {
  struct {
    TimeDelta remaining;
    win32::DWORD expected;
  } cases[] = {
      {Microseconds(1), 1},
      {Microseconds(999), 1},
      {Milliseconds(1), 1},
      {Microseconds(1001), 2},
      {Seconds(3), 3000},
      {Milliseconds(0xFFFFFFFELL), 0xFFFFFFFEu},
      {Milliseconds(0xFFFFFFFFLL), win32::INFINITE},
      {Milliseconds(int64_t{1} << 32), win32::INFINITE},
      {Milliseconds((int64_t{1} << 32) + 5), win32::INFINITE},
      {TimeDelta::FiniteMax(), win32::INFINITE},
      {TimeDelta::Max(), win32::INFINITE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::WaitMillisecondsFor(c.remaining), c.expected)
        << c.remaining.InMicroseconds();
  }
}

TEST(WaitableEventTest, SignalFromAnotherThreadEndsTheWait) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  std::thread signaller([&] {
    // The sleep makes it likely that the main thread is already waiting. The test holds either
    // way, because a signal that comes first is found by TimedWait's initial test.
    SleepMs(20);
    event.Signal();
  });
  const TimeTicks start = TimeTicks::Now();
  EXPECT_TRUE(event.TimedWait(Seconds(30)));
  // Well under the 30 s timeout, so the signal, and not the limit, ended the wait.
  EXPECT_LT(TimeTicks::Now() - start, Seconds(10));
  // The satisfied wait consumed the signal.
  EXPECT_FALSE(event.IsSignaled());
  signaller.join();

  std::thread second([&] {
    SleepMs(10);
    event.Signal();
  });
  event.Wait();
  second.join();
}

TEST(WaitableEventTest, OneAutomaticSignalReleasesOneWaiter) {
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Only one waiter can be released by the one automatic signal; the other two time out after
      // 400 ms.
      if (event.TimedWait(Milliseconds(400))) ++woken;
    });
  }
  // If the signal landed before any waiter started, the first waiter's initial test would consume
  // it, so exactly one still counts as woken.
  SleepMs(50);
  event.Signal();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEventTest, FromHandleAdoptsAnEvent) {
  win32::HANDLE raw = win32::CreateEventW(nullptr, false, true, nullptr);
  ASSERT_NE(raw, nullptr);
  WaitableEvent event = WaitableEvent::FromHandle(win::ScopedHandle(raw));
  EXPECT_EQ(event.handle(), raw);
  // The raw event was made automatic and signalled, so the first test sees the signal and consumes
  // it.
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_FALSE(event.IsSignaled());
}

std::vector<std::unique_ptr<WaitableEvent>> MakeEvents(size_t count,
                                                       ResetPolicy policy) {
  std::vector<std::unique_ptr<WaitableEvent>> events;
  for (size_t i = 0; i < count; ++i) {
    events.push_back(
        std::make_unique<WaitableEvent>(policy, InitialState::kNotSignaled));
  }
  return events;
}

std::vector<WaitableEvent*> Pointers(
    const std::vector<std::unique_ptr<WaitableEvent>>& events) {
  std::vector<WaitableEvent*> pointers;
  for (const auto& event : events) pointers.push_back(event.get());
  return pointers;
}

class RecordingObserver : public ThreadGroupWorkerDelegate {
 public:
  // Counts the blocking scopes opened on the thread where this observer is installed.
  void BlockingStarted(BlockingType) override { ++started; }
  void BlockingTypeUpgraded() override {}
  void BlockingEnded() override {}
  std::atomic<int> started{0};
};

// Runs |wait| on a thread of its own and signals |event| only once that
// thread has opened its blocking scope, so the wait cannot find the event
// already signalled and skip the blocking part.
void SignalWhenBlocked(WaitableEvent& event, std::function<void()> wait) {
  RecordingObserver observer;
  std::thread waiter([&] {
    // Installed inside the waiter thread, because the observer belongs to a single thread.
    SetBlockingObserverForCurrentThread(&observer);
    wait();
    SetBlockingObserverForCurrentThread(nullptr);
  });
  while (observer.started.load() == 0) SleepMs(1);
  event.Signal();
  waiter.join();
}

TEST(WaitableEventTest, WaitManyReturnsTheLowestSignaledIndex) {
  for (ResetPolicy policy : {ResetPolicy::kManual, ResetPolicy::kAutomatic}) {
    auto events = MakeEvents(5, policy);
    std::vector<WaitableEvent*> pointers = Pointers(events);
    events[4]->Signal();
    events[2]->Signal();
    // The first scan in WaitMany finds 2 before 4. For automatic events, that test consumes only
    // event 2's signal.
    EXPECT_EQ(WaitableEvent::WaitMany(pointers.data(), pointers.size()), 2u);
    if (policy == ResetPolicy::kAutomatic) {
      // Only the event that ended the wait gave up its signal.
      EXPECT_EQ(WaitableEvent::WaitMany(pointers.data(), pointers.size()), 4u);
      EXPECT_FALSE(events[4]->IsSignaled());
    } else {
      EXPECT_EQ(WaitableEvent::WaitMany(pointers.data(), pointers.size()), 2u);
      EXPECT_TRUE(events[4]->IsSignaled());
    }
  }
}

TEST(WaitableEventTest, WaitManyBlocksUntilASignalFromAnotherThread) {
  auto events =
      MakeEvents(win32::MAXIMUM_WAIT_OBJECTS, ResetPolicy::kAutomatic);
  std::vector<WaitableEvent*> pointers = Pointers(events);
  size_t index = 0;
  // Signalling the last of the 64 handles exercises the whole array in WaitForMultiple.
  SignalWhenBlocked(*events[63], [&] {
    index = WaitableEvent::WaitMany(pointers.data(), pointers.size());
  });
  EXPECT_EQ(index, 63u);
  // Event 63's automatic signal was consumed by the wait, and no other event was ever signalled.
  for (const auto& event : events) EXPECT_FALSE(event->IsSignaled());
}

TEST(WaitableEventTest, OnlyRealWaitsAreBlockingCalls) {
  RecordingObserver observer;
  SetBlockingObserverForCurrentThread(&observer);
  WaitableEvent event(ResetPolicy::kManual, InitialState::kSignaled);
  // An event that is already signalled returns before any blocking scope opens.
  EXPECT_TRUE(event.TimedWait(Seconds(1)));  // already signalled
  EXPECT_EQ(observer.started, 0);
  event.Reset();
  // After the reset, a real wait runs and opens one scope.
  EXPECT_FALSE(event.TimedWait(Milliseconds(1)));
  EXPECT_EQ(observer.started, 1);

  WaitableEvent idle_event;
  idle_event.set_only_used_while_idle();
  // A timed wait on the idle-only event opens no scope.
  EXPECT_FALSE(idle_event.TimedWait(Milliseconds(1)));
  EXPECT_EQ(observer.started, 1);
  SetBlockingObserverForCurrentThread(nullptr);
}

std::vector<perfetto::RecordedEvent> FlowEvents(
    const perfetto::TracingSession& session) {
  std::vector<perfetto::RecordedEvent> flows;
  for (const perfetto::RecordedEvent& event : session.ReadEvents()) {
    // The same category string that the event code uses for its flows.
    if (event.category == "wakeup.flow,toplevel.flow") flows.push_back(event);
  }
  return flows;
}

TEST(WaitableEventTraceTest, SignalAndCompletedWaitShareAFlow) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"wakeup.flow"});
  auto event = std::make_unique<WaitableEvent>(ResetPolicy::kAutomatic,
                                               InitialState::kNotSignaled);
  // Derived from the event's address, the same way the event code derives its flows.
  const uint64_t flow = perfetto::Flow::FromPointer(event.get()).id;
  // The order of events: a Signal and then a completed Wait. Next, Signal and a WaitMany that
  // finds the event in its scan and emits nothing. Then a Signal and a blocked WaitMany that
  // completes. Last, a Signal left pending when the event is destroyed.
  SignalWhenBlocked(*event, [&] { event->Wait(); });
  WaitableEvent* one[] = {event.get()};
  event->Signal();
  EXPECT_EQ(WaitableEvent::WaitMany(one, 1), 0u);  // signalled: no trace
  SignalWhenBlocked(*event,
                    [&] { EXPECT_EQ(WaitableEvent::WaitMany(one, 1), 0u); });
  event->Signal();
  // Destroying the still-signalled event emits the last terminating flow.
  event.reset();
  session.Stop();

  const std::vector<perfetto::RecordedEvent> flows = FlowEvents(session);
  struct {
    const char* name;
    bool terminating;
  } expected[] = {
      {"WaitableEvent::Signal", false},
      {"WaitableEvent::Wait Complete", true},
      {"WaitableEvent::Signal", false},
      {"WaitableEvent::Signal", false},
      {"WaitableEvent::WaitMany Complete", true},
      {"WaitableEvent::Signal", false},
      {"~WaitableEvent while Signaled", true},
  };
  std::vector<std::string> names;
  for (const auto& recorded : flows) {
    if (!recorded.name.empty()) names.push_back(recorded.name);
  }
  ASSERT_EQ(names.size(), std::size(expected));
  size_t i = 0;
  for (const auto& recorded : flows) {
    // Signal calls carry the id among their flows, and completions carry it among the terminating
    // flows.
    if (recorded.name.empty()) continue;  // the end of a Signal slice
    EXPECT_EQ(recorded.name, expected[i].name);
    const auto& ids = expected[i].terminating
                          ? recorded.args.terminating_flow_ids
                          : recorded.args.flow_ids;
    EXPECT_EQ(ids, std::vector<uint64_t>{flow}) << recorded.name;
    ++i;
  }
}

TEST(WaitableEventTraceTest, EventsUsedWhileIdleEmitNothing) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(),
      {"wakeup.flow", "toplevel.flow", "base"});
  {
    WaitableEvent event(ResetPolicy::kManual, InitialState::kNotSignaled);
    event.set_only_used_while_idle();
    event.Signal();
    event.Wait();
    WaitableEvent* one[] = {&event};
    EXPECT_EQ(WaitableEvent::WaitMany(one, 1), 0u);
  }
  session.Stop();
  // The idle-only event produces no slices, no flows and no blocking-scope events under "base".
  EXPECT_TRUE(session.ReadEvents().empty());
}

TEST(WaitableEventTraceTest, WaitManyNamesItsBlockingScope) {
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  WaitableEvent event(ResetPolicy::kAutomatic, InitialState::kNotSignaled);
  WaitableEvent* one[] = {&event};
  SignalWhenBlocked(event,
                    [&] { EXPECT_EQ(WaitableEvent::WaitMany(one, 1), 0u); });
  session.Stop();
  bool found = false;
  for (const perfetto::RecordedEvent& recorded : session.ReadEvents()) {
    if (recorded.name != "ScopedBlockingCallWithBaseSyncPrimitives") continue;
    found = true;
    // The location that WaitMany builds from kWaitManyLine, so the expected line has to equal that
    // constant.
    EXPECT_EQ(recorded.args.annotations,
              (std::vector<perfetto::DebugAnnotation>{
                  {"file", std::string("base/synchronization/"
                                       "waitable_event.cc")},
                  {"function", std::string("WaitMany")},
                  {"line", int64_t{92}}}));
  }
  EXPECT_TRUE(found);
}

// A handle that stops being valid under the event makes every wait fail.
WaitableEvent* EventWithClosedHandle() {
  win32::HANDLE raw = win32::CreateEventW(nullptr, true, false, nullptr);
  auto* event = new WaitableEvent(win::ScopedHandle(raw));
  win32::CloseHandle(raw);
  return event;
}

// In a dying child: reports the crash key of the failed wait, then exits
// with 0, so the test sees both the stop and its record.
void ReportCrashKeyOnTrap(int) {
  const std::optional<std::string> value =
      debug::ReadCrashKeyValue("WaitableEvent-last_error");
  // "none" when the stop set no key, which fails the expected output.
  const std::string text = "last_error=" + value.value_or("none") + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  // _exit skips exit handlers, and it is one of the calls allowed in a signal handler.
  _exit(0);
}

void RunWithTrapReport(void (*body)()) {
  debug::CreateCrashKeyBackend();
  // The stop is expected to arrive as SIGTRAP; the handler turns it into exit code 0 and prints
  // the key.
  signal(SIGTRAP, ReportCrashKeyOnTrap);
  body();
}

TEST(WaitableEventDeathTest, AFailedWaitStopsAndRecordsTheError) {
  EXPECT_EXIT(
      RunWithTrapReport([] { EventWithClosedHandle()->TimedWait(Seconds(1)); }),
      testing::ExitedWithCode(0), "last_error=6\n");
  // Signalled or not, no other event may be reported for a failed
  // multiple wait.
  EXPECT_EXIT(RunWithTrapReport([] {
                // Made first, so that it cannot take over the closed
                // handle's value.
                auto* good = new WaitableEvent();
                WaitableEvent* events[] = {EventWithClosedHandle(), good};
                // The scan finds neither event signalled, so the multiple wait runs and fails. Its
                // result is then above the event range, which stops the process instead of
                // reporting event 0.
                WaitableEvent::WaitMany(events, 2);
              }),
              testing::ExitedWithCode(0), "last_error=6\n");
}

TEST(WaitableEventDeathTest, InvalidUseStops) {
  // A count of zero fails the CHECK in WaitMany.
  EXPECT_EXIT(WaitableEvent::WaitMany(nullptr, 0),
              testing::KilledBySignal(SIGTRAP), "");
  // 65 unsignalled events pass the scan, and then the count exceeds MAXIMUM_WAIT_OBJECTS in the
  // CHECK in WaitForMultiple.
  EXPECT_EXIT(
      {
        auto events =
            MakeEvents(win32::MAXIMUM_WAIT_OBJECTS + 1, ResetPolicy::kManual);
        std::vector<WaitableEvent*> pointers = Pointers(events);
        WaitableEvent::WaitMany(pointers.data(), pointers.size());
      },
      testing::KilledBySignal(SIGTRAP), "");
  // A default ScopedHandle is not valid, so the adopting constructor's CHECK stops the process.
  EXPECT_EXIT(WaitableEvent::FromHandle(win::ScopedHandle()),
              testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
}  // namespace base
