/*
 * Tests the thread functions against real host threads. A thread from CreateThread reports its id
 * and stack size, reads as STILL_ACTIVE until it returns, and then has a handle that stays
 * signalled and holds the full exit code. The tests also check that ExitThread's code is kept and
 * that the suspended flag is refused. Priority, background mode, memory priority, power
 * throttling, boost and description calls are checked through GetThreadRecordForTesting and the
 * host's thread name. A Gate holds a worker at a known point so that its running state can be
 * observed before it is released.
 */
#include "win32/kernel32/threads.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "win32/kernel32/clock.h"
#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"

namespace win32 {
namespace {

// Two manual-reset events, both unsignalled at first: the worker sets |ready| once it has recorded
// its id and stack size, then blocks on |go| until the test releases it.
struct Gate {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written on the worker and read by the test only after |ready| is set.
  std::atomic<DWORD> seen_id{0};
  size_t stack_size = 0;
  ~Gate() {
    CloseHandle(ready);
    CloseHandle(go);
  }
};

DWORD WaitThenReturn(LPVOID parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->seen_id = GetCurrentThreadId();
  pthread_attr_t attr;
  // Reads the stack the host actually gave this thread, so the test can see whether the requested
  // size reached it; if the call fails, stack_size stays 0 and the size check fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &gate->stack_size);
    pthread_attr_destroy(&attr);
  }
  SetEvent(gate->ready);
  WaitForSingleObject(gate->go, INFINITE);
  return 0xC0000409;  // a full 32-bit code survives
}

TEST(ThreadsTest, HandleIsSignalledWithTheExitCodeWhenTheThreadEnds) {
  Gate gate;
  DWORD id = 0;
  // STACK_SIZE_PARAM_IS_A_RESERVATION is the one flag CreateThread accepts, so this call and the
  // 256 KiB size must both go through.
  HANDLE thread = CreateThread(nullptr, 256 * 1024, &WaitThenReturn, &gate,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);  // known when CreateThread returns
  ASSERT_EQ(WaitForSingleObject(gate.ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(id, gate.seen_id.load());
  EXPECT_EQ(GetThreadId(thread), id);
  // Only a range is checked, because the host may round the requested size up.
  EXPECT_GE(gate.stack_size, 256u * 1024);
  EXPECT_LT(gate.stack_size, 1024u * 1024);  // not the host default
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // The worker is still blocked on |go|, so even a short wait must time out.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  SetEvent(gate.go);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 0xC0000409);
  // The earlier wait did not consume the signal: the handle stays signalled after the thread ends.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays so
  EXPECT_TRUE(CloseHandle(thread));
}

// ExitThread never returns, so the routine needs no return statement.
DWORD CallExitThread(LPVOID) { ExitThread(77); }

TEST(ThreadsTest, ExitThreadSetsTheCode) {
  HANDLE thread = CreateThread(nullptr, 0, &CallExitThread, nullptr, 0,
                               nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 77u);
  CloseHandle(thread);
  // The value 0x4 is CREATE_SUSPENDED, which CreateThread refuses, so it returns null with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(CreateThread(nullptr, 0, &CallExitThread, nullptr,
                         0x4 /* suspended */, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadsTest, PrioritiesAreRecorded) {
  // A fresh thread starts from a default record (THREAD_PRIORITY_NORMAL, not background), so the
  // settings below do not touch the main thread's record.
  std::thread worker([] {
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_FALSE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_ALREADY_BACKGROUND);
    // A plain priority may be set while in background mode, and leaving background mode afterwards
    // keeps it.
    ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_LOWEST));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_LOWEST);
    ASSERT_TRUE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_END));
    EXPECT_FALSE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_END));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_NOT_BACKGROUND);
    // These values lie just outside the accepted ones: -2 to 2, and 15 for
    // THREAD_PRIORITY_TIME_CRITICAL.
    for (int bad : {3, -3, 14, 16}) {
      EXPECT_FALSE(SetThreadPriority(self, bad)) << bad;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL));

    MEMORY_PRIORITY_INFORMATION memory = {MEMORY_PRIORITY_VERY_LOW};
    EXPECT_TRUE(SetThreadInformation(self, ThreadMemoryPriority, &memory,
                                     sizeof(memory)));
    THREAD_POWER_THROTTLING_STATE throttling = {
        THREAD_POWER_THROTTLING_CURRENT_VERSION,
        THREAD_POWER_THROTTLING_EXECUTION_SPEED,
        THREAD_POWER_THROTTLING_EXECUTION_SPEED};
    EXPECT_TRUE(SetThreadInformation(self, ThreadPowerThrottling, &throttling,
                                     sizeof(throttling)));
    // Only version 1 is accepted; the record keeps the state from the earlier call, which the
    // check at the end relies on.
    throttling.Version = 2;
    EXPECT_FALSE(SetThreadInformation(self, ThreadPowerThrottling,
                                      &throttling, sizeof(throttling)));
    EXPECT_TRUE(SetThreadPriorityBoost(self, TRUE));
    EXPECT_EQ(SetThreadDescription(self, u"kobj worker"), S_OK);

    ThreadRecord record;
    ASSERT_TRUE(GetThreadRecordForTesting(self, &record));
    EXPECT_EQ(record.priority, THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_FALSE(record.background_mode);
    // Only accepted values are listed: the refused repeats of BEGIN and END and the bad values
    // leave no trace.
    EXPECT_EQ(record.priority_calls,
              (std::vector<int>{THREAD_MODE_BACKGROUND_BEGIN,
                                THREAD_PRIORITY_LOWEST,
                                THREAD_MODE_BACKGROUND_END,
                                THREAD_PRIORITY_TIME_CRITICAL}));
    EXPECT_EQ(record.memory_priority, MEMORY_PRIORITY_VERY_LOW);
    EXPECT_TRUE(record.power_throttling_set);
    EXPECT_EQ(record.power_throttling_state,
              THREAD_POWER_THROTTLING_EXECUTION_SPEED);
    EXPECT_TRUE(record.priority_boost_disabled);
    EXPECT_EQ(record.description, u"kobj worker");
    // Linux thread names hold at most 15 characters plus the terminator; "kobj worker" fits whole.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "kobj worker");
  });
  worker.join();
}

