/*
 * Tests job objects with real child processes. Sleeper starts the child program with the arguments
 * sleep 20000, and the tests expect that child still running after short waits. ExitCodeAfterWait
 * waits for an exit and reads its code. The tests cover terminating a whole job, kill on job
 * close, and how the children of a member join or break away.
 */
#include "win32/kernel32/jobs.h"

#include <gtest/gtest.h>

#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class JobTest : public test::MachineTest {
 protected:
  // Returns null when creation fails, leaving CreateProcessW's last error for the caller; the
  // thread handle is closed at once.
  static HANDLE Sleeper(DWORD flags = 0) {
    // The path is converted to Windows form and quoted, so a path with spaces stays one argument.
    std::u16string text =
        QuoteArgument(ToWindowsPath(WIN32_PROCESS_CHILD_PATH)) +
        u" sleep 20000";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &startup, &info)) {
      return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
  }

  // Uses EXPECT rather than ASSERT so it can return a value; a timeout is recorded as a failure,
  // and the exit code is read anyway.
  static DWORD ExitCodeAfterWait(HANDLE process) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 20000));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
  }

  // Writes the whole extended structure with only LimitFlags set, so each call resets every other
  // limit and flag.
  static void SetLimits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = flags;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation,
                                        &limits, sizeof(limits)));
  }
};

TEST_F(JobTest, TerminateJobEndsEveryMemberWithTheCode) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  HANDLE a = Sleeper();
  HANDLE b = Sleeper();
  ASSERT_TRUE(job && a && b);
  ASSERT_TRUE(AssignProcessToJobObject(job, a));
  ASSERT_TRUE(AssignProcessToJobObject(job, b));
  // a is already a member, so this assignment is refused as a duplicate.
  EXPECT_FALSE(AssignProcessToJobObject(job, a));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  ASSERT_TRUE(
      QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                &accounting, sizeof(accounting), nullptr));
  EXPECT_EQ(2u, accounting.ActiveProcesses);

  ASSERT_TRUE(TerminateJobObject(job, 0x4321));
  EXPECT_EQ(0x4321u, ExitCodeAfterWait(a));
  EXPECT_EQ(0x4321u, ExitCodeAfterWait(b));
  ASSERT_TRUE(
      QueryInformationJobObject(job, JobObjectBasicAccountingInformation,
                                &accounting, sizeof(accounting), nullptr));
  // Both members have ended, so none counts as active, while the total keeps both additions.
  EXPECT_EQ(0u, accounting.ActiveProcesses);
  EXPECT_EQ(2u, accounting.TotalProcesses);
  // An ended process cannot join.
  EXPECT_FALSE(AssignProcessToJobObject(job, a));
  for (HANDLE h : {job, a, b}) CloseHandle(h);
}

TEST_F(JobTest, KillOnJobCloseEndsMembersWhenTheLastHandleCloses) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  SetLimits(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION read = {};
  DWORD size = 0;
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectExtendedLimitInformation,
                                        &read, sizeof(read), &size));
  EXPECT_EQ(sizeof(read), size);
  EXPECT_EQ(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE,
            read.BasicLimitInformation.LimitFlags);
  HANDLE member = Sleeper();
  ASSERT_TRUE(AssignProcessToJobObject(job, member));
  // The member must still be running while the job's handle is open.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(member, 50));
  CloseHandle(job);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(member, 20000));
  CloseHandle(member);
}

TEST_F(JobTest, ChildrenOfAMemberJoinUnlessTheyBreakAway) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  // From here on, children of the test process join the job by default.
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
  HANDLE joined = Sleeper();
  ASSERT_TRUE(joined);
  // Breaking away needs the job's permission.
  EXPECT_FALSE(Sleeper(CREATE_BREAKAWAY_FROM_JOB));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // Setting BREAKAWAY_OK lets a later CREATE_BREAKAWAY_FROM_JOB request pass CheckJobForNewChild.
  SetLimits(job, JOB_OBJECT_LIMIT_BREAKAWAY_OK);
  HANDLE away = Sleeper(CREATE_BREAKAWAY_FROM_JOB);
  ASSERT_TRUE(away);
  ASSERT_TRUE(TerminateJobObject(job, 9));
  EXPECT_EQ(9u, ExitCodeAfterWait(joined));
  // The child that broke away is not a member, so TerminateJobObject leaves it running and it must
  // be ended by hand.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(away, 50));
  TerminateProcess(away, 0);
  ExitCodeAfterWait(away);
  for (HANDLE h : {job, joined, away}) CloseHandle(h);
}

}  // namespace
}  // namespace win32
