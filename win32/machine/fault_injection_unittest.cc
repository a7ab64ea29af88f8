/*
 * Exercises the fault table through its public calls. The tests cover argument matching without
 * case, occurrence counting for each fault, the WIN32_FAULTS text form (including names joined
 * with "::" and malformed entries) and recording. TearDown unsets the setting and clears the
 * table, so each test starts with nothing armed.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"

namespace win32::fault {
namespace {

class FaultInjectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(kFaultsVariable);
    // ClearAll also marks the table loaded, so the next test's first Check does not reload from
    // the environment.
    ClearAll();
  }
};

TEST_F(FaultInjectionTest, MatchesCallAndArgumentWithoutCase) {
  // This first Check loads the table from an unset setting, so nothing fails.
  EXPECT_EQ(0u, Check("CreateFileW", u"C:\\anything"));
  Inject("CreateFileW", ERROR_SHARING_VIOLATION, u"setup.EXE");
  EXPECT_EQ(ERROR_SHARING_VIOLATION,
            Check("CreateFileW", u"C:\\Program Files\\Q\\SETUP.exe"));
  EXPECT_EQ(ERROR_SHARING_VIOLATION, Check("CreateFileW", u"x\\setup.exe"));
  EXPECT_EQ(0u, Check("CreateFileW", u"C:\\other.exe"));
  EXPECT_EQ(0u, Check("DeleteFileW", u"C:\\setup.exe"));
  ClearAll();
  EXPECT_EQ(0u, Check("CreateFileW", u"C:\\setup.exe"));
}

TEST_F(FaultInjectionTest, OccurrenceCountsMatchingCallsOnly) {
  Inject("MoveFileExW", ERROR_ACCESS_DENIED, u"a.txt", 3);
  // "b.txt" lacks the match and is not counted, so the third "a.txt" call is the third matching
  // one.
  EXPECT_EQ(0u, Check("MoveFileExW", u"b.txt"));
  EXPECT_EQ(0u, Check("MoveFileExW", u"a.txt"));
  EXPECT_EQ(0u, Check("MoveFileExW", u"a.txt"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, Check("MoveFileExW", u"a.txt"));
  EXPECT_EQ(0u, Check("MoveFileExW", u"a.txt"));
}

TEST_F(FaultInjectionTest, EnvironmentForm) {
  // "bad" has no error field, ":5" has no name and "X:notanumber" has no numeric error. These
  // three are skipped while the other entries still load.
  setenv(kFaultsVariable,
         "RegSetValueExW:5::Software\\Quisk;MoveFileExW:32:2:C:\\a;"
         "bad;:5;X:notanumber;WriteFile:112",
         1);
  LoadFromEnvironment();
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Check("RegSetValueExW", u"HKEY_CURRENT_USER\\SOFTWARE\\quisk\\v"));
  // The occurrence field is empty, so every matching call fails.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Check("RegSetValueExW", u"HKEY_CURRENT_USER\\Software\\Quisk"));
  // The match keeps its ':'.
  EXPECT_EQ(0u, Check("MoveFileExW", u"C:\\a\\b"));
  // This is the second matching MoveFileExW call, so it fails. The "D:" path does not contain
  // "C:\a".
  EXPECT_EQ(ERROR_SHARING_VIOLATION, Check("MoveFileExW", u"C:\\a\\b"));
  EXPECT_EQ(0u, Check("MoveFileExW", u"D:\\a\\b"));
  EXPECT_EQ(ERROR_DISK_FULL, Check("WriteFile", u"anything"));
  EXPECT_EQ(0u, Check("bad", u""));
}

// A call named after an interface method holds "::"; the ':' after it still
// ends the name, and every later field keeps its form.
TEST_F(FaultInjectionTest, EnvironmentFormNamesInterfaceMethods) {
  // "INetFwRules:::5" and "Only::" both end their names at the first ':' and leave an empty error
  // field, so they are dropped. "A::B::C:87::z" keeps the whole name "A::B::C" with the match "z".
  setenv(kFaultsVariable,
         "INetFwRules::Add:5:1:QUISK Browser (mDNS-In);"
         "INetFwRule::put_Name:1450;"
         "INetFwRules::Remove:31::C:\\x;"
         "INetFwRules:::5;A::B::C:87::z;Only::",
         1);
  LoadFromEnvironment();
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            Check("INetFwRules::Add", u"quisk browser (mdns-in)"));
  // Occurrence 1 fails only the first matching call.
  EXPECT_EQ(0u, Check("INetFwRules::Add", u"quisk browser (mdns-in)"));
  EXPECT_EQ(0u, Check("INetFwRules", u"quisk browser (mdns-in)"));
  EXPECT_EQ(1450u, Check("INetFwRule::put_Name", u"anything"));
  // An empty occurrence makes every call whose argument contains "C:\x" fail.
  EXPECT_EQ(ERROR_GEN_FAILURE, Check("INetFwRules::Remove", u"c:\\X\\y"));
  EXPECT_EQ(ERROR_GEN_FAILURE, Check("INetFwRules::Remove", u"c:\\X\\y"));
  EXPECT_EQ(0u, Check("INetFwRules::Remove", u"d:\\x"));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, Check("A::B::C", u"Z"));
  // A name that is all ':' pairs, or one with no error after it, names
  // nothing.
  EXPECT_EQ(0u, Check("INetFwRules:", u""));
  EXPECT_EQ(0u, Check("INetFwRules::", u""));
  EXPECT_EQ(0u, Check("Only", u""));
  EXPECT_EQ(0u, Check("Only::", u""));
}

TEST_F(FaultInjectionTest, RecordingKeepsEveryCheckedCallInOrder) {
  EXPECT_EQ(0u, Check("DeleteFileW", u"C:\\before"));
  StartRecording();
  // Only the two Check calls below are kept. Inject does not go through Check, and the earlier
  // Check came before StartRecording.
  Inject("CopyFileW", ERROR_DISK_FULL);
  EXPECT_EQ(0u, Check("DeleteFileW", u"C:\\a"));
  EXPECT_EQ(ERROR_DISK_FULL, Check("CopyFileW", u"C:\\a\nC:\\b"));
  const std::vector<CheckedCall> calls = StopRecording();
  EXPECT_EQ(0u, Check("DeleteFileW", u"C:\\after"));
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("DeleteFileW", calls[0].call);
  EXPECT_EQ(u"C:\\a", calls[0].argument);
  EXPECT_EQ("CopyFileW", calls[1].call);
  EXPECT_EQ(u"C:\\a\nC:\\b", calls[1].argument);
  EXPECT_TRUE(StopRecording().empty());
}

}  // namespace
}  // namespace win32::fault
