#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/thread_suspension.h"
#include "win32/kernel32/threads.h"

namespace win32 {
namespace {

constexpr DWORD kFailed = static_cast<DWORD>(-1);

// A thread that counts until told to stop, optionally with the suspension
// signal blocked until told to unblock it.
struct Counter {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> block_signal{false};
  std::atomic<bool> unblock{false};
  std::atomic<bool> blocked{false};
  std::atomic<uintptr_t> local_address{0};

  static DWORD Run(LPVOID parameter) {
    auto* self = static_cast<Counter*>(parameter);
    // The frame's address, not a local's: a sanitizer may keep locals in
    // a stack of its own on the heap.
    self->local_address =
        reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SuspendSignalForTesting());
    if (self->block_signal) {
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      self->blocked = true;
    }
    while (!self->stop.load()) {
      if (self->blocked && self->unblock) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        self->blocked = false;
      }
      self->count.fetch_add(1);
      // A sleep lets a sanitizer's runtime hand the signal over at once.
      usleep(100);
    }
    return 0;
  }
};

class ThreadSuspensionTest : public ::testing::Test {
 protected:
  void Start() {
    thread_ = CreateThread(nullptr, 0, &Counter::Run, &counter_, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
    WaitForCount(counter_.count.load() + 3);
  }
  void TearDown() override {
    SetSuspendTimeLimitForTesting(1000);
    if (!thread_) return;
    counter_.stop = true;
    EXPECT_EQ(WaitForSingleObject(thread_, 10000), WAIT_OBJECT_0);
    CloseHandle(thread_);
  }
  // True when the count reached |target| within a few seconds.
  bool WaitForCount(uint64_t target) {
    for (int i = 0; i < 5000 && counter_.count.load() < target; ++i)
      usleep(1000);
    return counter_.count.load() >= target;
  }

  Counter counter_;
  HANDLE thread_ = nullptr;
};

TEST_F(ThreadSuspensionTest, SuspendedThreadStandsStillUntilResumed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SuspendThread(thread_), 0u);
  // Nested suspensions count.
  EXPECT_EQ(SuspendThread(thread_), 1u);
  const uint64_t frozen = counter_.count.load();

  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  ASSERT_TRUE(GetThreadContext(thread_, &context));
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ASSERT_TRUE(GetThreadStackLimits(thread_, &low, &high));
  EXPECT_GE(context.Rsp, low);
  EXPECT_LT(context.Rsp, high);
  EXPECT_NE(context.Rip, 0u);
  // The thread's own frame lies between the stack pointer and the base.
  EXPECT_GT(counter_.local_address.load(), context.Rsp);
  EXPECT_LT(counter_.local_address.load(), high);

  usleep(20000);
  EXPECT_EQ(counter_.count.load(), frozen);
  EXPECT_EQ(ResumeThread(thread_), 2u);
  usleep(20000);
  EXPECT_EQ(counter_.count.load(), frozen);
  EXPECT_EQ(ResumeThread(thread_), 1u);
  EXPECT_TRUE(WaitForCount(frozen + 3));
  // Running again: no registers to read, nothing to resume.
  EXPECT_FALSE(GetThreadContext(thread_, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ResumeThread(thread_), 0u);
}

TEST_F(ThreadSuspensionTest, RepeatedSuspensionsEachStopTheThread) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(SuspendThread(thread_), 0u) << i;
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    EXPECT_TRUE(GetThreadContext(thread_, &context));
    ASSERT_EQ(ResumeThread(thread_), 1u);
  }
  const uint64_t after = counter_.count.load();
  EXPECT_TRUE(WaitForCount(after + 3));
}

TEST_F(ThreadSuspensionTest, SuspensionNotTakenInTimeIsWithdrawn) {
  counter_.block_signal = true;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(counter_.blocked.load());
  SetSuspendTimeLimitForTesting(50);
  EXPECT_EQ(SuspendThread(thread_), kFailed);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_FULL;
  EXPECT_FALSE(GetThreadContext(thread_, &context));

  // The signal still pending reaches the thread once it unblocks it; the
  // thread must run on rather than park for the withdrawn request.
  const uint64_t before = counter_.count.load();
  counter_.unblock = true;
  EXPECT_TRUE(WaitForCount(before + 20));
  EXPECT_FALSE(counter_.blocked.load());

  // And the next suspension works as usual.
  SetSuspendTimeLimitForTesting(1000);
  ASSERT_EQ(SuspendThread(thread_), 0u);
  EXPECT_TRUE(GetThreadContext(thread_, &context));
  EXPECT_EQ(ResumeThread(thread_), 1u);
}

TEST(ThreadSuspensionErrorsTest, RefusedRequests) {
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                              GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Case {
    HANDLE thread;
    DWORD error;
  } cases[] = {
      {self, ERROR_INVALID_PARAMETER},
      {event, ERROR_INVALID_HANDLE},
      {reinterpret_cast<HANDLE>(0x7FF0), ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(SuspendThread(c.thread), kFailed);
    EXPECT_EQ(GetLastError(), c.error);
  }
  CONTEXT context = {};
  context.ContextFlags = 0x1;  // not an x86-64 part
  EXPECT_FALSE(GetThreadContext(self, &context));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ResumeThread(event), kFailed);
  CloseHandle(event);
  CloseHandle(self);
}

TEST(ThreadStackLimitsTest, LimitsHoldTheThreadsLocals) {
  // The frame's address, not a local's: a sanitizer may keep locals in a
  // stack of its own on the heap.
  const auto address = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  EXPECT_LT(low, address);
  EXPECT_LT(address, high);

  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
                              GetCurrentProcess(), &self, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ULONG_PTR handle_low = 0;
  ULONG_PTR handle_high = 0;
  ASSERT_TRUE(GetThreadStackLimits(self, &handle_low, &handle_high));
  EXPECT_LT(handle_low, address);
  EXPECT_LT(address, handle_high);
  CloseHandle(self);
}

}  // namespace
}  // namespace win32
