/*
 * Tests command-line splitting and quoting, the argv block from CommandLineToArgvW, the
 * executable's Windows-form path, and GetCommandLineW in both start-up cases. The parent-given
 * case forks, sets the environment and re-executes this test binary filtered to
 * CommandLineChild.ReportsItsText, which skips itself unless the expected text is set. The child's
 * exit status carries its result back to the parent.
 */
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/kernel32/local_memory.h"
#include "win32/kernel32/module.h"
#include "win32/machine/text.h"

namespace win32 {
namespace {

// Backslashes are literal except before a quote: 2n+1 of them give n backslashes and a literal
// quote, 2n give n and toggle quoting; a doubled quote inside quotes gives one quote, and runs of
// spaces and tabs separate arguments.
TEST(CommandLineSplitTest, Table) {
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\p.exe\" x", {u"C:\\Program Files\\p.exe", u"x"}},
      {u"C:\\a\\b\\p.exe \\\\server\\x", {u"C:\\a\\b\\p.exe", u"\\\\server\\x"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p   \t a  ", {u"p", u"a"}},
      {u"p --x=\"y z\"", {u"p", u"--x=y z"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text), c.args) << Utf16ToUtf8(c.text);
  }
}

TEST(CommandLineSplitTest, QuotingRoundTrips) {
  const std::vector<std::u16string> args = {
      u"plain",       u"with space",    u"tab\there",  u"quote\"inside",
      u"trailing\\",  u"two\\\\",       u"back\\\"q",  u"",
      u"C:\\dir\\",   u"\\\\\"\\\\",    u"a b\\",      u"--switch=\"v\""};
  std::u16string text = u"p";
  // Each argument passes through QuoteArgument and must come back unchanged from SplitCommandLine,
  // including the empty one and those ending in backslashes.
  for (const auto& arg : args) text += u" " + QuoteArgument(arg);
  std::vector<std::u16string> expected = {u"p"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(SplitCommandLine(text), expected);
}

TEST(CommandLineSplitTest, ArgvBlockIsFreedWithLocalFree) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(u"p \"a b\" c", &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(std::u16string(argv[1]), u"a b");
  // The pointer array ends with a null entry after the last counted argument.
  EXPECT_EQ(argv[3], nullptr);
  LocalFree(argv);

  // Empty text still yields one argument: the program's own path.
  argv = CommandLineToArgvW(u"", &count);
  ASSERT_NE(argv, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(std::u16string(argv[0]), GetModuleFileNameForProcess());
  LocalFree(argv);
}

TEST(ModuleTest, ExecutableHasAWindowsPath) {
  std::u16string path = GetModuleFileNameForProcess();
  ASSERT_GE(path.size(), 3u);
  EXPECT_EQ(path.substr(0, 3), u"Z:\\");
  char16_t small[4];
  // A 4-character buffer is too small: the call returns the buffer size and ends the copy with a
  // terminator in its last slot.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(small[3], 0);
}

// Runs in a child: compares the text it was given with what it expects.
TEST(CommandLineChild, ReportsItsText) {
  const char* expected = getenv("WIN32_TEST_EXPECTED_COMMAND_LINE");
  if (!expected) GTEST_SKIP() << "runs only as a child";
  EXPECT_EQ(Utf16ToUtf8(GetCommandLineW()), expected);
  // Start-up removes the variable, so grandchildren cannot inherit it.
  EXPECT_EQ(getenv(kCommandLineVariable), nullptr);
}

TEST(CommandLineTest, ChildGetsTheExactTextItWasGiven) {
  const char* texts[] = {
      "\"Z:\\odd path\\setup.exe\"   --a=\"b c\"  \\\\x\\ \"\"",
      "setup.exe --single-argument \"unbalanced",
  };
  for (const char* text : texts) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv(kCommandLineVariable, text, 1);
      setenv("WIN32_TEST_EXPECTED_COMMAND_LINE", text, 1);
      execl("/proc/self/exe", "child",
            "--gtest_filter=CommandLineChild.ReportsItsText", nullptr);
      // Reached only if execl fails; 127 marks the failure in the status checked below.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  }
}

TEST(CommandLineTest, ShellStartedProcessGetsARebuiltText) {
  // This test binary was started from a shell (or ctest): its text begins
  // with its own Windows-form path.
  std::u16string text = GetCommandLineW();
  std::u16string program = GetModuleFileNameForProcess();
  EXPECT_EQ(SplitCommandLine(text)[0], program);
}

}  // namespace
}  // namespace win32
