/*
 * Drives LaunchProcess and LaunchElevatedProcess against a helper child program that sleeps, exits
 * with a given code, or writes a report of requested items to C:\report.txt on a simulated
 * machine. The requested items are environment variables, startup fields, handles, working
 * directory and elevation. The fixture's Report launches that child with wait forced on, then
 * reads the file back through the machine's host directory, so each test sets options, calls
 * Report and compares single keys. Sleeper children serve as inherited handles, job members and
 * token sources, and each test that starts one terminates it before returning.
 */
#include "base/process/launch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/command_line.h"
#include "base/process/process.h"
#include "base/process/test/launch_test_util.h"
#include "base/win/windows_version.h"
#include "win32/advapi32/access_token.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/jobs.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/shell32/shell_execute.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"
#include "win32/kernel32/toolhelp.h"
#include "win32/user32/window_focus.h"

namespace base {
namespace {

// Path of the helper child program, fixed at build time and handed to test::LaunchChildCommand
// together with the child's own arguments.
constexpr char kChild[] = BASE_LAUNCH_CHILD_PATH;

class LaunchTest : public win32::test::MachineTest {
 protected:
  // Runs after each test: clears the elevation answer and both variables the tests set, since they
  // live in this process's environment and would otherwise reach the next test's children.
  ~LaunchTest() override {
    unsetenv(win32::kElevationPromptAnswerVariable);
    win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_TEST", nullptr);
    win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_KEEP", nullptr);
  }

  // The report's Windows path and its host path.
  static constexpr char kReport[] = "C:\\report.txt";
  // The same file as kReport seen from the host side, under the simulated machine's root: the
  // child writes C:\report.txt and the test reads this path.
  std::string ReportHostPath() const {
    return machine_root() + "/drive_c/report.txt";
  }

  // Runs the child's report of |items| with |options| and reads it.
  std::map<std::string, std::string> Report(const std::string& items,
                                            LaunchOptions options) {
    // Removes any earlier report first, so a child that fails before writing cannot leave stale
    // values for the checks.
    std::remove(ReportHostPath().c_str());
    // Forced on so LaunchProcess returns only after the child exited and the report is complete.
    options.wait = true;
    Process child = LaunchProcess(
        test::LaunchChildCommand(
            kChild, std::string("report ") + kReport + " " + items),
        options);
    EXPECT_TRUE(child.IsValid()) << win32::GetLastError();
    int exit_code = -1;
    // With the launch already waited for, a zero timeout polls once and just collects the exit
    // code.
    EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
    EXPECT_EQ(exit_code, 0);
    return test::ReadReport(ReportHostPath());
  }

  // A child that sleeps long enough to stay alive for the whole test; its process handle is what
  // the inheritance, job and token tests need.
  static Process Sleeper() {
    return LaunchProcess(test::LaunchChildCommand(kChild, "sleep 20000"),
                         LaunchOptions());
  }

  // The running processes of this machine whose parent is this process.
  static int RunningChildren() {
    // Snapshot of every process on the machine; the loop counts entries whose parent id is this
    // process, so a refused child that kept running would raise the count.
    win::ScopedHandle snapshot(
        win32::CreateToolhelp32Snapshot(win32::TH32CS_SNAPPROCESS, 0));
    int count = 0;
    win32::PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (bool ok = win32::Process32FirstW(snapshot.Get(), &entry); ok;
         ok = win32::Process32NextW(snapshot.Get(), &entry)) {
      if (entry.th32ParentProcessID == win32::GetCurrentProcessId()) ++count;
    }
    return count;
  }

