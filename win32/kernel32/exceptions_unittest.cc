/*
 * Death tests check RaiseException's text and abort. Other tests cover the debug output journal
 * and its limit, GlobalMemoryStatusEx figures and failures, and HeapSetInformation's
 * termination-on-corruption flag.
 */
#include "win32/kernel32/exceptions.h"

#include <gtest/gtest.h>

#include <csignal>

#include "win32/kernel32/debug_output.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/heap.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/system_info.h"

namespace win32 {
namespace {

TEST(RaiseExceptionDeathTest, AnUnhandledExceptionWritesItsRecordAndAborts) {
  // The expected text takes ULONG_PTR to be 64 bits, so ~0 prints as 16 hex digits.
  const ULONG_PTR arguments[] = {0x10, ~ULONG_PTR{0}};
  EXPECT_EXIT(
      RaiseException(0xE0000008, EXCEPTION_NONCONTINUABLE, 2, arguments),
      testing::KilledBySignal(SIGABRT),
      "^Unhandled exception 0xE0000008 \\(flags 0x1\\) with 2 "
      "arguments: 0x10 0xFFFFFFFFFFFFFFFF\n$");
  // Twenty arguments are cut to 15, which the pattern ( 0x0){15} matches.
  ULONG_PTR many[20] = {};
  EXPECT_EXIT(RaiseException(0xC0000005, 0, 20, many),
              testing::KilledBySignal(SIGABRT),
              "^Unhandled exception 0xC0000005 \\(flags 0x0\\) with 15 "
              "arguments:( 0x0){15}\n$");
}

TEST(DebugOutputTest, TextsGoToTheJournal) {
  ClearDebugOutputForTesting();
  OutputDebugStringA("first\n");
  // A null text adds nothing to the journal.
  OutputDebugStringA(nullptr);
  OutputDebugStringA("second");
  EXPECT_EQ(DebugOutputForTesting(),
            (std::vector<std::string>{"first\n", "second"}));
  // Sending the limit plus 5 texts leaves exactly kDebugOutputJournalLimit entries, because the
  // oldest are dropped.
  for (size_t i = 0; i < kDebugOutputJournalLimit + 5; ++i)
    OutputDebugStringA("x");
  EXPECT_EQ(DebugOutputForTesting().size(), kDebugOutputJournalLimit);
  ClearDebugOutputForTesting();
  EXPECT_TRUE(DebugOutputForTesting().empty());
}

TEST(MemoryStatusTest, FiguresAndTheirFailures) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  ASSERT_TRUE(GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_GE(status.ullTotalPageFile, status.ullTotalPhys);
  EXPECT_LE(status.ullAvailPageFile, status.ullTotalPageFile);
  EXPECT_LE(status.dwMemoryLoad, 100u);

  // A dwLength of 32 is rejected with ERROR_INVALID_PARAMETER.
  status.dwLength = 32;
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  status.dwLength = sizeof(status);
  fault::Inject("GlobalMemoryStatusEx", ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(GlobalMemoryStatusEx(&status));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Cleared so the injected failure cannot reach later tests.
  fault::ClearAll();
}

TEST(HeapTest, TerminationOnCorruptionIsRecorded) {
  int other_heap;
  // Only the process heap is accepted, and extra information is refused. The flag stays off until
  // a valid call sets it.
  EXPECT_FALSE(HeapSetInformation(
      &other_heap, HeapEnableTerminationOnCorruption, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int data = 0;
  EXPECT_FALSE(HeapSetInformation(GetProcessHeap(),
                                  HeapEnableTerminationOnCorruption, &data,
                                  sizeof(data)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(HeapTerminationOnCorruptionEnabledForTesting());
  EXPECT_TRUE(HeapSetInformation(
      GetProcessHeap(), HeapEnableTerminationOnCorruption, nullptr, 0));
  EXPECT_TRUE(HeapTerminationOnCorruptionEnabledForTesting());
}

}  // namespace
}  // namespace win32
