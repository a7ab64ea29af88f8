#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"
#include "win32/test/sanitizer.h"
#include "win32/test/scoped_machine.h"

extern char** environ;

namespace win32 {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- SRW lock and condition variable

// These tests drive the lock calls themselves, in orders that the
// thread-safety analysis rejects by design: a try whose result a check
// asserts, holds taken in one thread's function and let go in another's,
// shared and exclusive holds of one lock in one test.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

TEST(SrwLockTest, ExclusiveAcquisitionsDoNotOverlap) {
  SRWLOCK lock = SRWLOCK_INIT;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AcquireSRWLockExclusive(&lock);
        ++counter;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 80000);
}

TEST(SrwLockTest, TryAcquireRespectsModes) {
  SRWLOCK lock;
  InitializeSRWLock(&lock);
  ASSERT_TRUE(TryAcquireSRWLockShared(&lock));
  EXPECT_TRUE(TryAcquireSRWLockShared(&lock));  // readers share
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockShared(&lock);
  ReleaseSRWLockShared(&lock);
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&lock));
  EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  EXPECT_EQ(lock.Ptr, nullptr);  // released means zero again
}

TEST(SrwLockTest, WriterWaitsForReadersAndWakesWhenTheyLeave) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockShared(&lock);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    AcquireSRWLockExclusive(&lock);
    writer_in = true;
    ReleaseSRWLockExclusive(&lock);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(writer_in);
  ReleaseSRWLockShared(&lock);
  writer.join();
  EXPECT_TRUE(writer_in);
}

// Readers asleep behind a writer must all get in together once it leaves:
// each waits inside the lock for the others.
TEST(SrwLockTest, SleepingReadersShareTheLockOnceTheWriterLeaves) {
  SRWLOCK lock = SRWLOCK_INIT;
  AcquireSRWLockExclusive(&lock);
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<int> met{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      AcquireSRWLockShared(&lock);
      ++inside;
      const int64_t deadline = NowMs() + 5000;
      while (inside < kReaders && NowMs() < deadline) std::this_thread::yield();
      if (inside == kReaders) ++met;
      ReleaseSRWLockShared(&lock);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside, 0);
  ReleaseSRWLockExclusive(&lock);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(met, kReaders);
  EXPECT_EQ(lock.Ptr, nullptr);
}

