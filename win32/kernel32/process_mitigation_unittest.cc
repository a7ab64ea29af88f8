/*
 * Tests the mitigation policy calls. It checks their argument refusals, and, in a child process,
 * that the window-system disallow bit starts clear, can be set, cannot be cleared again and stays
 * set.
 */
#include "win32/kernel32/process_mitigation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {
namespace {

TEST(ProcessMitigationTest, RefusesBadArguments) {
  PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy{};
  // A null handle is not the current-process pseudo-handle, so the handle check fails first.
  EXPECT_FALSE(GetProcessMitigationPolicy(
      nullptr, ProcessSystemCallDisablePolicy, &policy, sizeof(policy)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Any length other than the record's own size fails the length check.
  EXPECT_FALSE(GetProcessMitigationPolicy(CurrentProcessPseudoHandle(),
                                          ProcessSystemCallDisablePolicy,
                                          &policy, 8));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Only the system-call disable policy is modelled, so the DEP policy is not supported.
  EXPECT_FALSE(GetProcessMitigationPolicy(
      CurrentProcessPseudoHandle(), ProcessDEPPolicy, &policy, sizeof(policy)));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Runs in a child so that the disallowed state does not leak into other
// tests of this process.
TEST(ProcessMitigationDeathTest, DisallowingWindowSystemCallsSticks) {
  // Each step that fails exits with its own code, 1 to 4, so a nonzero status shows which step
  // broke; only a full pass exits with 0.
  EXPECT_EXIT(
      {
        PROCESS_MITIGATION_SYSTEM_CALL_DISABLE_POLICY policy{};
        if (!GetProcessMitigationPolicy(CurrentProcessPseudoHandle(),
                                        ProcessSystemCallDisablePolicy, &policy,
                                        sizeof(policy)) ||
            policy.Flags != 0) {
          _exit(1);
        }
        policy.Flags = kDisallowWin32kSystemCalls;
        if (!SetProcessMitigationPolicy(ProcessSystemCallDisablePolicy, &policy,
                                        sizeof(policy))) {
          _exit(2);
        }
        policy.Flags = 0;
        if (SetProcessMitigationPolicy(ProcessSystemCallDisablePolicy, &policy,
                                       sizeof(policy)) ||
            GetLastError() != ERROR_ACCESS_DENIED) {
          _exit(3);
        }
        GetProcessMitigationPolicy(CurrentProcessPseudoHandle(),
                                   ProcessSystemCallDisablePolicy, &policy,
                                   sizeof(policy));
        _exit(policy.Flags == kDisallowWin32kSystemCalls ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace win32
