/*
 * Tests for memory-pressure delivery: the suppression mask's per-tag decisions, and
 * AsyncMemoryPressureListenerRegistration relaying registry levels to a listener's own sequence.
 * Registration and removal of the relay happen through tasks on the main thread, so most tests
 * call RunPending after creating or destroying a registration and before checking what the
 * listener received. The fixture supplies a single-thread task environment, a main-thread runner
 * and a registry; the first two tests run without them.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/functional/bind.h"
#include "base/memory/memory_pressure_listener.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/single_thread_task_environment.h"
#include "base/threading/thread.h"
#include "base/trace_event/interned_args.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

// Records every level it is told of, whether the call ran on |sequence| (false when no sequence is
// set), and signals |notified| when one is set, so a test on another thread can wait for delivery.
class RecordingListener : public MemoryPressureListener {
 public:
  void OnMemoryPressure(MemoryPressureLevel level) override {
    levels.push_back(level);
    on_sequence = sequence && sequence->RunsTasksInCurrentSequence();
    if (notified) notified->Signal();
  }
  std::vector<MemoryPressureLevel> levels;
  scoped_refptr<SequencedTaskRunner> sequence;
  bool on_sequence = false;
  WaitableEvent* notified = nullptr;
};

// Runs main-thread tasks until none remain, which is what lets a relay join or leave the registry,
// or a notification posted to the main sequence arrive.
void RunPending() {
  RunLoop run_loop;
  run_loop.QuitWhenIdle();
  run_loop.Run();
}

// Index 1 of the default mask holds "2" (never), and kLevelDbListenerTag's index lets every level
// through; tags 49 and 1000 lie past the 49-character mask and always hear.
TEST(MemoryPressureMaskTest, DefaultMaskDecidesByTagAndLevel) {
  const std::string mask = GetMemoryPressureNotificationMask();
  // The case table depends on this length: tag 49 is the first index past the end.
  ASSERT_EQ(mask.size(), 49u);
  struct {
    std::string_view mask;
    MemoryPressureListenerTag tag;
    MemoryPressureLevel level;
    bool notified;
  } cases[] = {
      {mask, kLevelDbListenerTag, MEMORY_PRESSURE_LEVEL_MODERATE, true},
      {mask, kLevelDbListenerTag, MEMORY_PRESSURE_LEVEL_CRITICAL, true},
      {mask, 1, MEMORY_PRESSURE_LEVEL_MODERATE, false},  // "2"
      {mask, 1, MEMORY_PRESSURE_LEVEL_CRITICAL, false},
      {"01", 1, MEMORY_PRESSURE_LEVEL_MODERATE, false},  // "1"
      {"01", 1, MEMORY_PRESSURE_LEVEL_CRITICAL, true},
      {mask, 49, MEMORY_PRESSURE_LEVEL_MODERATE, true},  // past the end
      {mask, 1000, MEMORY_PRESSURE_LEVEL_CRITICAL, true},
      // With the suppression off, the mask is empty: everyone hears.
      {"", 1, MEMORY_PRESSURE_LEVEL_MODERATE, true},
  };
  // Tracing "01" for tag 1: index 1 is "1", so moderate is dropped and critical is heard.
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldNotifyMemoryPressureListener(c.mask, c.tag, c.level),
              c.notified)
        << c.mask << " " << c.tag << " " << c.level;
  }
}

// No task environment exists here, so there is no main-thread runner and the registration stays
// inert; nothing can reach the listener.
TEST(MemoryPressureRegistrationTest, WithoutRunnersARegistrationIsInert) {
  RecordingListener listener;
  AsyncMemoryPressureListenerRegistration registration(FROM_HERE, 3, &listener);
  EXPECT_TRUE(listener.levels.empty());
}

// Members are built in declaration order, so the environment's runner exists before the
// main-thread runner and the registry that need it, and is destroyed after them.
class MemoryPressureListenerTest : public testing::Test {
 protected:
  // Relays leave the registry on the main thread after their registrations
  // are gone.
  void TearDown() override { RunPending(); }

  test::SingleThreadTaskEnvironment environment_;
  MainThreadDefaultRunner main_runner_{environment_.task_runner()};
  MemoryPressureListenerRegistry registry_;
};

TEST_F(MemoryPressureListenerTest, LevelsReachAListenerOnItsOwnSequence) {
  // The registration is made and destroyed on this thread, so this thread's runner is the
  // listener's sequence and on_sequence checks that delivery ran there.
  Thread listener_thread("listener");
  ASSERT_TRUE(listener_thread.Start());
  WaitableEvent notified(WaitableEvent::ResetPolicy::kAutomatic,
                         WaitableEvent::InitialState::kNotSignaled);
  RecordingListener listener;
  listener.sequence = listener_thread.task_runner();
  listener.notified = &notified;

  std::unique_ptr<AsyncMemoryPressureListenerRegistration> registration;
  WaitableEvent registered(WaitableEvent::ResetPolicy::kManual,
                           WaitableEvent::InitialState::kNotSignaled);
  listener_thread.task_runner()->PostTask(
      FROM_HERE, BindOnce([&] {
        registration =
            std::make_unique<AsyncMemoryPressureListenerRegistration>(
                FROM_HERE, kLevelDbListenerTag, &listener);
        registered.Signal();
      }));
  // Waiting first guarantees the registration exists, so its set-up task is already posted to the
  // main thread before RunPending runs it.
  registered.Wait();
  RunPending();  // the relay joins the registry on this (the main) thread

  registry_.SetLevel(MEMORY_PRESSURE_LEVEL_CRITICAL);
  // SetLevel runs on the main thread; the notification is posted to the listener thread, so the
  // test blocks until the listener signals.
  notified.Wait();
  EXPECT_EQ(listener.levels,
            std::vector<MemoryPressureLevel>{MEMORY_PRESSURE_LEVEL_CRITICAL});
  EXPECT_TRUE(listener.on_sequence);
  EXPECT_EQ(listener.last_level(), MEMORY_PRESSURE_LEVEL_CRITICAL);

  // Destruction must happen on the listener's own sequence; Stop runs that posted reset before the
  // thread ends, and RunPending then lets the relay leave the registry.
  listener_thread.task_runner()->PostTask(
      FROM_HERE, BindOnce([&] { registration.reset(); }));
  listener_thread.Stop();
  RunPending();  // the relay leaves the registry
}

// The level is already moderate before registering and no SetLevel follows, yet the listener is
// expected to receive it exactly once; since its sequence is the main runner, both the set-up and
// the posted notification run in one RunPending.
TEST_F(MemoryPressureListenerTest, JoiningUnderPressureGetsTheCurrentLevel) {
  RecordingListener listener;
  listener.sequence = environment_.task_runner();
  registry_.SetLevel(MEMORY_PRESSURE_LEVEL_MODERATE);
  AsyncMemoryPressureListenerRegistration registration(
      FROM_HERE, kLevelDbListenerTag, &listener);
  RunPending();
  EXPECT_EQ(listener.levels,
            std::vector<MemoryPressureLevel>{MEMORY_PRESSURE_LEVEL_MODERATE});
}

// With the registry at none, joining delivers nothing; the later SetLevel then reaches the
// registered quiet listener once.
TEST_F(MemoryPressureListenerTest, QuietRegistryOrSuppressedTagGetsNothing) {
  RecordingListener quiet;
  AsyncMemoryPressureListenerRegistration quiet_registration(
      FROM_HERE, kLevelDbListenerTag, &quiet);
  RunPending();
  EXPECT_TRUE(quiet.levels.empty());

  registry_.SetLevel(MEMORY_PRESSURE_LEVEL_CRITICAL);
  RunPending();
  // Even though it joins while the level is critical, the mask forbids every level for tag 1, so
  // the joining listener gets nothing.
  RecordingListener suppressed;  // tag 1 reads "2" in the mask
  AsyncMemoryPressureListenerRegistration suppressed_registration(FROM_HERE, 1,
                                                                  &suppressed);
  RunPending();
  EXPECT_TRUE(suppressed.levels.empty());
  EXPECT_EQ(quiet.levels,
            std::vector<MemoryPressureLevel>{MEMORY_PRESSURE_LEVEL_CRITICAL});
}

// The registration is destroyed before RunPending runs its main-thread set-up, so the critical
// level the registry already holds must never reach the listener.
TEST_F(MemoryPressureListenerTest, DestroyedRegistrationIsNotCalled) {
  RecordingListener listener;
  registry_.SetLevel(MEMORY_PRESSURE_LEVEL_CRITICAL);
  {
    AsyncMemoryPressureListenerRegistration registration(
        FROM_HERE, kLevelDbListenerTag, &listener);
    // Gone before its set-up task runs on the main thread.
  }
  RunPending();
  EXPECT_TRUE(listener.levels.empty());
}

// Only one AsyncNotify event is expected, carrying one typed field that nests the level and the
// interned id of the creation location, plus one interned source-location entry holding that
// location's file, function and line.
TEST_F(MemoryPressureListenerTest, NotificationIsTracedWithItsLocation) {
  RecordingListener listener;
  const Location created =
      Location::CreateForTesting("CreateCache", "base/cache.cc", 93, nullptr);
  AsyncMemoryPressureListenerRegistration registration(
      created, kLevelDbListenerTag, &listener);
  RunPending();
  // The session records only the "base" category and starts after the relay has joined, so the
  // single SetLevel below yields the one expected event.
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(), {"base"});
  registry_.SetLevel(MEMORY_PRESSURE_LEVEL_MODERATE);
  RunPending();
  session.Stop();

  std::vector<perfetto::RecordedEvent> events;
  for (const perfetto::RecordedEvent& event : session.ReadEvents()) {
    if (event.name == "AsyncNotify") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 1u);
  const auto fields = perfetto::ParseProto(events[0].args.track_event_fields);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].number, 1001u);
  const auto notification = perfetto::ParseProto((*fields)[0].bytes);
  ASSERT_TRUE(notification);
  ASSERT_EQ(notification->size(), 2u);
  EXPECT_EQ((*notification)[0].integer, 1u);  // moderate
  // Only one location is interned during the session, so its id is the first one handed out.
  EXPECT_EQ((*notification)[1].integer, 1u);  // the first interned location
  const auto interned = perfetto::ParseProto(events[0].args.interned_data);
  ASSERT_TRUE(interned);
  ASSERT_EQ(interned->size(), 1u);
  EXPECT_EQ((*interned)[0].number, trace_event::kInternedSourceLocations);
  const auto location = perfetto::ParseProto((*interned)[0].bytes);
  ASSERT_TRUE(location);
  ASSERT_EQ(location->size(), 4u);
  EXPECT_EQ((*location)[1].bytes, "base/cache.cc");
  EXPECT_EQ((*location)[2].bytes, "CreateCache");
  EXPECT_EQ((*location)[3].integer, 93u);
}

}  // namespace
}  // namespace base
