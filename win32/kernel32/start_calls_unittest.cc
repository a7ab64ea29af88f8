/*
 * Tests how memory and calls are handed to a child started suspended. A real system program is
 * launched, given a path in its memory and queued kernel32 calls, then resumed and judged by its
 * exit code and its effect on the file system. Another test shows that a child with nothing queued
 * ends with code 0. A third lists the refused requests and their errors, both while the child is
 * held and after it has been resumed. Finish waits for each child and closes its handles.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/start_calls.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"
#include "win32/kernel32/virtual_memory.h"
#include "win32/machine/start_record.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

using test::TestPathExists;
using test::WriteTestFile;

// Queued functions are matched by address, so they are looked up the way a caller would, through
// GetProcAddress on kernel32.dll.
PAPCFUNC Kernel32Function(const char* name) {
  return reinterpret_cast<PAPCFUNC>(
      GetProcAddress(GetModuleHandleW(u"kernel32.dll"), name));
}

// Has the right signature but is not one of the queueable functions, so queueing it must fail.
void NotQueueable(ULONG_PTR) {}

class StartCallsTest : public test::MachineTest {
 protected:
  // Starts the machine's rundll32.exe (placed by the machine's seeding).
  PROCESS_INFORMATION StartSystemProgram(DWORD flags) {
    // Kept in a modifiable string because CreateProcessW takes a writable command line.
    std::u16string command_line = u"C:\\Windows\\System32\\rundll32.exe";
    STARTUPINFOW startup = {};
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                               FALSE, flags, nullptr, nullptr, &startup, &info))
        << GetLastError();
    return info;
  }

  static DWORD Finish(const PROCESS_INFORMATION& info) {
    // Waits up to 20 seconds. 0xDEAD is returned only if GetExitCodeProcess fails to fill in the
    // code.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
  }
};

TEST_F(StartCallsTest, QueuedCallsRunWhenTheChildStarts) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\leftover.exe", "x"));
  const PROCESS_INFORMATION info = StartSystemProgram(CREATE_SUSPENDED);
  ASSERT_NE(info.hProcess, nullptr);
  // sizeof covers the terminating null, so the child's copy is a complete string.
  static const char16_t kPath[] = u"C:\\work\\leftover.exe";
  void* remote = VirtualAllocEx(info.hProcess, nullptr, sizeof(kPath),
                                MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(remote, nullptr) << GetLastError();
  SIZE_T written = 0;
  ASSERT_TRUE(WriteProcessMemory(info.hProcess, remote, kPath, sizeof(kPath),
                                 &written));
  EXPECT_EQ(written, sizeof(kPath));
  // Calls run in queue order: a 300 ms sleep, then deleting the path at remote, then an exit with
  // code 7. The exit code therefore shows that the last call ran.
  ASSERT_TRUE(QueueUserAPC(Kernel32Function("Sleep"), info.hThread, 300));
  ASSERT_TRUE(QueueUserAPC(Kernel32Function("DeleteFileW"), info.hThread,
                           reinterpret_cast<ULONG_PTR>(remote)));
  ASSERT_TRUE(QueueUserAPC(Kernel32Function("ExitProcess"), info.hThread, 7));
  // Nothing runs until the thread is resumed.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 200), WAIT_TIMEOUT);
  EXPECT_TRUE(TestPathExists(kPath));
  // ResumeThread returns the previous suspend count, which is 1 for a thread created suspended.
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  EXPECT_EQ(Finish(info), 7u);
  EXPECT_FALSE(TestPathExists(kPath));
}

TEST_F(StartCallsTest, WithNothingQueuedTheSystemProgramEnds) {
  const PROCESS_INFORMATION info = StartSystemProgram(CREATE_SUSPENDED);
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  // With nothing queued, rundll32.exe is expected to end with 0.
  EXPECT_EQ(Finish(info), 0u);
}

// Only a child held at its start takes memory and calls, only the known
// functions with arguments of their kind, and only so much.
TEST_F(StartCallsTest, WhatCannotBeGiven) {
  const PROCESS_INFORMATION info = StartSystemProgram(CREATE_SUSPENDED);
  ASSERT_NE(info.hProcess, nullptr);
  // A 16-byte allocation lets the 32-byte write below run past its end.
  void* remote =
      VirtualAllocEx(info.hProcess, nullptr, 16, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(remote, nullptr);
  const char kBytes[32] = {};
  const PAPCFUNC delete_file = Kernel32Function("DeleteFileW");
  const PAPCFUNC sleep = Kernel32Function("Sleep");
  const HANDLE process = info.hProcess;
  const HANDLE thread = info.hThread;
  // Pairs a call that must fail with the error it must leave; what labels any failure.
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"another function",
       [&] { return QueueUserAPC(&NotQueueable, thread, 0) != 0; },
       ERROR_INVALID_PARAMETER},
      {"a path outside the child's memory",
       [&] { return QueueUserAPC(delete_file, thread, 42) != 0; },
       ERROR_INVALID_PARAMETER},
      {"a thread of this process",
       [&] { return QueueUserAPC(sleep, GetCurrentThread(), 0) != 0; },
       ERROR_NOT_SUPPORTED},
      {"more memory than a child is given",
       [&] {
         // Asking for the full kMaxMemory on top of the 16 bytes already allocated exceeds the
         // child's bound.
         return VirtualAllocEx(process, nullptr, start_record::kMaxMemory,
                               MEM_COMMIT, PAGE_READWRITE) != nullptr;
       },
       ERROR_NOT_ENOUGH_MEMORY},
      {"a write past the allocation",
       [&] {
         return WriteProcessMemory(process, remote, kBytes, sizeof(kBytes),
                                   nullptr) != FALSE;
       },
       ERROR_PARTIAL_COPY},
  };
  for (const Case& c : cases) {
    // The last error is cleared first, so a matching error must come from the call itself.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Resuming closes the window in which the child accepts memory and calls.
  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  // Once it runs, nothing more reaches it.
  EXPECT_EQ(
      VirtualAllocEx(info.hProcess, nullptr, 16, MEM_COMMIT, PAGE_READWRITE),
      nullptr);
  // After the child is resumed, both allocation and queueing report ERROR_ACCESS_DENIED.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueueUserAPC(sleep, info.hThread, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Nothing was queued, so the resumed child ends with 0 like an untouched one.
  EXPECT_EQ(Finish(info), 0u);
}

}  // namespace
}  // namespace win32
