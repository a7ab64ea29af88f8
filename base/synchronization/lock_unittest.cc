#include "base/synchronization/lock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/synchronization/lock_impl.h"
#include "base/tier_hooks.h"

namespace base {
namespace {

// These tests drive the lock's own calls in orders that the thread-safety
// analysis rejects by design: a try whose result a check asserts, and the
// platform lock taken under the lock's back through the contended-wait hook.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

// A global lock needs no constructor to run.
constinit Lock g_static_lock;

TEST(LockTest, ExcludesOtherThreads) {
  Lock lock;
  int64_t counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        AutoLock hold(lock);
        // A read and a write that would interleave without the lock.
        const int64_t value = counter;
        counter = value + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(LockTest, TryFailsWhileAnotherThreadHolds) {
  g_static_lock.Acquire();
  bool acquired = true;
  std::thread([&] {
    acquired = g_static_lock.Try();
    AutoTryLock try_lock(g_static_lock);
    EXPECT_FALSE(try_lock.is_acquired());
  }).join();
  EXPECT_FALSE(acquired);
  // Not recursive: the holder's own try fails too.
  EXPECT_FALSE(g_static_lock.Try());
  g_static_lock.Release();

  std::thread([&] {
    AutoTryLock try_lock(g_static_lock);
    acquired = try_lock.is_acquired();
  }).join();
  EXPECT_TRUE(acquired);
  // The try lock released it on the way out.
  EXPECT_TRUE(g_static_lock.Try());
  g_static_lock.Release();
}

TEST(LockTest, AutoUnlockLetsAnotherThreadIn) {
  Lock lock;
  std::atomic<bool> other_done{false};
  AutoLock hold(lock);
  std::thread other([&] {
    AutoLock inner(lock);
    other_done = true;
  });
  {
    AutoUnlock release(lock);
    other.join();
  }
  EXPECT_TRUE(other_done);
  // Held again after the unlock scope.
  std::thread([&] { EXPECT_FALSE(lock.Try()); }).join();
}

std::atomic<int> g_contended_waits{0};

void CountingWait(win32::SRWLOCK* lock) {
  ++g_contended_waits;
  win32::AcquireSRWLockExclusive(lock);
}

TEST(LockTest, OnlyContendedAcquisitionsWaitThroughTheInstalledFunction) {
  internal::LockImpl::SetContendedAcquireFunction(&CountingWait);
  Lock lock;
  { AutoLock hold(lock); }
  EXPECT_EQ(g_contended_waits, 0);

  lock.Acquire();
  std::thread waiter([&] { AutoLock hold(lock); });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_contended_waits == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  lock.Release();
  waiter.join();
  EXPECT_EQ(g_contended_waits, 1);
  InstallTierHooks();
}

}  // namespace
}  // namespace base
