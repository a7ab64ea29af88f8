#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/page_allocator.h"
#include "corvane/random.h"
#include "corvane/spinning_mutex.h"
#include "win32/errors.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/test/machine_access.h"

namespace corvane {
namespace {

win32::DWORD StateAt(uintptr_t address) {
  win32::MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(win32::VirtualQuery(reinterpret_cast<void*>(address), &info,
                                sizeof(info)),
            sizeof(info));
  return info.State;
}

TEST(PageAllocatorTest, AlignedReservations) {
  const uint64_t before = GetReservedBytes();
  constexpr size_t k32GiB = size_t{32} << 30;
  const uintptr_t huge = ReserveAlignedPages(0, k32GiB, k32GiB, 0, 0);
  ASSERT_NE(huge, 0u);
  EXPECT_EQ(huge % k32GiB, 0u);
  EXPECT_EQ(GetReservedBytes(), before + k32GiB);
  FreePages(huge, k32GiB);
  EXPECT_EQ(GetReservedBytes(), before);
  // An offset inside the alignment is kept.
  const uintptr_t offset =
      ReserveAlignedPages(0, 1 << 20, 1 << 20, 65536, kPageReadWrite);
  ASSERT_NE(offset, 0u);
  EXPECT_EQ(offset % (1 << 20), 65536u);
  memset(reinterpret_cast<void*>(offset), 1, 1 << 20);
  FreePages(offset, 1 << 20);
}

TEST(PageAllocatorTest, CommitDecommitAndDiscard) {
  const uintptr_t base = AllocPages(0, 65536, kPageInaccessible);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(StateAt(base), win32::MEM_RESERVE);
  EXPECT_TRUE(SetSystemPagesAccess(base, 8192, kPageReadWrite));
  EXPECT_EQ(StateAt(base), win32::MEM_COMMIT);
  reinterpret_cast<char*>(base)[0] = 5;
  // Access value 0 decommits.
  EXPECT_TRUE(SetSystemPagesAccess(base, 8192, 0));
  EXPECT_EQ(StateAt(base), win32::MEM_RESERVE);
  EXPECT_TRUE(TryRecommitSystemPages(base, 8192, kPageReadWrite));
  EXPECT_EQ(reinterpret_cast<char*>(base)[0], 0);
  // Discarding falls back to resetting when the system cannot discard.
  win32::fault::Inject("DiscardVirtualMemory", win32::ERROR_NOT_SUPPORTED);
  DiscardPages(base, 4096);
  win32::fault::ClearAll();
  EXPECT_EQ(StateAt(base), win32::MEM_COMMIT);
  // A refused commit: the Try form says so; the checked one ends the
  // process as out of memory at the commit limit.
  win32::fault::Inject("VirtualAlloc", win32::ERROR_COMMITMENT_LIMIT,
                       u"MEM_COMMIT");
  EXPECT_FALSE(TryRecommitSystemPages(base + 8192, 4096, kPageReadWrite));
  EXPECT_DEATH(SetSystemPagesAccess(base + 8192, 4096, kPageReadWrite),
               "0xE0000008");
  win32::fault::ClearAll();
  FreePages(base, 65536);
}

TEST(PageAllocatorTest, FailedReservationsLeaveTheirError) {
  win32::fault::Inject("VirtualAlloc", win32::ERROR_COMMITMENT_MINIMUM,
                       u"MEM_RESERVE");
  EXPECT_EQ(AllocPages(0, 65536, kPageInaccessible), 0u);
  EXPECT_EQ(GetLastReservationError(), win32::ERROR_COMMITMENT_MINIMUM);
  win32::fault::ClearAll();
}

TEST(PageAllocatorTest, RandomPageBasesAreHighAndAligned) {
  for (int i = 0; i < 1000; ++i) {
    const uintptr_t base = RandomPageBase();
    EXPECT_GE(base, uintptr_t{0x80000000});
    EXPECT_EQ(base % 65536, 0u);
  }
}

TEST(RandomTest, XorShiftSequence) {
  AllocatorRandomGenerator generator;
  generator.words[0] = 1;
  generator.words[1] = 2;
  // Worked by hand from the recurrence with shifts 23, 17 and 26.
  uint64_t s0 = 1;
  uint64_t s1 = 2;
  for (int i = 0; i < 5; ++i) {
    const uint64_t t = s0 ^ (s0 << 23);
    const uint64_t next = t ^ s1 ^ (t >> 17) ^ (s1 >> 26);
    const uint32_t expected = static_cast<uint32_t>((next + s1) >> 32);
    s0 = s1;
    s1 = next;
    EXPECT_EQ(generator.Next(), expected) << i;
  }
  EXPECT_EQ(generator.words[0], s0);
  EXPECT_EQ(generator.words[1], s1);
}

TEST(RandomTest, TheProcessGeneratorIsSeededOnce) {
  RandomValue();
  const int calls = RandBytesCallsForTesting();
  for (int i = 0; i < 100; ++i) RandomValue();
  EXPECT_EQ(RandBytesCallsForTesting(), calls);
}

TEST(SpinningMutexTest, UncontendedAndLongHeld) {
  SpinningMutex lock;
  // The try's result is checked, not branched on: the analysis cannot tell
  // that the lock is held after it.
  EXPECT_TRUE(lock.TryLock());
  EXPECT_FALSE(lock.TryLock());
  lock.AssertAcquired();
  lock.Unlock();
  // Held by another thread for long: eight failed tries, then the waiter
  // blocks until the release.
  lock.Lock();
  int failed_tries = -1;
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    failed_tries = lock.LockSlow();
    lock.Unlock();
  });
  // The waiter must be trying before the release, however slowly the
  // thread starts.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  lock.Unlock();
  waiter.join();
  EXPECT_EQ(failed_tries, 8);
}

}  // namespace
}  // namespace corvane
