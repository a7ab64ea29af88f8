#include "base/win/elevation_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/process/launch.h"
#include "base/process/process_info.h"
#include "base/process/test/launch_test_util.h"
#include "base/win/access_token.h"
#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"
#include "win32/user32/window_focus.h"

namespace base::win {
namespace {

constexpr char kChild[] = BASE_LAUNCH_CHILD_PATH;
constexpr char16_t kImpersonate[] = u"SeImpersonatePrivilege";

class RunDeElevatedTest : public win32::test::MachineTest {
 protected:
  RunDeElevatedTest() { win32::ClearForegroundGrantsForTesting(); }
  ~RunDeElevatedTest() override {
    if (shell_.IsValid()) shell_.Terminate(0, /*wait=*/true);
  }

  // Starts the stand-in for the desktop shell with |settings|.
  ProcessId StartShell(const win32::TokenSettings& settings) {
    win32::test::ScopedTokenSettings token(settings);
    shell_ = LaunchProcess(test::LaunchChildCommand(kChild, "sleep 20000"),
                           LaunchOptions());
    EXPECT_TRUE(shell_.IsValid());
    return shell_.Pid();
  }

  static CommandLine ChildCommand(const std::string& arguments) {
    return CommandLine::FromString(test::LaunchChildCommand(kChild, arguments));
  }

  // The child's answer to "elevated" when started by RunDeElevated.
  std::string ChildElevation(std::optional<ProcessId> shell_pid) {
    const std::string report = machine_root() + "/drive_c/report.txt";
    std::remove(report.c_str());
    ProcessOrError result = RunDeElevated(
        ChildCommand("report C:\\report.txt elevated"), shell_pid);
    Process* child = std::get_if<Process>(&result);
    if (!child) return "error " + std::to_string(std::get<1>(result));
    int exit_code = -1;
    EXPECT_TRUE(child->WaitForExitWithTimeout(Seconds(20), &exit_code));
    EXPECT_EQ(exit_code, 0);
    return test::ReadReport(report)["elevated"];
  }

  static bool WasGrantedForeground(ProcessId pid) {
    const std::vector<win32::DWORD> grants =
        win32::ForegroundGrantsForTesting();
    return std::find(grants.begin(), grants.end(), pid) != grants.end();
  }

  // Sets the impersonation privilege of this process; gives its old state.
  static bool SetImpersonation(bool enable) {
    std::optional<AccessToken> token =
        AccessToken::FromCurrentProcess(false, win32::TOKEN_ADJUST_PRIVILEGES);
    EXPECT_TRUE(token);
    std::optional<bool> previous = token->SetPrivilege(kImpersonate, enable);
    EXPECT_TRUE(previous);
    return previous.value_or(false);
  }

  Process shell_;
};

TEST_F(RunDeElevatedTest, ElevatedCallerStartsTheChildWithTheShellToken) {
  const ProcessId shell = StartShell(win32::test::AdministratorSettings(false));
  win32::test::ScopedTokenSettings self(
      win32::test::AdministratorSettings(true));
  for (bool enabled_before : {false, true}) {
    SetImpersonation(enabled_before);
    EXPECT_EQ(ChildElevation(shell), "0");
    EXPECT_EQ(SetImpersonation(enabled_before), enabled_before);
  }

  ProcessOrError result = RunDeElevated(ChildCommand("sleep 20000"), shell);
  Process* child = std::get_if<Process>(&result);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetProcessIntegrityLevel(child->Pid()), MEDIUM_INTEGRITY);
  EXPECT_TRUE(WasGrantedForeground(child->Pid()));
  child->Terminate(0, /*wait=*/true);
}

TEST_F(RunDeElevatedTest, FailuresLaunchNothingAndRestoreThePrivilege) {
  const ProcessId high_shell =
      StartShell(win32::test::AdministratorSettings(true));
  win32::test::ScopedTokenSettings self(
      win32::test::AdministratorSettings(true));

  // A shell above medium integrity would give the child full rights.
  EXPECT_EQ(ChildElevation(high_shell), "error 5");
  // Without a shell process (no shell window here).
  EXPECT_EQ(ChildElevation(std::nullopt), "error 5");
  EXPECT_EQ(ChildElevation(0), "error 5");
  EXPECT_TRUE(win32::ForegroundGrantsForTesting().empty());
  shell_.Terminate(0, /*wait=*/true);

  // The launch itself fails after the privilege was enabled.
  const ProcessId shell = StartShell(win32::test::AdministratorSettings(false));
  SetImpersonation(false);
  ProcessOrError result = RunDeElevated(
      CommandLine::FromString(u"\"C:\\absent\\program.exe\" --x"), shell);
  ASSERT_TRUE(std::holds_alternative<win32::DWORD>(result));
  EXPECT_NE(std::get<win32::DWORD>(result), win32::ERROR_SUCCESS);
  EXPECT_FALSE(SetImpersonation(false));
}

TEST_F(RunDeElevatedTest, LaunchesDirectlyWithoutSplitElevation) {
  // A standard user: an ordinary child, allowed to take the foreground.
  {
    win32::TokenSettings standard = win32::test::AdministratorSettings(false);
    standard.administrator = false;
    win32::test::ScopedTokenSettings self(standard);
    ProcessOrError result = RunDeElevated(ChildCommand("exit 0"));
    Process* child = std::get_if<Process>(&result);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(WasGrantedForeground(child->Pid()));
    EXPECT_TRUE(child->WaitForExitWithTimeout(Seconds(20), nullptr));
  }
  // User account control off: the shell's token is not split, so there is
  // nothing to de-elevate to. (This process stands in for the shell.)
  win32::TokenSettings no_uac = win32::test::AdministratorSettings(true);
  no_uac.uac = false;
  win32::test::ScopedTokenSettings self(no_uac);
  EXPECT_EQ(ChildElevation(GetCurrentProcId()), "1");
}

}  // namespace
}  // namespace base::win