  // The handle's numeric value in decimal, forming the handle:<value> key the child reports on; an
  // inherited handle keeps the same value in the child.
  static std::string Value(win32::HANDLE handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
  }
};

TEST_F(LaunchTest, DefaultsInheritTheEnvironmentAndNoHandles) {
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_TEST", u"parent"));
  // The sleeper's handle is made inheritable so that only the launch options decide whether the
  // report child receives it.
  Process sleeper = Sleeper();
  ASSERT_TRUE(sleeper.IsValid());
  ASSERT_TRUE(win32::SetHandleInformation(sleeper.Handle(),
                                          win32::HANDLE_FLAG_INHERIT,
                                          win32::HANDLE_FLAG_INHERIT));
  const std::string handle = "handle:" + Value(sleeper.Handle());
  auto report =
      Report("env:QUISK_LAUNCH_TEST startup " + handle, LaunchOptions());
  EXPECT_EQ(report["env:QUISK_LAUNCH_TEST"], "parent");
  // Shown normally, nothing else asked for.
  EXPECT_EQ(report["startup"], "1;1;<none>");
  // Even an inheritable handle is not passed under the default kSpecific mode with an empty
  // handles_to_inherit list.
  EXPECT_EQ(report[handle], "0");

  // Every inheritable handle, when asked for.
  LaunchOptions all;
  // kAll passes every inheritable handle, so the same handle now reports 1.
  all.inherit_mode = LaunchOptions::Inherit::kAll;
  EXPECT_EQ(Report(handle, all)[handle], "1");
  sleeper.Terminate(0, true);
}

TEST_F(LaunchTest, StartupOptions) {
  struct Case {
    bool start_hidden;
    bool feedback_cursor_off;
    bool empty_desktop;
    const char* expected;
  };
  const Case cases[] = {
      {true, false, false, "1;0;<none>"},
      {false, true, false, "129;1;<none>"},
      {true, true, true, "129;0;"},
  };
  for (const Case& c : cases) {
    LaunchOptions options;
    options.start_hidden = c.start_hidden;
    options.feedback_cursor_off = c.feedback_cursor_off;
    options.empty_desktop = c.empty_desktop;
    EXPECT_EQ(Report("startup", options)["startup"], c.expected);
  }
}

TEST_F(LaunchTest, OnlyTheListedHandlesAreInherited) {
  Process listed = Sleeper();
  Process other = Sleeper();
  ASSERT_TRUE(listed.IsValid() && other.IsValid());
  // Only other is made inheritable while listed is not, so the report shows that the list, not the
  // inherit flag, decides what the child gets.
  ASSERT_TRUE(win32::SetHandleInformation(
      other.Handle(), win32::HANDLE_FLAG_INHERIT, win32::HANDLE_FLAG_INHERIT));
  LaunchOptions options;
  options.handles_to_inherit = {listed.Handle()};
  const std::string listed_item = "handle:" + Value(listed.Handle());
  const std::string other_item = "handle:" + Value(other.Handle());
  auto report = Report(listed_item + " " + other_item, options);
  EXPECT_EQ(report[listed_item], "1");
  EXPECT_EQ(report[other_item], "0");
  // The launch made the listed handle inheritable.
  win32::DWORD flags = 0;
  ASSERT_TRUE(win32::GetHandleInformation(listed.Handle(), &flags));
  EXPECT_TRUE(flags & win32::HANDLE_FLAG_INHERIT);
  listed.Terminate(0, true);
  other.Terminate(0, true);
}

TEST_F(LaunchTest, Environment) {
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_TEST", u"parent"));
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_KEEP", u"kept"));
  const std::string items =
      "env:QUISK_LAUNCH_TEST env:QUISK_LAUNCH_KEEP env:QUISK_LAUNCH_NEW";
  struct Case {
    const char* what;
    EnvironmentMap environment;
    bool clear_environment;
    const char* test;
    const char* keep;
    const char* added;
  };
  // Names match regardless of case, so the lower-case and mixed-case keys both act on
  // QUISK_LAUNCH_TEST; an empty value removes it, and clear_environment keeps only the map's
  // entries, so even QUISK_LAUNCH_KEEP reads <unset> there.
  const Case cases[] = {
      {"changes",
       {{u"quisk_launch_test", u"child"}, {u"QUISK_LAUNCH_NEW", u"1"}},
       false,
       "child",
       "kept",
       "1"},
      {"removal",
       {{u"Quisk_Launch_Test", u""}},
       false,
       "<unset>",
       "kept",
       "<unset>"},
      {"cleared",
       {{u"QUISK_LAUNCH_NEW", u"2"}},
       true,
       "<unset>",
       "<unset>",
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchOptions options;
    options.environment = c.environment;
    options.clear_environment = c.clear_environment;
    auto report = Report(items, options);
    EXPECT_EQ(report["env:QUISK_LAUNCH_TEST"], c.test);
    EXPECT_EQ(report["env:QUISK_LAUNCH_KEEP"], c.keep);
    EXPECT_EQ(report["env:QUISK_LAUNCH_NEW"], c.added);
  }
}

TEST_F(LaunchTest, CurrentDirectory) {
  LaunchOptions options;
  options.current_directory = FilePath(u"C:\\Program Files");
  EXPECT_EQ(Report("cwd", options)["cwd"], "C:\\Program Files");

  // A directory that does not exist makes the launch fail with ERROR_DIRECTORY instead of falling
  // back to the parent's directory.
  options.current_directory = FilePath(u"C:\\No Such Folder");
  Process child =
      LaunchProcess(test::LaunchChildCommand(kChild, "exit 0"), options);
  EXPECT_FALSE(child.IsValid());
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_DIRECTORY);
}

TEST_F(LaunchTest, WaitReturnsAfterTheChildExits) {
  // The shadow-stack option changes nothing visible here, on any release.
  for (bool disable_shadow_stacks : {false, true}) {
    LaunchOptions options;
    options.wait = true;
    options.disable_shadow_stacks = disable_shadow_stacks;
    // With wait set the child has already exited when LaunchProcess returns, so the zero-timeout
    // poll must succeed and see the exit code 5 the child was told to use.
    Process child =
        LaunchProcess(test::LaunchChildCommand(kChild, "sleep 200 5"), options);
    ASSERT_TRUE(child.IsValid());
    int exit_code = 0;
    EXPECT_TRUE(child.WaitForExitWithTimeout(TimeDelta(), &exit_code));
    EXPECT_EQ(exit_code, 5);
  }
}

TEST_F(LaunchTest, MissingProgramGivesAnInvalidProcess) {
  Process child = LaunchProcess(u"\"C:\\missing.exe\" --flag", LaunchOptions());
  EXPECT_FALSE(child.IsValid());
  // The last error of the failed creation reaches the caller, here ERROR_FILE_NOT_FOUND for the
  // missing executable.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

TEST_F(LaunchTest, AJobThatRefusesTheChildLeavesNoChildRunning) {
  win::ScopedHandle job(win32::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  win32::JOBOBJECT_BASIC_LIMIT_INFORMATION limits = {};
  // A job that admits one active process: the first launch fills it, so assigning the second must
  // fail.
  limits.LimitFlags = win32::JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.ActiveProcessLimit = 1;
  ASSERT_TRUE(win32::SetInformationJobObject(
      job.Get(), win32::JobObjectBasicLimitInformation, &limits,
      sizeof(limits)));
  LaunchOptions options;
  options.job_handle = job.Get();
  Process member =
      LaunchProcess(test::LaunchChildCommand(kChild, "sleep 20000"), options);
  ASSERT_TRUE(member.IsValid());

  // The second child is over the limit.
  Process refused =
      LaunchProcess(test::LaunchChildCommand(kChild, "sleep 1500 0"), options);
  EXPECT_FALSE(refused.IsValid());
  EXPECT_NE(win32::GetLastError(), 0u);

  win32::JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
  ASSERT_TRUE(win32::QueryInformationJobObject(
      job.Get(), win32::JobObjectBasicAccountingInformation, &accounting,
      sizeof(accounting), nullptr));
  // Job accounting and the process snapshot both count one, so the refused child was not left
  // running, though it was told to sleep.
  EXPECT_EQ(accounting.ActiveProcesses, 1u);
  EXPECT_EQ(RunningChildren(), 1);
  member.Terminate(0, true);
}

TEST_F(LaunchTest, ForegroundGrant) {
  // Clears recorded grants so the check sees only this launch, exactly one entry with the child's
  // pid.
  win32::ClearForegroundGrantsForTesting();
  LaunchOptions options;
  options.grant_foreground_privilege = true;
  Process child =
      LaunchProcess(test::LaunchChildCommand(kChild, "sleep 20000"), options);
  ASSERT_TRUE(child.IsValid());
  EXPECT_EQ(win32::ForegroundGrantsForTesting(),
            std::vector<win32::DWORD>{child.Pid()});
  child.Terminate(0, true);
}

TEST_F(LaunchTest, Tokens) {
  win32::HANDLE token = nullptr;
  // The token is this process's own user, and the same handle serves as as_user and as
  // same_user_token below.
  ASSERT_TRUE(win32::OpenProcessToken(
      win32::GetCurrentProcess(),
      win32::TOKEN_QUERY | win32::TOKEN_DUPLICATE | win32::TOKEN_ASSIGN_PRIMARY,
      &token));
  win::ScopedHandle scoped_token(token);
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_LAUNCH_TEST", u"parent"));

  // As the token's user: that user's default environment, not ours.
  LaunchOptions as_user;
  as_user.as_user = token;
  auto report =
      Report("env:QUISK_LAUNCH_TEST env:ProgramFiles elevated", as_user);
  // Under as_user the child gets the user's default environment, so the variable set in this
  // process is absent while the machine's ProgramFiles is present.
  EXPECT_EQ(report["env:QUISK_LAUNCH_TEST"], "<unset>");
  EXPECT_EQ(report["env:ProgramFiles"], "C:\\Program Files");

  // With a token of this very user: our environment.
  LaunchOptions same_user;
  same_user.same_user_token = token;
  EXPECT_EQ(Report("env:QUISK_LAUNCH_TEST", same_user)["env:QUISK_LAUNCH_TEST"],
            "parent");

  LaunchOptions both;
  both.as_user = token;
  both.same_user_token = token;
  // The two token options exclude each other; setting both ends the process.
  EXPECT_DEATH(LaunchProcess(test::LaunchChildCommand(kChild, "exit 0"), both),
               "");
}

TEST_F(LaunchTest, ATokenOfAnotherUserIsNotTheSameUser) {
  // Another account's process lends its token.
  win32::TokenSettings other_user;
  // A user SID in the machine's domain other than the test's own user, in effect only while the
  // sleeper starts.
  other_user.user_sid = std::u16string(win32::kMachineDomainSid) + u"-1002";
  Process other;
  {
    win32::test::ScopedTokenSettings settings(other_user);
    other = Sleeper();
  }
  ASSERT_TRUE(other.IsValid());
  win32::HANDLE token = nullptr;
  ASSERT_TRUE(win32::OpenProcessToken(
      other.Handle(), win32::TOKEN_QUERY | win32::TOKEN_ASSIGN_PRIMARY,
      &token));
  win::ScopedHandle scoped_token(token);
  LaunchOptions options;
  options.same_user_token = token;
  // same_user_token is refused for another user's token, so the launch yields an invalid Process.
  EXPECT_FALSE(
      LaunchProcess(test::LaunchChildCommand(kChild, "exit 0"), options)
          .IsValid());
  other.Terminate(0, true);
}

TEST_F(LaunchTest, StandardHandlesNeedInheritance) {
  // The checks come before any handle is used.
  const auto handle = reinterpret_cast<win32::HANDLE>(uintptr_t{0x44});
  const std::u16string command = test::LaunchChildCommand(kChild, "exit 0");
  LaunchOptions in_only;
  in_only.stdin_handle = handle;
  // Setting only stdin_handle, with inheritance not otherwise enabled, ends the process; the same
  // holds for stdout alone.
  EXPECT_DEATH(LaunchProcess(command, in_only), "");
  LaunchOptions out_only;
  out_only.stdout_handle = handle;
  EXPECT_DEATH(LaunchProcess(command, out_only), "");
}

TEST_F(LaunchTest, ElevatedLaunch) {
  // Not elevated by default.
  EXPECT_EQ(Report("elevated", LaunchOptions())["elevated"], "0");

  LaunchOptions options;
  options.elevated = true;
  // Through the elevated path the child reports elevation, where the default launch reported 0;
  // Report still forces wait, which elevated launches honour.
  EXPECT_EQ(Report("elevated", options)["elevated"], "1");

  CommandLine command(FilePath(test::LaunchChildPath(kChild)));
  command.AppendArg("exit");
  command.AppendArg("300");
  // Without wait the call returns at once, so the test waits itself; exit code 300 shows the code
  // is carried beyond one byte.
  Process child = LaunchElevatedProcess(command, /*start_hidden=*/true,
                                        /*wait=*/false);
  ASSERT_TRUE(child.IsValid());
  int exit_code = 0;
  ASSERT_TRUE(child.WaitForExit(&exit_code));
  EXPECT_EQ(exit_code, 300);

  // The user declines the prompt.
  setenv(win32::kElevationPromptAnswerVariable, "no", 1);
  // The simulated prompt reads its answer from kElevationPromptAnswerVariable, where no makes it
  // decline (the fixture destructor unsets it); the elevated CommandLine launch then reports
  // ERROR_CANCELLED.
  Process declined = LaunchProcess(command, options);
  EXPECT_FALSE(declined.IsValid());
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_CANCELLED);
}

}  // namespace
}  // namespace base
