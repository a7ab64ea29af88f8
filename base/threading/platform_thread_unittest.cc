/*
 * Tests the Windows PlatformThread: threads created with and without a join handle, sleeping,
 * naming, thread types and failed creation. Results are read back through win32 testing hooks,
 * namely open-handle counts and the ThreadRecord of a thread, rather than through PlatformThread
 * itself. CreateThread failures are injected with win32::fault. Most cases run their checks in a
 * lambda on another thread (RunOnNewThread, FunctionDelegate), so the settings they change belong
 * to that thread.
 */
#include "base/threading/platform_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/debug/crash_logging.h"
#include "base/threading/test/run_on_thread.h"
#include "base/threading/thread_name_registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/threads.h"

namespace base {
namespace {

using test::FunctionDelegate;
using test::RunOnNewThread;

// Reads the platform state of the calling thread. If the read fails, the test is marked failed but
// a default-constructed record is still returned.
win32::ThreadRecord CurrentThreadRecord() {
  win32::ThreadRecord record;
  EXPECT_TRUE(
      win32::GetThreadRecordForTesting(win32::GetCurrentThread(), &record));
  return record;
}

TEST(PlatformThreadTest, JoinableThreadRunsWithItsStackSize) {
  std::atomic<PlatformThreadId> worker_id{0};
  FunctionDelegate delegate([&] {
    worker_id = PlatformThread::CurrentId();
    // More than a default stack holds: this only works with the size asked
    // for.
    volatile char buffer[12 << 20];
    // Writing one byte per 4096-byte page commits the stack page by page. The 16 MiB passed to
    // Create is a reservation (STACK_SIZE_PARAM_IS_A_RESERVATION), which leaves room above the 12
    // MiB buffer.
    for (size_t i = 0; i < sizeof(buffer); i += 4096) buffer[i] = 1;
  });
  // Counted before creation. After the join, the creation handle (closed by Join) and ThreadFunc's
  // duplicate (closed by the thread) must both be gone.
  const size_t open_handles = win32::OpenHandleCountForTesting();
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::Create(16 << 20, &delegate, &handle));
  ASSERT_FALSE(handle.is_null());
  PlatformThread::Join(handle);
  EXPECT_NE(worker_id, 0u);
  EXPECT_NE(worker_id, PlatformThread::CurrentId());
  // Join closed the thread's handle, the thread its own.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_handles);
}

TEST(PlatformThreadTest, NonJoinableThreadKeepsNoHandle) {
  const size_t open_handles = win32::OpenHandleCountForTesting();
  std::atomic<bool> ran{false};
  FunctionDelegate delegate([&] { ran = true; });
  // With no handle requested, CreateThreadWithParams closes the creation handle at once. The loop
  // then polls for up to about 2000 one-millisecond sleeps until the delegate has run and the
  // thread's duplicate is closed.
  ASSERT_TRUE(PlatformThread::CreateNonJoinable(0, &delegate));
  // The thread closes its own handle after its main function.
  for (int i = 0;
       i < 2000 && (!ran || win32::OpenHandleCountForTesting() != open_handles);
       ++i) {
    PlatformThread::Sleep(Milliseconds(1));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_handles);
}

TEST(PlatformThreadTest, SleepLastsAtLeastTheDuration) {
  struct Case {
    TimeDelta duration;
    TimeDelta at_least;
  } cases[] = {
      // The platform sleeps whole milliseconds, rounded up.
      {Microseconds(1), Milliseconds(1)},
      {Milliseconds(20), Milliseconds(20)},
      {Microseconds(2500), Microseconds(2500)},
  };
  // Each duration is rounded up to whole milliseconds: 1 µs asks for 1 ms and 2500 µs for 3 ms.
  // Sleep also loops until the deadline is reached, so the elapsed time is at least at_least.
  for (const Case& c : cases) {
    const TimeTicks start = TimeTicks::Now();
    PlatformThread::Sleep(c.duration);
    EXPECT_GE(TimeTicks::Now() - start, c.at_least)
        << c.duration.InMicroseconds();
  }
  // Sleep returns at once for zero and negative durations, since it acts only on positive ones. A
  // yield is Sleep(0), so all three calls together must end well inside 500 ms.
  const TimeTicks start = TimeTicks::Now();
  PlatformThread::Sleep(TimeDelta());
  PlatformThread::Sleep(Milliseconds(-5));
  PlatformThread::YieldCurrentThread();
  EXPECT_LT(TimeTicks::Now() - start, Milliseconds(500));
}

TEST(PlatformThreadTest, NamesReachTheRegistryAndTheDescription) {
  PlatformThreadId id = 0;
  RunOnNewThread([&] {
    id = PlatformThread::CurrentId();
    // ThreadFunc registers the thread without a name, so the registry reads empty until SetName is
    // called.
    EXPECT_STREQ(ThreadNameRegistry::GetInstance()->GetName(id), "");
    PlatformThread::SetName("Worker \xC3\xA9");
    EXPECT_STREQ(ThreadNameRegistry::GetInstance()->GetName(id),
                 "Worker \xC3\xA9");
    EXPECT_STREQ(ThreadNameRegistry::GetNameForCurrentThread(),
                 "Worker \xC3\xA9");
    // SetName also converts the name from UTF-8 to UTF-16 and sets it as the platform thread
    // description when SetThreadDescription can be found.
    EXPECT_EQ(CurrentThreadRecord().description, u"Worker \u00E9");
  });
  // A thread's name goes with it.
  EXPECT_STREQ(ThreadNameRegistry::GetInstance()->GetName(id), "");
}

TEST(PlatformThreadTest, AThreadNotStartedHereNamesTheMainThread) {
  // The test's main thread was not started by PlatformThread, yet SetName still names it both in
  // the registry and in its description.
  PlatformThread::SetName("TestMain");
  const PlatformThreadId id = PlatformThread::CurrentId();
  EXPECT_STREQ(ThreadNameRegistry::GetInstance()->GetName(id), "TestMain");
  EXPECT_EQ(CurrentThreadRecord().description, u"TestMain");
  // Another thread's naming does not take the main thread's place.
  RunOnNewThread([] { PlatformThread::SetName("Other"); });
  EXPECT_STREQ(ThreadNameRegistry::GetInstance()->GetName(id), "TestMain");
}

// The platform state a thread should have after starting with type: its priority, whether
// background mode is on, and the power-throttling control and state masks.
struct TypeCase {
  ThreadType type;
  int priority;
  bool background;
  win32::ULONG throttling;
};

// One row per type, in the order of kPriorityOfType. Only kBackground turns on background mode,
// and throttling is set only for kBackground and kUtility, following SetThreadType's type <=
// kUtility rule.
constexpr TypeCase kTypeCases[] = {
    {ThreadType::kBackground, win32::THREAD_PRIORITY_LOWEST, true, 1},
    {ThreadType::kUtility, win32::THREAD_PRIORITY_BELOW_NORMAL, false, 1},
    {ThreadType::kDefault, win32::THREAD_PRIORITY_NORMAL, false, 0},
    {ThreadType::kRaised, win32::THREAD_PRIORITY_ABOVE_NORMAL, false, 0},
    {ThreadType::kHigh, win32::THREAD_PRIORITY_HIGHEST, false, 0},
    {ThreadType::kTimeCritical, win32::THREAD_PRIORITY_TIME_CRITICAL, false, 0},
};

TEST(PlatformThreadTest, ThreadTypesMapToPlatformPriorities) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    RunOnNewThread(
        [&] {
          EXPECT_EQ(CurrentThreadType(), c.type);
          const win32::ThreadRecord record = CurrentThreadRecord();
          EXPECT_EQ(record.priority, c.priority);
          EXPECT_EQ(record.background_mode, c.background);
          // Even kBackground keeps normal memory priority, because SetThreadType resets it after
          // entering background mode.
          EXPECT_EQ(record.memory_priority, win32::MEMORY_PRIORITY_NORMAL);
          // A default thread is left as the platform made it.
          EXPECT_EQ(record.power_throttling_set,
                    c.type != ThreadType::kDefault);
          EXPECT_EQ(record.power_throttling_control, c.throttling);
          EXPECT_EQ(record.power_throttling_state, c.throttling);
        },
        c.type);
  }
}

