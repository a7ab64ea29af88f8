/*
 * Exercises Process against children of the launch test program: exit codes, timed waits,
 * terminating, opening by id, duplicating, moving and releasing handles, the current-process
 * pseudo-handle, and the checks that stop the process on misuse. Each child gets its arguments
 * through Start, and the child program parses them.
 */
#include "base/process/process.h"

#include <gtest/gtest.h>

#include <string>

#include "base/process/launch.h"
#include "base/process/test/launch_test_util.h"
#include "base/time/time.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

class ProcessTest : public win32::test::MachineTest {
 protected:
  static Process Start(const std::string& arguments) {
    return LaunchProcess(
        test::LaunchChildCommand(BASE_LAUNCH_CHILD_PATH, arguments),
        LaunchOptions());
  }
};

TEST_F(ProcessTest, FullExitCodesReachTheParent) {
  // The codes go past 8 and 16 bits, and 0xC0000005 reads as a negative int. The cast back to
  // unsigned must return the full 32-bit value.
  for (unsigned code : {0u, 1u, 300u, 0x10000u, 0xC0000005u}) {
    SCOPED_TRACE(code);
    Process child = Start("exit " + std::to_string(code));
    ASSERT_TRUE(child.IsValid());
    int exit_code = -1;
    ASSERT_TRUE(child.WaitForExit(&exit_code));
    EXPECT_EQ(static_cast<unsigned>(exit_code), code);
  }
}

TEST_F(ProcessTest, TimedWaitsOnARunningChild) {
  Process child = Start("sleep 20000");
  ASSERT_TRUE(child.IsValid());
  int exit_code = 1234;
  const TimeTicks start = TimeTicks::Now();
  // Only the lower bound is checked, with 50 ms of slack below the 200 ms asked for.
  EXPECT_FALSE(child.WaitForExitWithTimeout(Milliseconds(200), &exit_code));
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(150));
  // Zero and negative spans poll.
  EXPECT_FALSE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_FALSE(child.WaitForExitWithTimeout(Milliseconds(-5), &exit_code));
  EXPECT_FALSE(child.WaitForExitWithTimeout(TimeDelta::Min(), &exit_code));
  // Failed waits leave the exit code untouched, so it still holds 1234.
  EXPECT_EQ(exit_code, 1234);

  EXPECT_TRUE(child.Terminate(7, /*wait=*/true));
  // After a waited Terminate, even a zero-span poll reports the exit, with the code passed to
  // Terminate.
  EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 7);
}

TEST_F(ProcessTest, TerminatingAnExitedProcess) {
  Process child = Start("exit 3");
  ASSERT_TRUE(child.IsValid());
  ASSERT_TRUE(child.WaitForExit(nullptr));
  // The child has already exited, so Terminate without waiting reports failure, while Terminate
  // with waiting reports success.
  EXPECT_FALSE(child.Terminate(9, /*wait=*/false));
  EXPECT_TRUE(child.Terminate(9, /*wait=*/true));
  int exit_code = 0;
  ASSERT_TRUE(child.WaitForExit(&exit_code));
  // The process's own exit code stands; the later terminate code 9 does not replace it.
  EXPECT_EQ(exit_code, 3);
}

TEST_F(ProcessTest, OpenDuplicateAndRelease) {
  Process child = Start("sleep 20000");
  ASSERT_TRUE(child.IsValid());
  const ProcessId pid = child.Pid();
  EXPECT_NE(pid, 0u);
  const Time created = child.CreationTime();
  EXPECT_FALSE(created.is_null());
  // magnitude makes the check hold whichever way the creation time and the current time differ.
  EXPECT_LT((Time::Now() - created).magnitude(), Minutes(1));

  Process opened = Process::Open(pid);
  ASSERT_TRUE(opened.IsValid());
  EXPECT_FALSE(opened.IsCurrent());
  EXPECT_EQ(opened.Pid(), pid);

  Process duplicate = child.Duplicate();
  ASSERT_TRUE(duplicate.IsValid());
  // A duplicate is a new handle to the same process, so the handles differ while the ids match.
  EXPECT_NE(duplicate.Handle(), child.Handle());
  EXPECT_EQ(duplicate.Pid(), pid);

  Process moved(std::move(duplicate));
  EXPECT_FALSE(duplicate.IsValid());
  EXPECT_EQ(moved.Pid(), pid);

  // Terminating through the handle from Open ends the same process that child waits on.
  EXPECT_TRUE(opened.Terminate(2, /*wait=*/true));
  int exit_code = 0;
  ASSERT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 2);

  // Release gives up ownership without closing. The successful CloseHandle shows the raw handle
  // was still open.
  win32::HANDLE raw = moved.Release();
  EXPECT_FALSE(moved.IsValid());
  EXPECT_TRUE(win32::CloseHandle(raw));
}

TEST_F(ProcessTest, OpenOfANonexistentIdIsInvalid) {
  Process process = Process::Open(0x7FFFFFF0);
  EXPECT_FALSE(process.IsValid());
  // The failed open leaves the platform's error for an unknown id. The invalid Process then
  // answers 0, a null time and an invalid duplicate.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(process.Pid(), 0u);
  EXPECT_TRUE(process.CreationTime().is_null());
  EXPECT_FALSE(process.Duplicate().IsValid());
}

TEST_F(ProcessTest, CurrentProcess) {
  Process current = Process::Current();
  EXPECT_TRUE(current.IsValid());
  EXPECT_TRUE(current.IsCurrent());
  EXPECT_EQ(current.Handle(), win32::GetCurrentProcess());
  EXPECT_EQ(current.Pid(), win32::GetCurrentProcessId());
  EXPECT_FALSE(current.CreationTime().is_null());
  // Duplicating the current process gives a current Process again.
  EXPECT_TRUE(current.Duplicate().IsCurrent());

  Process moved = std::move(current);
  EXPECT_TRUE(moved.IsCurrent());
  EXPECT_FALSE(current.IsValid());
  EXPECT_EQ(moved.Release(), win32::GetCurrentProcess());
}

TEST_F(ProcessTest, ProgrammingErrorsStop) {
  // Wrapping the pseudo-handle directly in a Process stops the process.
  EXPECT_DEATH(Process process(win32::GetCurrentProcess()), "");
  // A null handle returns 0 before any platform call. A value that is not an open handle fails
  // with an invalid-handle error and trips the CHECK in GetProcId.
  EXPECT_EQ(GetProcId(nullptr), 0u);
  EXPECT_DEATH(GetProcId(reinterpret_cast<win32::HANDLE>(uintptr_t{0x7F0})),
               "");
}

}  // namespace
}  // namespace base
