/*
 * Death tests run the out-of-memory path and match the message the machine prints for the
 * unhandled exception: its code, non-continuable flag and three arguments. Plain tests then check
 * that enabling termination sets the process-wide handler state, and that the Try allocations
 * report failure instead of ending the process.
 */
#include <csignal>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

#include "base/process/memory.h"
#include "win32/ucrt/crt_heap.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/heap.h"
#include "win32/test/sanitizer.h"

namespace base {
namespace {

// More than any machine can give.
volatile size_t g_impossible_size = SIZE_MAX / 2;

TEST(OutOfMemoryDeathTest, TheExceptionCarriesTheSizeAndCommitFigures) {
  // 1234 appears as 0x4D2; the two commit figures vary by machine, so only their hex form is
  // matched.
  EXPECT_EXIT(TerminateBecauseOutOfMemory(1234),
              testing::KilledBySignal(SIGABRT),
              "^Unhandled exception 0xE0000008 \\(flags 0x1\\) with 3 "
              "arguments: 0x4D2 0x[0-9A-F]+ 0x[0-9A-F]+\n$");
  // The allocator's own hook runs first and the same exception follows, carrying 77 as 0x4D.
  EXPECT_EXIT(OnAllocatorOutOfMemory(77), testing::KilledBySignal(SIGABRT),
              "0xE0000008 .* 0x4D ");
  // Without the page-file figures both read as all bits set.
  EXPECT_EXIT(
      {
        win32::fault::Inject("GlobalMemoryStatusEx",
                             win32::ERROR_ACCESS_DENIED);
        TerminateBecauseOutOfMemory(1);
      },
      testing::KilledBySignal(SIGABRT),
      "arguments: 0x1 0xFFFFFFFFFFFFFFFF 0xFFFFFFFFFFFFFFFF\n");
}

TEST(OutOfMemoryDeathTest, EnabledTerminationEndsFailedAllocations) {
  if (win32::test::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an "
                    "impossible size instead of failing the call";
  // operator new fails and calls the new handler, which, when no reserve can be released, raises
  // with size 0 because it never learns the requested size.
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        void* block = ::operator new(g_impossible_size);
        ::operator delete(block);
      },
      testing::KilledBySignal(SIGABRT),
      "0xE0000008 \\(flags 0x1\\) with 3 arguments: 0x0 ");
  // The run time's malloc family too, not only object allocations.
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        win32::free(win32::malloc(g_impossible_size));
      },
      testing::KilledBySignal(SIGABRT), "0xE0000008 .* arguments: 0x0 ");
  EXPECT_EXIT(
      {
        EnableTerminationOnOutOfMemory();
        win32::_aligned_free(win32::_aligned_malloc(g_impossible_size, 16));
      },
      testing::KilledBySignal(SIGABRT), "0xE0000008 .* arguments: 0x0 ");
}

TEST(OutOfMemoryTest, EnablingSetsTheNewModeAndHeapTermination) {
  EnableTerminationOnOutOfMemory();
  EXPECT_EQ(win32::_query_new_mode(), 1);
  EXPECT_NE(std::get_new_handler(), nullptr);
  // Resets both process-wide settings after checking them, so later tests in this process allocate
  // normally.
  std::set_new_handler(nullptr);
  win32::_set_new_mode(0);

  EnableTerminationOnHeapCorruption();
  EXPECT_TRUE(win32::HeapTerminationOnCorruptionEnabledForTesting());
}

TEST(OutOfMemoryTest, UncheckedAllocationsReportFailure) {
  if (win32::test::kSanitizerAllocator)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on an "
                    "impossible size instead of failing the call";
  // Seeded non-null so the check proves that a failed TryMalloc writes null.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(TryMalloc(g_impossible_size, &block));
  EXPECT_EQ(block, nullptr);
  ASSERT_TRUE(TryMalloc(16, &block));
  ASSERT_NE(block, nullptr);
  UncheckedFree(block);

  ASSERT_TRUE(TryAlignedAlloc(100, 64, &block));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  UncheckedFree(block);
  EXPECT_FALSE(TryAlignedAlloc(g_impossible_size, 64, &block));
  EXPECT_EQ(block, nullptr);
}

}  // namespace
}  // namespace base