// Writers and readers hammering one lock: writers never overlap anyone, and
// every thread finishes (a lost wake-up would leave one asleep for good).
TEST(SrwLockTest, MixedContentionKeepsExclusionAndLosesNoWakeUp) {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<int> readers_in{0};
  std::atomic<bool> overlap{false};
  int64_t writes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t);
      for (int i = 0; i < 20000; ++i) {
        if (random() % 4 == 0) {
          AcquireSRWLockShared(&lock);
          ++readers_in;
          std::this_thread::yield();
          --readers_in;
          ReleaseSRWLockShared(&lock);
        } else {
          AcquireSRWLockExclusive(&lock);
          if (readers_in != 0) overlap = true;
          ++writes;
          if (i % 64 == 0) std::this_thread::yield();
          ReleaseSRWLockExclusive(&lock);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_GT(writes, 0);
  EXPECT_EQ(lock.Ptr, nullptr);
}

// Threads that give up spinning behind a writer that took a free lock and
// sleep must be woken by its release: holds long enough to send the waiters
// to sleep alternate with short ones that they contend for, and every
// thread finishes with the count intact.
TEST(SrwLockTest, SleepersBehindAnUncontendedWriterAreWoken) {
  SRWLOCK lock = SRWLOCK_INIT;
  int64_t counter = 0;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        AcquireSRWLockExclusive(&lock);
        if (inside.exchange(true)) overlap = true;
        ++counter;
        if (random() % 64 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        inside = false;
        ReleaseSRWLockExclusive(&lock);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(lock.Ptr, nullptr);
}

// Waiters spin with growing gaps between reads, so a thread that releases
// and takes the lock again at once usually wins it. That may cost the
// waiters time but must not shut them out: writers and a reader that want
// the lock a few hundred times each get it while two threads take it back
// in a tight loop for as long as they wait.
TEST(SrwLockTest, WaitersGetInPastThreadsThatRetakeAtOnce) {
  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> stop{false};
  std::atomic<int> writers_in{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> hogs;
  for (int t = 0; t < 2; ++t) {
    hogs.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        AcquireSRWLockExclusive(&lock);
        if (writers_in.fetch_add(1) != 0) overlap = true;
        writers_in.fetch_sub(1);
        ReleaseSRWLockExclusive(&lock);
      }
    });
  }
  constexpr int kWaits = 300;
  std::atomic<int> waiters_done{0};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 3; ++t) {
    waiters.emplace_back([&, t] {
      for (int i = 0; i < kWaits; ++i) {
        if (t == 0) {
          AcquireSRWLockShared(&lock);
          if (writers_in.load() != 0) overlap = true;
          ReleaseSRWLockShared(&lock);
        } else {
          AcquireSRWLockExclusive(&lock);
          if (writers_in.fetch_add(1) != 0) overlap = true;
          writers_in.fetch_sub(1);
          ReleaseSRWLockExclusive(&lock);
        }
        // Off the lock for a moment, as a real caller would be.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      ++waiters_done;
    });
  }
  const int64_t deadline = NowMs() + 30000;
  while (waiters_done.load() < 3 && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool all_got_in = waiters_done.load() == 3;
  stop = true;
  for (auto& hog : hogs) hog.join();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_TRUE(all_got_in);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(lock.Ptr, nullptr);
}

// One sleeper at a time behind a writer that took the lock free: whether it
// marks itself before the release or just after, it gets the lock.
TEST(SrwLockTest, OneSleeperBehindAFreshWriterGetsTheLock) {
  SRWLOCK lock = SRWLOCK_INIT;
  for (int round = 0; round < 200; ++round) {
    AcquireSRWLockExclusive(&lock);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      AcquireSRWLockExclusive(&lock);
      got = true;
      ReleaseSRWLockExclusive(&lock);
    });
    // From no wait at all to one long enough for the waiter to sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 40));
    ReleaseSRWLockExclusive(&lock);
    waiter.join();
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(lock.Ptr, nullptr);
}

// Readers, writers and try-locks of both modes from more threads than the
// machine has cores, over many fresh locks: short holds alternate with
// holds long enough to send the waiters to sleep, so releases keep meeting
// threads that are just marking themselves as sleepers. Every release must
// see such a mark; one that overwrites it leaves a thread asleep on a free
// lock, for good once the others are done. The test waits a bounded time
// for every thread to finish, then fails and wakes whatever still sleeps on
// the lock word so that the threads can be joined instead of hanging the
// run.
TEST(SrwLockTest, MixedModesAndTriesAcrossManyThreadsLoseNoWakeUp) {
  constexpr int kThreads = 16;
  // The sanitizers slow every atomic access many times over.
  constexpr int kRounds = test::kSanitizerAllocator ? 30 : 200;
  constexpr int kOperations = 300;
  for (int round = 0; round < kRounds; ++round) {
    SRWLOCK lock = SRWLOCK_INIT;
    std::atomic<int> writers_in{0};
    std::atomic<int> readers_in{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> finished{0};
    int64_t writes = 0;
    int64_t expected_writes[kThreads] = {};
    // Mostly as short as a waiter's spin or shorter; now and then long
    // enough that the waiters sleep, or cut short by the scheduler.
    const auto hold = [](std::minstd_rand& random) {
      const unsigned pick = random() % 64;
      if (pick == 0) {
        std::this_thread::yield();
      } else if (pick < 4) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
          __builtin_ia32_pause();
        }
      } else {
        for (unsigned i = pick * 4; i > 0; --i) __builtin_ia32_pause();
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(round * kThreads + t + 1);
        for (int i = 0; i < kOperations; ++i) {
          const unsigned kind = random() % 8;
          const bool exclusive = kind < 4 || kind == 6;
          bool held;
          if (kind < 4) {
            AcquireSRWLockExclusive(&lock);
            held = true;
          } else if (kind < 6) {
            AcquireSRWLockShared(&lock);
            held = true;
          } else if (kind == 6) {
            held = TryAcquireSRWLockExclusive(&lock);
          } else {
            held = TryAcquireSRWLockShared(&lock);
          }
          if (!held) continue;
          if (exclusive) {
            if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) {
              overlap = true;
            }
            ++writes;
            ++expected_writes[t];
            hold(random);
            writers_in.fetch_sub(1);
            ReleaseSRWLockExclusive(&lock);
          } else {
            readers_in.fetch_add(1);
            if (writers_in.load() != 0) overlap = true;
            hold(random);
            readers_in.fetch_sub(1);
            ReleaseSRWLockShared(&lock);
          }
        }
        ++finished;
      });
    }
    const int64_t deadline = NowMs() + 20000;
    while (finished.load() < kThreads && NowMs() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool all_finished = finished.load() == kThreads;
    EXPECT_TRUE(all_finished) << "round " << round << ": "
                              << kThreads - finished.load()
                              << " threads still wait on the lock";
    // Only after a failure: a thread that lost its wake-up sleeps on the
    // lock word; wake it again and again until everyone is done.
    while (finished.load() < kThreads) {
      syscall(SYS_futex, &lock.Ptr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& thread : threads) thread.join();
    if (!all_finished) break;
    int64_t sum = 0;
    for (int64_t count : expected_writes) sum += count;
    EXPECT_EQ(writes, sum);
    EXPECT_FALSE(overlap);
    EXPECT_EQ(lock.Ptr, nullptr);
  }
}

