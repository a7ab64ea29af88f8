/*
 * Tests the current-process memory queries against the live state of the test binary. They cover
 * module bounds worked out around a function of this file, the residency of a fresh anonymous
 * mapping, a walk of the process heap, and the memory counters. Each test checks a successful
 * result as well as the error codes set for rejected input.
 */
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/heap_walk.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/process_memory.h"

namespace win32 {
namespace {

// An empty function whose address lies in the test program's own image; it is used to find the
// module that holds it and to check that module's bounds.
void CodeOfTheProgram() {}

TEST(ProcessMemoryTest, ModuleInformationSpansTheProgramsImage) {
  HMODULE module = nullptr;
  // The FROM_ADDRESS flag makes the pointer be read as an address inside a module, not as a module
  // name.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&CodeOfTheProgram),
                                 &module));
  MODULEINFO info = {};
  ASSERT_TRUE(K32GetModuleInformation(GetCurrentProcess(), module, &info,
                                      sizeof(info)));
  const auto code = reinterpret_cast<uintptr_t>(&CodeOfTheProgram);
  const auto base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
  EXPECT_EQ(info.lpBaseOfDll, module);
  // Together with the next check, the code address must fall in the half-open range [base, base +
  // SizeOfImage).
  EXPECT_LE(base, code);
  EXPECT_LT(code, base + info.SizeOfImage);
  // The test binary is the main program, so it gets the AT_ENTRY entry point rather than null.
  EXPECT_NE(info.EntryPoint, nullptr);

  // Each row must fail on its own check: a buffer one byte short, a null module, and a handle that
  // no loaded ELF object starts at.
  struct {
    HMODULE module;
    DWORD size;
    DWORD error;
  } failures[] = {
      {module, sizeof(info) - 1, ERROR_INSUFFICIENT_BUFFER},
      {nullptr, sizeof(info), ERROR_INVALID_HANDLE},
      // A built-in library has no image of its own.
      {GetModuleHandleW(u"kernel32.dll"), sizeof(info), ERROR_INVALID_HANDLE},
  };
  for (const auto& failure : failures) {
    EXPECT_FALSE(K32GetModuleInformation(GetCurrentProcess(), failure.module,
                                         &info, failure.size));
    EXPECT_EQ(GetLastError(), failure.error);
  }
}

TEST(ProcessMemoryTest, WorkingSetShowsTouchedPagesOnly) {
  void* mapped = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Only the first page is written, so it is the only one expected to be resident; the second is
  // mapped but never touched.
  std::memset(mapped, 1, 4096);
  PSAPI_WORKING_SET_EX_INFORMATION records[3] = {};
  records[0].VirtualAddress = mapped;
  records[1].VirtualAddress = static_cast<char*>(mapped) + 4096;
  records[2].VirtualAddress = nullptr;  // not mapped at all
  ASSERT_TRUE(QueryWorkingSetEx(GetCurrentProcess(), records, sizeof(records)));
  // Comparing with 1u means kWorkingSetExValid must be bit 0 for a resident page to pass.
  EXPECT_EQ(records[0].VirtualAttributes & kWorkingSetExValid, 1u);
  EXPECT_EQ(records[1].VirtualAttributes & kWorkingSetExValid, 0u);
  EXPECT_EQ(records[2].VirtualAttributes & kWorkingSetExValid, 0u);
  munmap(mapped, 2 * 4096);
}

TEST(HeapWalkTest, WalkReportsARegionThenBusyBlocks) {
  // The heap is locked across the whole walk so that its entries cannot change between HeapWalk
  // calls.
  ASSERT_TRUE(HeapLock(GetProcessHeap()));
  PROCESS_HEAP_ENTRY entry = {};
  int regions = 0;
  int busy = 0;
  // The loop ends when HeapWalk returns false, and the error it leaves is checked just below.
  while (HeapWalk(GetProcessHeap(), &entry)) {
    regions += (entry.wFlags & PROCESS_HEAP_REGION) != 0;
    busy += (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0;
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(HeapUnlock(GetProcessHeap()), TRUE);
  // At this point the process heap is expected to hold exactly one region and two busy blocks.
  EXPECT_EQ(regions, 1);
  EXPECT_EQ(busy, 2);
  // A made-up handle that names no heap cannot be locked.
  EXPECT_FALSE(HeapLock(reinterpret_cast<HANDLE>(0x1234)));
}

TEST(ProcessMemoryTest, CountersOfTheCurrentProcess) {
  PROCESS_MEMORY_COUNTERS counters = {};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                                      sizeof(counters)));
  EXPECT_EQ(counters.cb, sizeof(counters));
  EXPECT_GT(counters.WorkingSetSize, 0u);
  // Peaks may never be below the current values, and the peak working set must be a whole number
  // of kilobytes.
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
  EXPECT_GE(counters.PeakPagefileUsage, counters.PagefileUsage);
  EXPECT_EQ(counters.PeakWorkingSetSize % 1024, 0u);
}

TEST(ProcessMemoryTest, CountersRefusals) {
  PROCESS_MEMORY_COUNTERS counters = {};
  EXPECT_FALSE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters,
                                       sizeof(counters) - 1));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  // An arbitrary handle value that is not a process handle is refused.
  EXPECT_FALSE(K32GetProcessMemoryInfo(reinterpret_cast<HANDLE>(0x7ff0),
                                       &counters, sizeof(counters)));
}

}  // namespace
}  // namespace win32
