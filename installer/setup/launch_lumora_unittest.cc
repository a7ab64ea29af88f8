/*
 * Tests the three launch helpers against a sample browser that a helper copies into the
 * application directory. The sample records each command line it was started with, and answers set
 * as text decide how long it stays and which exit code it returns per switch. The tests cover the
 * built command, the launch that does not wait, the exit codes of a waited launch, and the
 * failures that leave the caller's exit code alone.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "installer/setup/launch_lumora.h"
#include "installer/setup/test/sample_browser.h"
#include "installer/util/test/log_capture.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class LaunchBrowserTest : public win32::test::MachineTest {
 protected:
  const FilePath app_{u"C:\\Users\\Public\\QUISK Browser\\Application"};
};

TEST_F(LaunchBrowserTest, CommandIsTheBrowserFromInstaller) {
  base::CommandLine command_line(FilePath(u"C:\\old\\other.exe"));
  command_line.AppendSwitch("stale");
  LaunchBrowserCommand(&command_line, FilePath(u"C:\\P"));
  EXPECT_EQ(command_line.GetCommandLineString(),
            u"\"C:\\P\\lumora.exe\" --from-installer");
  // Only from-installer is counted, so the stale switch and the old program are both gone.
  EXPECT_EQ(command_line.GetSwitches().size(), 1u);
}

TEST_F(LaunchBrowserTest, LaunchStartsTheBrowserWithoutWaiting) {
  EXPECT_FALSE(LaunchBrowser(FilePath()));
  // No executable is there yet, so the launch itself fails and false comes back.
  EXPECT_FALSE(LaunchBrowser(app_));  // Nothing installed there yet.

  ASSERT_TRUE(test::PlaceSampleBrowser(app_));
  // A browser that keeps running must not hold the caller up.
  ASSERT_TRUE(test::SetSampleAnswers("stay_ms=3000\n"));
  EXPECT_TRUE(LaunchBrowser(app_));
  // LaunchBrowser has already returned while the sample stays 3000 ms; this waits only for the
  // launch record to appear.
  const auto launches = test::WaitForSampleLaunches(1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].command_line,
            "\"" + app_.AsUTF8Unsafe() + "\\lumora.exe\" --from-installer");
}

TEST_F(LaunchBrowserTest, LaunchAndWaitReturnsTheExitCode) {
  ASSERT_TRUE(test::PlaceSampleBrowser(app_));
  base::CommandLine uninstall;
  uninstall.AppendSwitch("uninstall");
  uninstall.AppendSwitch("force-uninstall");
  // The browser's answers to an uninstall; 0xC0000005 checks that all 32
  // bits come back.
  const struct {
    const char* answers;
    int expected;
  } kCases[] = {
      {"", 0},
      {"exit_code.uninstall=12\n", 12},
      {"exit_code.from-installer=3\nexit_code.uninstall=11\n", 11},
      {"exit_code=2\n", 2},
      {"exit_code.uninstall=3221225477\n", static_cast<int>(0xC0000005u)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.answers);
    ASSERT_TRUE(test::SetSampleAnswers(c.answers));
    int exit_code = -1;
    EXPECT_TRUE(LaunchBrowserAndWait(app_, uninstall, &exit_code));
    EXPECT_EQ(exit_code, c.expected);
  }
  const auto launches = test::ReadSampleLaunches();
  // One launch is recorded per case, and the first shows the options' program was dropped.
  ASSERT_EQ(launches.size(), std::size(kCases));
  EXPECT_EQ(launches[0].command_line,
            "\"" + app_.AsUTF8Unsafe() +
                "\\lumora.exe\" --uninstall --force-uninstall");
  // Without a slot the wait still happens.
  EXPECT_TRUE(LaunchBrowserAndWait(app_, uninstall, nullptr));
  EXPECT_EQ(test::ReadSampleLaunches().size(), std::size(kCases) + 1);
}

TEST_F(LaunchBrowserTest, LaunchAndWaitFailures) {
  base::CommandLine uninstall;
  uninstall.AppendSwitch("uninstall");
  int exit_code = 77;
  EXPECT_FALSE(LaunchBrowserAndWait(FilePath(), uninstall, &exit_code));
  EXPECT_EQ(exit_code, 77);

  test::LogCapture log;
  // No sample browser is placed in this test, so RunDeElevated fails, the full command line is
  // logged, and exit_code keeps 77.
  EXPECT_FALSE(LaunchBrowserAndWait(app_, uninstall, &exit_code));
  EXPECT_EQ(exit_code, 77);
  EXPECT_TRUE(log.Contains("Failed to launch: \"" + app_.AsUTF8Unsafe() +
                           "\\lumora.exe\" --uninstall"));
  // Neither failed call got as far as starting anything.
  EXPECT_TRUE(test::ReadSampleLaunches().empty());
}

}  // namespace
}  // namespace installer