TEST(ConditionVariableTest, TimesOutWithErrorTimeout) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  for (DWORD ms : {0u, 20u}) {
    AcquireSRWLockExclusive(&lock);
    SetLastError(0);
    const int64_t start = NowMs();
    EXPECT_FALSE(SleepConditionVariableSRW(&cv, &lock, ms, 0));
    EXPECT_GE(NowMs() - start, ms);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    // The lock is held again.
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    ReleaseSRWLockExclusive(&lock);
  }
}

// Two threads hand a turn back and forth many times, each waking the other
// with a single wake-up: one lost wake-up would hang the test.
TEST(ConditionVariableTest, HandOffsLoseNoWakeUp) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  int turn = 0;
  constexpr int kRounds = 20000;
  auto player = [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      AcquireSRWLockExclusive(&lock);
      while (turn % 2 != me) SleepConditionVariableSRW(&cv, &lock, INFINITE, 0);
      ++turn;
      ReleaseSRWLockExclusive(&lock);
      WakeConditionVariable(&cv);
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(turn, 2 * kRounds);
  // No waiter is left counted once everyone has returned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cv.Ptr) >> 32, 0u);
}

TEST(ConditionVariableTest, WakeAllReleasesEveryWaiter) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv;
  InitializeConditionVariable(&cv);
  int generation = 0;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, shared = i == 0] {
      if (shared) {
        AcquireSRWLockShared(&lock);
      } else {
        AcquireSRWLockExclusive(&lock);
      }
      while (generation == 0) {
        SleepConditionVariableSRW(&cv, &lock, INFINITE,
                                  shared ? CONDITION_VARIABLE_LOCKMODE_SHARED
                                         : 0);
      }
      if (shared) {
        ReleaseSRWLockShared(&lock);
        AcquireSRWLockExclusive(&lock);
      }
      ++woken;
      ReleaseSRWLockExclusive(&lock);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AcquireSRWLockExclusive(&lock);
  generation = 1;
  WakeAllConditionVariable(&cv);
  ReleaseSRWLockExclusive(&lock);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 3);
}

