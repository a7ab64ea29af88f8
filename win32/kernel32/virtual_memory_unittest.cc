#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/virtual_memory.h"

namespace win32 {
namespace {

TEST(VirtualMemoryTest, AViewIsOneMappedAllocation) {
  const DWORD size = 2 * 65536 + 10;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                      PAGE_READWRITE, 0, size, nullptr);
  ASSERT_NE(section, nullptr);
  auto* view =
      static_cast<char*>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size));
  ASSERT_NE(view, nullptr);

  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(view + 5000, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.BaseAddress, view + 4096);
  EXPECT_EQ(info.AllocationBase, view);
  // From that page to the view's end, rounded up to a whole page.
  EXPECT_EQ(info.RegionSize, 2 * 65536u);
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_MAPPED);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);

  ASSERT_TRUE(UnmapViewOfFile(view));
  ASSERT_EQ(VirtualQuery(view, &info, sizeof(info)), sizeof(info));
  EXPECT_NE(info.Type, MEM_MAPPED);

  auto* read_view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(read_view, nullptr);
  ASSERT_EQ(VirtualQuery(read_view, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.Protect, PAGE_READONLY);
  EXPECT_TRUE(UnmapViewOfFile(read_view));
  EXPECT_TRUE(CloseHandle(section));
}

TEST(VirtualMemoryTest, OtherMemoryComesFromTheHostMap) {
  int on_stack = 0;
  MEMORY_BASIC_INFORMATION info;
  ASSERT_EQ(VirtualQuery(&on_stack, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_COMMIT);
  EXPECT_EQ(info.Type, MEM_PRIVATE);
  EXPECT_EQ(info.Protect, PAGE_READWRITE);
  EXPECT_LE(info.AllocationBase, info.BaseAddress);
  EXPECT_GT(info.RegionSize, 0u);

  // Page 0 is never mapped.
  ASSERT_EQ(VirtualQuery(nullptr, &info, sizeof(info)), sizeof(info));
  EXPECT_EQ(info.State, MEM_FREE);
  EXPECT_GT(info.RegionSize, 0u);

  EXPECT_EQ(VirtualQuery(&on_stack, &info, sizeof(info) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
}

}  // namespace
}  // namespace win32