TEST(PlatformThreadTest, TypesCanBeAppliedThroughAnotherThreadsHandle) {
  RunOnNewThread([] {
    win32::HANDLE self = nullptr;
    // GetCurrentThread returns a pseudo-handle that means whichever thread uses it. It is
    // therefore duplicated into a real handle that the inner thread can act through.
    ASSERT_TRUE(win32::DuplicateHandle(
        win32::GetCurrentProcess(), win32::GetCurrentThread(),
        win32::GetCurrentProcess(), &self, 0, win32::FALSE,
        win32::DUPLICATE_SAME_ACCESS));
    RunOnNewThread([&] {
      EXPECT_TRUE(
          PlatformThread::SetThreadTypeOfHandle(self, ThreadType::kUtility));
    });
    // Read after the inner thread has applied kUtility through the handle: below-normal priority
    // and execution-speed throttling have reached this thread.
    win32::ThreadRecord record = CurrentThreadRecord();
    EXPECT_EQ(record.priority, win32::THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(record.power_throttling_state, 1u);
    // The recorded type is the thread's own business.
    EXPECT_EQ(CurrentThreadType(), ThreadType::kDefault);
    win32::CloseHandle(self);
  });
}

TEST(PlatformThreadTest, BackgroundKeepsALowerPriority) {
  RunOnNewThread([] {
    // Idle is already below below-normal, so SetThreadType keeps it instead of setting lowest.
    // Only background mode is added.
    ASSERT_TRUE(win32::SetThreadPriority(win32::GetCurrentThread(),
                                         win32::THREAD_PRIORITY_IDLE));
    SetCurrentThreadType(ThreadType::kBackground);
    const win32::ThreadRecord record = CurrentThreadRecord();
    EXPECT_TRUE(record.background_mode);
    EXPECT_EQ(record.priority, win32::THREAD_PRIORITY_IDLE);
  });
}

TEST(PlatformThreadTest, ABackgroundThreadEndsAtNormalPriority) {
  FunctionDelegate delegate(
      [] { EXPECT_TRUE(CurrentThreadRecord().background_mode); });
  PlatformThreadHandle handle;
  ASSERT_TRUE(PlatformThread::CreateWithType(0, &delegate, &handle,
                                             ThreadType::kBackground));
  // Join closes the thread's own handle, so this duplicate keeps the exited thread readable
  // afterwards.
  win32::HANDLE watch = nullptr;
  ASSERT_TRUE(win32::DuplicateHandle(
      win32::GetCurrentProcess(), handle.platform_handle(),
      win32::GetCurrentProcess(), &watch, 0, win32::FALSE,
      win32::DUPLICATE_SAME_ACCESS));
  PlatformThread::Join(handle);
  win32::ThreadRecord record;
  ASSERT_TRUE(win32::GetThreadRecordForTesting(watch, &record));
  // Before returning, ThreadFunc finds a priority below normal and resets the thread to kDefault.
  // That ends background mode, restores normal priority and clears throttling.
  EXPECT_FALSE(record.background_mode);
  EXPECT_EQ(record.priority, win32::THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(record.power_throttling_state, 0u);
  win32::CloseHandle(watch);
}

TEST(PlatformThreadTest, FailedCreationSetsTheCrashKey) {
  debug::CreateCrashKeyBackend();
  const size_t open_handles = win32::OpenHandleCountForTesting();
  // CreateThread fails with access denied until ClearAll. This is not an out-of-memory error, so
  // both creation calls return false instead of ending the process.
  win32::fault::Inject("CreateThread", win32::ERROR_ACCESS_DENIED);
  FunctionDelegate delegate([] { ADD_FAILURE() << "must not run"; });
  PlatformThreadHandle handle;
  EXPECT_FALSE(PlatformThread::Create(0, &delegate, &handle));
  EXPECT_TRUE(handle.is_null());
  EXPECT_FALSE(PlatformThread::CreateNonJoinable(0, &delegate));
  win32::fault::ClearAll();
  // The crash key holds the decimal form of the last creation error. The handle count is unchanged
  // because no thread was made.
  EXPECT_EQ(debug::ReadCrashKeyValue("create_thread_last_error"), "5");
  EXPECT_EQ(win32::OpenHandleCountForTesting(), open_handles);
  // Installs a null backend, replacing the crash key backend created at the start of this test.
  debug::InstallCrashKeyBackend(nullptr);
}

TEST(PlatformThreadDeathTest, OutOfMemoryAtCreationEndsTheProcess) {
  // Each of these four errors is accepted by IsOutOfMemoryError, so creation calls
  // TerminateBecauseOutOfMemory. The fault is injected inside the death statement, so only the
  // process expected to die carries it.
  for (win32::DWORD error :
       {win32::ERROR_NOT_ENOUGH_MEMORY, win32::ERROR_OUTOFMEMORY,
        win32::ERROR_COMMITMENT_MINIMUM, win32::ERROR_COMMITMENT_LIMIT}) {
    EXPECT_DEATH(
        {
          win32::fault::Inject("CreateThread", error);
          FunctionDelegate delegate([] {});
          PlatformThread::CreateNonJoinable(0, &delegate);
        },
        "")
        << error;
  }
}

TEST(PlatformThreadDeathTest, OutOfRangeTypesTrap) {
  // 6 lies past the last of the six types and -1 lies before the first. For each entry point, the
  // range CHECK in SetThreadType fails before the type is used as an index into kPriorityOfType.
  const ThreadType beyond = static_cast<ThreadType>(6);
  EXPECT_DEATH(PlatformThread::SetCurrentThreadTypeImpl(beyond), "");
  EXPECT_DEATH(
      PlatformThread::SetThreadTypeOfHandle(win32::GetCurrentThread(), beyond),
      "");
  EXPECT_DEATH(
      PlatformThread::SetCurrentThreadTypeImpl(static_cast<ThreadType>(-1)),
      "");
}

}  // namespace
}  // namespace base