TEST(ConditionVariableTest, WakeOneEndsAWait) {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool ready = false;
  std::thread waiter([&] {
    AcquireSRWLockExclusive(&lock);
    while (!ready) {
      EXPECT_TRUE(SleepConditionVariableSRW(&cv, &lock, 10000, 0));
    }
    ReleaseSRWLockExclusive(&lock);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  AcquireSRWLockExclusive(&lock);
  ready = true;
  ReleaseSRWLockExclusive(&lock);
  WakeConditionVariable(&cv);
  waiter.join();
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// ---- Events and waits

class WaitTest : public test::MachineTest {
 protected:
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }
  HANDLE Event(bool manual, bool initial, const char16_t* name = nullptr) {
    HANDLE handle = CreateEventW(nullptr, manual, initial, name);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  std::vector<HANDLE> handles_;
};

TEST_F(WaitTest, LowestSignalledIndexWins) {
  HANDLE events[4] = {Event(true, false), Event(true, true), Event(false, true),
                      Event(true, true)};
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  // The auto-reset event was consumed by that wait.
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_TIMEOUT);
}

TEST_F(WaitTest, AutoResetEventIsConsumedOnlyBySatisfiedWaits) {
  HANDLE automatic = Event(false, true);
  HANDLE unset = Event(true, false);
  HANDLE both[2] = {automatic, unset};
  // A wait-all that cannot be satisfied leaves the signal alone.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  // A manual-reset event stays signalled.
  SetEvent(unset);
  EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(unset, 0), WAIT_OBJECT_0);
}

TEST_F(WaitTest, WaitAllNeedsEveryObjectAndConsumesAll) {
  HANDLE a = Event(false, false);
  HANDLE b = Event(false, false);
  HANDLE both[2] = {a, b};
  // Taken before the setter starts: a main thread held up after starting
  // it would otherwise see less than the setter's 40 ms.
  const int64_t start = NowMs();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
  EXPECT_GE(NowMs() - start, 35);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST_F(WaitTest, SetEventWakesOneAutoResetWaiterPerSignal) {
  HANDLE event = Event(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 60000) == WAIT_OBJECT_0) ++woken;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  SetEvent(event);
  for (int wait = 0; woken == 0 && wait < 30000; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The other waiter stays asleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 1);
  SetEvent(event);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, 2);
}

