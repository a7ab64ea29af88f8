/*
 * Checks integrity levels of child processes and of the test process, and the per-thread event id.
 * Each level test changes token settings with ScopedTokenSettings, launches a child or queries
 * itself, and reads the level through GetProcessIntegrityLevel, and for the current process also
 * through GetIntegrityLevelFromToken.
 */
#include "base/process/process_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/process/test/launch_test_util.h"
#include "base/win/access_token.h"
#include "win32/kernel32/handles.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"
#include "win32/test/machine_access.h"

namespace base {
namespace {

constexpr char kChild[] = BASE_LAUNCH_CHILD_PATH;

class ProcessInfoTest : public win32::test::MachineTest {
 protected:
  // A sleeping child whose token has |settings|.
  static Process StartWith(const win32::TokenSettings& settings) {
    // The settings object lives only through the launch, so the child is started under these token
    // settings.
    win32::test::ScopedTokenSettings token(settings);
    Process child = LaunchProcess(
        test::LaunchChildCommand(kChild, "sleep 20000"), LaunchOptions());
    EXPECT_TRUE(child.IsValid());
    return child;
  }
};

TEST_F(ProcessInfoTest, IntegrityLevelOfAnotherProcess) {
  // The test process is elevated for the whole loop, so it can query both the elevated child and
  // the limited child.
  win32::test::ScopedTokenSettings self(
      win32::test::AdministratorSettings(true));
  for (bool elevated : {true, false}) {
    Process child = StartWith(win32::test::AdministratorSettings(elevated));
    EXPECT_EQ(GetProcessIntegrityLevel(child.Pid()),
              elevated ? HIGH_INTEGRITY : MEDIUM_INTEGRITY);
    child.Terminate(0, /*wait=*/true);
  }
}

TEST_F(ProcessInfoTest, IntegrityLevelBands) {
  struct Case {
    win32::DWORD label;
    IntegrityLevel expected;
  };
  // Each band is probed at its first and last value. 0x4000 shows that any label from 0x3000 up
  // still counts as high.
  const Case cases[] = {
      {0x0000, UNTRUSTED_INTEGRITY}, {0x0FFF, UNTRUSTED_INTEGRITY},
      {0x1000, LOW_INTEGRITY},       {0x1FFF, LOW_INTEGRITY},
      {0x2000, MEDIUM_INTEGRITY},    {0x2FFF, MEDIUM_INTEGRITY},
      {0x3000, HIGH_INTEGRITY},      {0x4000, HIGH_INTEGRITY},
  };
  for (const Case& c : cases) {
    win32::TokenSettings settings = win32::test::AdministratorSettings(false);
    settings.integrity = c.label;
    win32::test::ScopedTokenSettings self(settings);
    // Both entry points must agree: the id path opens this process by id, and the token path reads
    // the current process's token directly.
    EXPECT_EQ(GetProcessIntegrityLevel(GetCurrentProcId()), c.expected)
        << c.label;
    EXPECT_EQ(
        GetIntegrityLevelFromToken(win::AccessToken::FromCurrentProcess()),
        c.expected)
        << c.label;
  }
}

TEST_F(ProcessInfoTest, IntegrityLevelNotDetermined) {
  // A limited process may not open an elevated one for queries.
  Process elevated = StartWith(win32::test::AdministratorSettings(true));
  {
    // On a limited token, the test process cannot query the elevated child, yet it still reads its
    // own level as medium.
    win32::test::ScopedTokenSettings self(
        win32::test::AdministratorSettings(false));
    EXPECT_EQ(GetProcessIntegrityLevel(elevated.Pid()), INTEGRITY_UNKNOWN);
    EXPECT_EQ(GetProcessIntegrityLevel(GetCurrentProcId()), MEDIUM_INTEGRITY);
  }
  elevated.Terminate(0, /*wait=*/true);
  // A process that has ended and is no longer held.
  const ProcessId gone = elevated.Pid();
  // With the last handle closed, the ended process's id no longer opens, so its level is unknown.
  elevated.Close();
  EXPECT_EQ(GetProcessIntegrityLevel(gone), INTEGRITY_UNKNOWN);
  EXPECT_EQ(GetIntegrityLevelFromToken(std::nullopt), INTEGRITY_UNKNOWN);
}

TEST_F(ProcessInfoTest, CurrentIds) {
  EXPECT_EQ(GetCurrentProcId(), win32::GetCurrentProcessId());

  // A thread that never set an id reads empty, because 0 is the unset value.
  EXPECT_EQ(GetCurrentThreadEventId(), std::nullopt);
  SetCurrentThreadEventId(42);
  EXPECT_EQ(GetCurrentThreadEventId(), 42u);
  // Each thread has its own.
  std::thread([] {
    // The id is thread_local, so the new thread sees 0 even though 42 was set on this thread.
    EXPECT_EQ(GetCurrentThreadEventId(), std::nullopt);
  }).join();
  // Setting 0 clears the id rather than storing a zero.
  SetCurrentThreadEventId(0);
  EXPECT_EQ(GetCurrentThreadEventId(), std::nullopt);
}

}  // namespace
}  // namespace base
