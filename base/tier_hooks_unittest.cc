#include "base/tier_hooks.h"

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "win32/kernel32/command_line.h"

namespace base {
namespace {

// The other hooks have tests of their own subjects that fail without them
// (vlog switches, histograms of dumps, features and file replacement, the
// jank window's renewal task); the clocks' switch has none.
TEST(TierHooksTest, TheClocksReadTheirSwitchFromTheCommandLine) {
  InstallTierHooks();
  struct Case {
    const char16_t* command_line;  // null: none initialised
    bool high_resolution;
  } cases[] = {
      {nullptr, false},
      {u"setup.exe --force-high-res-timeticks=enabled", true},
      {u"setup.exe --force-high-res-timeticks=disabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command_line ? UTF16ToUTF8(c.command_line) : "none");
    CommandLine::ResetForTesting();
    if (c.command_line) {
      win32::SetCommandLineForTesting(c.command_line);
      CommandLine::Init();
    }
    // A clock without a non-stop time-stamp counter, so only the switch can
    // force the high-resolution source.
    ResetClocksForTesting(false);
    EXPECT_EQ(TimeTicks::IsHighResolution(), c.high_resolution);
  }
  CommandLine::ResetForTesting();
  ResetClocksForTesting();
}

}  // namespace
}  // namespace base