// A thread that waits for an event alone and one that waits for it among
// other objects are woken by different means; each signal must still
// satisfy exactly one of them.
TEST_F(WaitTest, SignalsReachSoleAndSharedWaitersOfOneEvent) {
  HANDLE event = Event(false, false);
  HANDLE never = Event(true, false);
  std::atomic<int> woken{0};
  std::thread sole([&] {
    if (WaitForSingleObject(event, 60000) == WAIT_OBJECT_0) ++woken;
  });
  std::thread shared([&] {
    HANDLE both[2] = {never, event};
    if (WaitForMultipleObjects(2, both, FALSE, 60000) == WAIT_OBJECT_0 + 1) {
      ++woken;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int signal = 1; signal <= 2; ++signal) {
    SetEvent(event);
    for (int wait = 0; woken < signal && wait < 30000; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(woken, signal);
  }
  sole.join();
  shared.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Two threads hand a turn back and forth many times; a lost wake-up shows
// as a wait that times out. One side waits for its event alone or among
// other objects.
TEST_F(WaitTest, PingPongLosesNoWakeUp) {
  for (bool among_others : {false, true}) {
    SCOPED_TRACE(among_others ? "among others" : "alone");
    HANDLE ping = Event(false, false);
    HANDLE pong = Event(false, false);
    HANDLE never = Event(true, false);
    constexpr int kRounds = 20000;
    std::atomic<int> failures{0};
    std::thread partner([&] {
      HANDLE set[2] = {never, ping};
      for (int i = 0; i < kRounds; ++i) {
        const DWORD result = among_others
                                 ? WaitForMultipleObjects(2, set, FALSE, 10000)
                                 : WaitForSingleObject(ping, 10000);
        if (result != (among_others ? WAIT_OBJECT_0 + 1 : WAIT_OBJECT_0)) {
          ++failures;
          return;
        }
        SetEvent(pong);
      }
    });
    for (int i = 0; i < kRounds && failures == 0; ++i) {
      SetEvent(ping);
      if (WaitForSingleObject(pong, 10000) != WAIT_OBJECT_0) ++failures;
    }
    partner.join();
    EXPECT_EQ(failures, 0);
  }
}

// A lone wait, even one that only tests the state, must leave the event
// ready to wake a later wait over several objects that includes it.
TEST_F(WaitTest, WaitAmongOthersIsWokenAfterEarlierLoneWaits) {
  struct {
    const char* name;
    bool initial;
    DWORD lone_ms;
    DWORD lone_result;
  } cases[] = {
      {"test that found nothing", false, 0, WAIT_TIMEOUT},
      {"wait that timed out", false, 2, WAIT_TIMEOUT},
      {"test that took the signal", true, 0, WAIT_OBJECT_0},
      {"wait that took the signal", true, 1000, WAIT_OBJECT_0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE event = Event(false, c.initial);
    HANDLE never = Event(true, false);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(WaitForSingleObject(event, c.lone_ms), c.lone_result);
      if (c.initial) SetEvent(event);
    }
    if (c.initial) ResetEvent(event);
    DWORD result = WAIT_FAILED;
    int64_t woken_at = 0;
    std::thread waiter([&] {
      HANDLE both[2] = {never, event};
      // A missed wake-up would still end at the timeout, which finds the
      // signal: the time tells them apart.
      result = WaitForMultipleObjects(2, both, FALSE, 5000);
      woken_at = NowMs();
    });
    // Long enough for the waiter to be asleep when the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t signaled_at = NowMs();
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_LT(woken_at - signaled_at, 2000);
  }
}

// The ways a thread takes an automatic event's signal in the test below;
// they sleep by different means and some test the event alone first.
enum class WaitKind {
  kAlone,
  kAmongOthers,
  kAllWithSignaledEvent,
  kTestThenAmongOthers,
  kSpin,
  kKinds,
};

// Takes |event|'s signal in the way |kind| names; false when none came
// within |patience_ms|. |never| stays unsignalled and |always| signalled.
bool TakeSignal(WaitKind kind, HANDLE event, HANDLE never, HANDLE always,
                DWORD patience_ms) {
  HANDLE any[2] = {never, event};
  HANDLE all[2] = {event, always};
  switch (kind) {
  case WaitKind::kAlone:
    return WaitForSingleObject(event, patience_ms) == WAIT_OBJECT_0;
  case WaitKind::kAmongOthers:
    return WaitForMultipleObjects(2, any, FALSE, patience_ms) ==
           WAIT_OBJECT_0 + 1;
  case WaitKind::kAllWithSignaledEvent:
    return WaitForMultipleObjects(2, all, TRUE, patience_ms) == WAIT_OBJECT_0;
  case WaitKind::kTestThenAmongOthers:
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ||
           WaitForMultipleObjects(2, any, FALSE, patience_ms) ==
               WAIT_OBJECT_0 + 1;
  case WaitKind::kSpin: {
    const int64_t deadline = NowMs() + patience_ms;
    while (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) {
      if (NowMs() > deadline) return false;
      sched_yield();
    }
    return true;
  }
  case WaitKind::kKinds:
    break;
  }
  return false;
}

// A short random pause, so that a signal lands now before a waiter's look,
// now between its look and its sleep, now while it sleeps.
void RandomPause(std::minstd_rand& random) {
  switch (random() % 4) {
  case 0:
    return;
  case 1:
    sched_yield();
    return;
  case 2: {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::nanoseconds(random() % 20000);
    while (std::chrono::steady_clock::now() < until) {
    }
    return;
  }
  default:
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
  }
}

// One thread hands turns to one or two takers of an automatic event, each
// taking every turn in a randomly chosen way, and waits for the turn to come
// back. A lost wake-up leaves every taker asleep on a signalled event until
// its wait runs out (and then finds the signal): the turn comes back late.
TEST_F(WaitTest, MixedWaitKindsLoseNoSignal) {
  constexpr int kRounds = 10000;
  constexpr DWORD kPatienceMs = 10000;
  constexpr DWORD kTurnMs = 3000;
  constexpr int kKinds = static_cast<int>(WaitKind::kKinds);
  for (int takers : {1, 2}) {
    SCOPED_TRACE(takers);
    HANDLE ping = Event(false, false);
    HANDLE pong = Event(false, false);
    HANDLE never = Event(true, false);
    HANDLE always = Event(true, true);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < takers; ++t) {
      threads.emplace_back([&, seed = t + 1] {
        std::minstd_rand random(seed);
        for (;;) {
          const auto kind = static_cast<WaitKind>(random() % kKinds);
          if (!TakeSignal(kind, ping, never, always, kPatienceMs)) {
            ++failures;
            return;
          }
          ++taken;
          // Read before the turn goes back: the last regular turn cannot
          // see the stop that follows it.
          const bool last = stop.load();
          RandomPause(random);
          SetEvent(pong);
          if (last) return;
        }
      });
    }
    std::minstd_rand random(100 + takers);
    for (int i = 0; i < kRounds && failures == 0; ++i) {
      RandomPause(random);
      SetEvent(ping);
      const auto kind = static_cast<WaitKind>(random() % kKinds);
      if (!TakeSignal(kind, pong, never, always, kTurnMs)) {
        ADD_FAILURE() << "turn " << i << " never came back";
        ++failures;
      }
    }
    stop = true;
    // One last turn for each taker, which ends it.
    for (int t = 0; t < takers; ++t) {
      SetEvent(ping);
      WaitForSingleObject(pong, kPatienceMs);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    if (failures == 0) {
      EXPECT_EQ(taken, kRounds + takers);
    }
  }
}

TEST_F(WaitTest, TimeoutsLastAtLeastTheirTime) {
  HANDLE event = Event(true, false);
  const int64_t start = NowMs();
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  EXPECT_GE(NowMs() - start, 50);
}

TEST_F(WaitTest, BadArgumentsFail) {
  HANDLE event = Event(true, true);
  struct Case {
    DWORD count;
    std::vector<HANDLE> handles;
    BOOL wait_all;
    DWORD error;
  } cases[] = {
      {0, {event}, FALSE, ERROR_INVALID_PARAMETER},
      {65, std::vector<HANDLE>(65, event), FALSE, ERROR_INVALID_PARAMETER},
      {2, {event, event}, TRUE, ERROR_INVALID_PARAMETER},
      {1, {reinterpret_cast<HANDLE>(0x7770)}, FALSE, ERROR_INVALID_HANDLE},
      {2, {event, nullptr}, FALSE, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.wait_all, 0),
              WAIT_FAILED)
        << c.count;
    EXPECT_EQ(GetLastError(), c.error) << c.count;
  }
  // INVALID_HANDLE_VALUE is the current-process pseudo-handle: a process
  // never sees itself end.
  const HANDLE self = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForMultipleObjects(1, &self, FALSE, 0), WAIT_TIMEOUT);
  // The same object twice is fine for a wait-any, and 64 objects too.
  std::vector<HANDLE> many(64, event);
  EXPECT_EQ(WaitForMultipleObjects(64, many.data(), FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(SetEvent(reinterpret_cast<HANDLE>(0x7770)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(WaitTest, NamedEventsAreSharedByName) {
  HANDLE first = Event(false, false, u"Local\\kobj-named");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  SetLastError(ERROR_INVALID_DATA);
  HANDLE second = Event(true, true, u"kobj-named");
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The existing event keeps its own reset mode and state.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  SetEvent(second);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);  // auto-reset
  // Names are case-sensitive, and Global\ is another namespace.
  Event(true, false, u"KOBJ-NAMED");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  Event(true, false, u"Global\\kobj-named");
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Opening needs an existing name; a wait-all refuses one object twice.
  HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, u"kobj-named");
  ASSERT_NE(opened, nullptr);
  handles_.push_back(opened);
  HANDLE twice[2] = {first, opened};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"kobj-missing"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::u16string too_long(300, u'x');
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, too_long.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(WaitTest, NamedEventDisappearsWithItsLastHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, u"kobj-transient");
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                              &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(event);
  // The duplicate keeps the event alive.
  HANDLE reopened = OpenEventW(SYNCHRONIZE, FALSE, u"kobj-transient");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(WaitForSingleObject(reopened, 0), WAIT_OBJECT_0);
  CloseHandle(reopened);
  CloseHandle(duplicate);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"kobj-transient"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WaitTest, MixedWaitWakesForLocalAndNamedObjects) {
  HANDLE named = Event(false, false, u"kobj-mixed");
  HANDLE local = Event(false, false);
  HANDLE both[2] = {named, local};
  for (HANDLE target : {local, named}) {
    // Woken by the change, not by the periodic re-check 250 ms into the
    // wait: a lost wake-up makes every round that slow, while a loaded
    // machine slows only some, so the quickest round tells.
    int64_t quickest = INT64_MAX;
    for (int round = 0; round < 5; ++round) {
      std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetEvent(target);
      });
      const int64_t start = NowMs();
      EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000),
                target == named ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1);
      quickest = std::min(quickest, NowMs() - start);
      setter.join();
    }
    EXPECT_LT(quickest, 245);
  }
}

// An object signalled from outside the process's calls, as a process that
// ends is: readable descriptor, no wake-up of its own. It counts how often
// waits look at it.
class DescriptorObject : public WaitableObject {
 public:
  DescriptorObject() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~DescriptorObject() override { close(fd_); }
  ObjectType type() const override { return ObjectType::kOther; }
  bool IsSignaledLocked(DWORD) override {
    ++looks;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  int WaitDescriptor() const override { return fd_; }
  void Signal() {
    const uint64_t one = 1;
    ASSERT_EQ(write(fd_, &one, sizeof(one)), 8);
  }
  std::atomic<int> looks{0};

 private:
  const int fd_;
};

TEST_F(WaitTest, DescriptorObjectsWakeTheWaitWithoutPolling) {
  // Alone, beside a local event and beside a named (machine-wide) one: the
  // wait sleeps until the descriptor turns readable and looks at the object
  // only a few times, where looking every few milliseconds over the 300 ms
  // would look dozens of times.
  const char* const kCases[] = {"alone", "local", "named"};
  for (const char* with : kCases) {
    SCOPED_TRACE(with);
    auto object = std::make_shared<DescriptorObject>();
    HANDLE handles[2] = {InsertHandle(object, SYNCHRONIZE), nullptr};
    handles_.push_back(handles[0]);
    DWORD count = 1;
    if (!strcmp(with, "local")) handles[count++] = Event(false, false);
    if (!strcmp(with, "named")) {
      handles[count++] = Event(false, false, u"kobj-descriptor-wait");
    }
    const int64_t start = NowMs();
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      object->Signal();
    });
    EXPECT_EQ(WaitForMultipleObjects(count, handles, FALSE, 30000),
              WAIT_OBJECT_0);
    const int64_t took = NowMs() - start;
    signaller.join();
    EXPECT_GE(took, 250);
    EXPECT_LE(object->looks.load(), 5);
  }
}