TEST(ThreadsTest, BackgroundModeIsOnlyForTheCallingThread) {
  HANDLE other = nullptr;
  std::thread thread([&] {
    // The pseudo-handle of the current thread is duplicated into a real handle, which the main
    // thread then uses after the worker has ended.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                    GetCurrentProcess(), &other, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  });
  thread.join();
  // From the main thread this handle names another thread, so background mode is refused.
  EXPECT_FALSE(SetThreadPriority(other, THREAD_MODE_BACKGROUND_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Plain priorities may be set through another thread's handle.
  EXPECT_TRUE(SetThreadPriority(other, THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_EQ(GetThreadPriority(other), THREAD_PRIORITY_ABOVE_NORMAL);
  CloseHandle(other);
  // Once closed, the handle is bad and the priority query returns THREAD_PRIORITY_ERROR_RETURN.
  EXPECT_EQ(GetThreadPriority(other), THREAD_PRIORITY_ERROR_RETURN);
}

TEST(ThreadsTest, CycleTimeGrowsWithWorkAndCanBeFixed) {
  ULONG64 before = 0;
  ULONG64 after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &before));
  // volatile keeps the loop from being optimized away, so the thread really spends cycles.
  volatile uint64_t sink = 0;
  for (int i = 0; i < 20000000; ++i) sink = sink + i;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &after));
  EXPECT_GT(after, before);
  // Fixed mode makes the query return 1234; the clock goes back to kReal before the check, so
  // later tests see real cycles.
  SetClockForTesting(TestClock::kThreadCycles, TestClockMode::kFixed, 1234);
  QueryThreadCycleTime(GetCurrentThread(), &after);
  SetClockForTesting(TestClock::kThreadCycles, TestClockMode::kReal, 0);
  EXPECT_EQ(after, 1234u);
}

}  // namespace
}  // namespace win32
