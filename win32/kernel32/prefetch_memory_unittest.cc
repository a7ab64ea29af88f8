#include <cstdint>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/prefetch_memory.h"
#include "win32/kernel32/virtual_memory.h"

namespace win32 {
namespace {

constexpr SIZE_T kSize = 4 << 20;
constexpr SIZE_T kPage = 4096;

long MinorFaults() {
  rusage usage = {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Writes one byte per page; the faults the writes took. The writes are kept
// out of the sanitizers' sight: a sanitizer records each checked access in
// shadow memory of its own, and the first access to each shadow page faults
// too, prefetched range or not. Those faults are the sanitizer's, not the
// range's, and would make a prefetched range look cold.
__attribute__((no_sanitize("address", "thread"))) long
TouchFaults(uint8_t* memory, SIZE_T size) {
  const long before = MinorFaults();
  for (SIZE_T i = 0; i < size; i += kPage)
    reinterpret_cast<volatile uint8_t*>(memory)[i] = 1;
  return MinorFaults() - before;
}

TEST(PrefetchVirtualMemoryTest, CommittedPagesComeInWritable) {
  auto* cold = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  auto* warm = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(cold && warm);
  // An unaligned start and length still cover every page they touch.
  const WIN32_MEMORY_RANGE_ENTRY range = {warm + 100, kSize - 200};
  ASSERT_TRUE(PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0));
  const long cold_faults = TouchFaults(cold, kSize);
  const long warm_faults = TouchFaults(warm, kSize);
  EXPECT_TRUE(VirtualFree(cold, 0, MEM_RELEASE));
  EXPECT_TRUE(VirtualFree(warm, 0, MEM_RELEASE));
  // A host that backs memory with huge pages faults a few times either way.
  if (cold_faults < static_cast<long>(kSize / kPage) / 2)
    GTEST_SKIP() << "pages come in huge here: " << cold_faults << " faults";
  EXPECT_LT(warm_faults, cold_faults / 8);
}

TEST(PrefetchVirtualMemoryTest, RangesThatCannotComeInAreSkipped) {
  auto* memory = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
  ASSERT_TRUE(memory);
  auto* released = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(released);
  ASSERT_TRUE(VirtualFree(released, 0, MEM_RELEASE));
  const WIN32_MEMORY_RANGE_ENTRY ranges[] = {
      {memory, kSize}, {released, kSize}, {memory, 0}};
  EXPECT_TRUE(PrefetchVirtualMemory(GetCurrentProcess(), 3, ranges, 0));
  EXPECT_EQ(0, memory[kSize - 1]);
  EXPECT_TRUE(VirtualFree(memory, 0, MEM_RELEASE));
}

TEST(PrefetchVirtualMemoryTest, BadArguments) {
  uint8_t byte = 0;
  const WIN32_MEMORY_RANGE_ENTRY range = {&byte, 1};
  SetLastError(0);
  EXPECT_FALSE(PrefetchVirtualMemory(GetCurrentProcess(), 1, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 1));
  EXPECT_FALSE(PrefetchVirtualMemory(nullptr, 1, &range, 0));
  EXPECT_TRUE(PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0));
}

}  // namespace
}  // namespace win32