TEST_F(WaitTest, SleepWaitsAtLeastItsTime) {
  const int64_t start = NowMs();
  Sleep(30);
  EXPECT_GE(NowMs() - start, 30);
  EXPECT_EQ(SleepEx(1, TRUE), 0u);
  Sleep(0);
  SwitchToThread();
}

// ---- Across processes

int RunChild(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string path = WIN32_KOBJ_CHILD_PATH;
  argv.push_back(path.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) !=
      0) {
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WaitTest, NamedEventSignalledByAnotherProcess) {
  HANDLE event = Event(false, false, u"Local\\kobj-cross");
  std::thread child([] { EXPECT_EQ(RunChild({"signal", "kobj-cross"}), 0); });
  EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
  child.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST_F(WaitTest, WaiterInAnotherProcessIsWoken) {
  HANDLE event = Event(true, false, u"kobj-wake-child");
  std::atomic<int> result{-1};
  std::thread child([&] {
    result = RunChild({"wait", "kobj-wake-child", "20000"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetEvent(event);
  child.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(RunChild({"wait", "kobj-missing-signal", "30"}), 1);
}

TEST_F(WaitTest, DeadProcessReferencesAreReclaimed) {
  ASSERT_EQ(RunChild({"hold", "kobj-held"}), 0);
  HANDLE event = Event(true, false, u"kobj-held");
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace win32
