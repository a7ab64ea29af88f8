#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/process_memory.h"

namespace win32 {
namespace {

TEST(ProcessMemoryTest, CountersOfTheCurrentProcess) {
  PROCESS_MEMORY_COUNTERS counters = {};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                                      sizeof(counters)));
  EXPECT_EQ(counters.cb, sizeof(counters));
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
  EXPECT_GE(counters.PeakPagefileUsage, counters.PagefileUsage);
  EXPECT_EQ(counters.PeakWorkingSetSize % 1024, 0u);
}

TEST(ProcessMemoryTest, Refusals) {
  PROCESS_MEMORY_COUNTERS counters = {};
  EXPECT_FALSE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                                       sizeof(counters) - 1));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(K32GetProcessMemoryInfo(reinterpret_cast<HANDLE>(0x7ff0),
                                       &counters, sizeof(counters)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace win32
