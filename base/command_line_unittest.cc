#include "base/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/strings/utf_string_conversions.h"
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/kernel32/local_memory.h"
#include "win32/kernel32/module.h"
#include "win32/test/scoped_module_override.h"

namespace base {
namespace {

using Strings = std::vector<std::u16string>;
using Switches = std::vector<std::pair<std::string, std::u16string>>;

constexpr char16_t kDownlevel[] = u"api-ms-win-downlevel-shell32-l1-1-0.dll";

CommandLine FromArgv(const Strings& argv) {
  CommandLine cmd;
  cmd.InitFromArgv(argv);
  return cmd;
}

Switches SwitchesOf(const CommandLine& cmd) {
  return Switches(cmd.GetSwitches().begin(), cmd.GetSwitches().end());
}

std::string Narrow(std::u16string_view text) { return WideToUTF8(text); }

TEST(CommandLineTest, QuotesForTheSplitter) {
  const struct {
    const char16_t* arg;
    const char16_t* quoted;
  } cases[] = {
      {u"word", u"word"},
      {u"", u""},
      {u"a b", u"\"a b\""},
      {u"tab\tx", u"\"tab\tx\""},
      {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
      // Any backslash forces quoting; only a run before a quotation mark or
      // the end is doubled.
      {u"C:\\dir", u"\"C:\\dir\""},
      {u"C:\\dir\\", u"\"C:\\dir\\\\\""},
      {u"C:\\a\\b\\\\", u"\"C:\\a\\b\\\\\\\\\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteForCommandLineToArgvW(c.arg), c.quoted) << Narrow(c.arg);
  }
}

// Whatever the command line writes, the platform's splitter reads back as
// the same list, and a parse gives the same command line.
TEST(CommandLineTest, WrittenTextSplitsIntoTheSameList) {
  const Strings args = {u"plain",         u"two words",  u"tab\there",
                        u"quote\"inside", u"trailing\\", u"two\\\\",
                        u"back\\\"q",     u"",           u"C:\\dir\\",
                        u"\\\\\"\\\\",    u"a b\\",      u"\\\\server\\share",
                        u"\"\"",          u"x=\"y z\"",  u"end"};
  for (const char16_t* program :
       {u"C:\\Program Files\\App\\app.exe", u"app.exe", u""}) {
    CommandLine cmd{FilePath(program)};
    cmd.AppendSwitchNative("value", u"a \"b\" c\\");
    cmd.AppendSwitchPath("dir", FilePath(u"C:\\Program Files\\"));
    for (const auto& arg : args) cmd.AppendArgNative(arg);
    const std::u16string text = cmd.GetCommandLineString();

    EXPECT_EQ(win32::SplitCommandLine(text), cmd.argv()) << Narrow(text);
    int count = 0;
    char16_t** split = win32::CommandLineToArgvW(text.c_str(), &count);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(Strings(split, split + count), cmd.argv());
    win32::LocalFree(split);

    // A parse trims the text, so a line without a program would read its
    // first switch as the program.
    if (cmd.GetProgram().empty()) continue;
    const CommandLine parsed = CommandLine::FromString(text);
    EXPECT_EQ(parsed.argv(), cmd.argv()) << Narrow(text);
    EXPECT_EQ(parsed.GetSwitchValueNative("value"), u"a \"b\" c\\");
    EXPECT_EQ(parsed.GetSwitchValuePath("dir").value(), u"C:\\Program Files\\");
    EXPECT_EQ(parsed.GetArgs(), args);
  }
}

// Whatever switches and arguments a command line holds, the text it writes
// parses back to the same switches and arguments: an awkward switch name
// must neither split into pieces nor, holding " -- ", turn the switches
// after it into plain arguments. Names and values end in no blank (entries
// are trimmed) and names hold no "=" (the first one ends the name).
TEST(CommandLineTest, WrittenSwitchesParseBackTheSame) {
  const char* const names[] = {
      "plain",    "a b",        "tab\tname",    "say\"hi\"",   "\"",
      "q\" r",    "back\\",     "back\\\"q",    "two\\\\\" x", "a -- b",
      " -- x",    "-- --all",   "---lead",      "/slash",      "x/y z",
      "-\"-\" -", "\\\\\"\\\\", "caf\xc3\xa9 x"};
  const char16_t* const values[] = {u"",      u"v",      u"a b",       u"\"",
                                    u"x\\",   u"x\\\"y", u" -- --z",   u"=",
                                    u"a=b c", u"-v w",   u"/v",        u"\\\\",
                                    u"\t x",  u"\"\"",   u"end\\\\\"q"};
  // Plain arguments; those after the terminator may look like switches.
  const Strings args = {u"arg",    u"two words", u"",      u"q\"",
                        u"--",     u"-a b",      u"/x y",  u"--k=\"v\"",
                        u"x -- y", u"a=b",       u"x\\\"", u"--"};
  for (const char* name : names) {
    for (const char16_t* value : values) {
      CommandLine cmd{FilePath(u"C:\\Program Files\\App\\app.exe")};
      cmd.AppendSwitch("first");
      cmd.AppendSwitchNative(name, value);
      cmd.AppendSwitchASCII("after", "1");
      for (const auto& arg : args) cmd.AppendArgNative(arg);
      const std::u16string text = cmd.GetCommandLineString();
      SCOPED_TRACE(Narrow(text));

      const CommandLine parsed = CommandLine::FromString(text);
      EXPECT_EQ(parsed.argv(), cmd.argv());
      EXPECT_EQ(SwitchesOf(parsed), SwitchesOf(cmd));
      EXPECT_EQ(parsed.GetArgs(), cmd.GetArgs());
      EXPECT_EQ(parsed.GetCommandLineString(), text);
      // So does a relaunch built from the parsed line.
      CommandLine relaunch;
      relaunch.AppendArguments(parsed, /*include_program=*/true);
      EXPECT_EQ(relaunch.GetCommandLineString(), text);
    }
  }
}

// A switch name holding a blank, tab or quotation mark is written as one
// quoted token, value included; other switches keep their plain form.
TEST(CommandLineTest, AwkwardSwitchNamesAreQuotedWhole) {
  CommandLine cmd{FilePath(u"p")};
  cmd.AppendSwitch("-a b");
  cmd.AppendSwitchNative("x -- y", u"v w");
  cmd.AppendSwitchNative("q\"", u"1");
  cmd.AppendSwitchNative("plain", u"v w");
  EXPECT_EQ(cmd.GetArgumentsString(),
            u"\"-a b\" \"--x -- y=v w\" \"--q\\\"=1\" --plain=\"v w\"");
}

TEST(CommandLineTest, SwitchesArgumentsAndTheTerminator) {
  const CommandLine cmd = FromArgv(
      {u"prog.exe", u"--Foo=Bar", u"-x", u"/y=1", u"--", u"--z", u"arg"});
  EXPECT_EQ(cmd.GetProgram().value(), u"prog.exe");
  EXPECT_EQ(SwitchesOf(cmd),
            (Switches{{"foo", u"Bar"}, {"x", u""}, {"y", u"1"}}));
  EXPECT_EQ(cmd.GetArgs(), (Strings{u"--", u"--z", u"arg"}));
  EXPECT_EQ(cmd.argv(), (Strings{u"prog.exe", u"--foo=Bar", u"-x", u"/y=1",
                                 u"--", u"--z", u"arg"}));
  EXPECT_TRUE(cmd.HasSwitch("x"));
  EXPECT_FALSE(cmd.HasSwitch("z"));
  // The terminator and what follows it are written as they are.
  EXPECT_EQ(cmd.GetArgumentsString(), u"--foo=Bar -x /y=1 -- --z arg");
}

TEST(CommandLineTest, OneEntryAtATime) {
  const struct {
    const char16_t* entry;
    // For a switch: its map name and value and its argv form; for a plain
    // argument only |stored|.
    bool is_switch;
    const char* name;
    const char16_t* value;
    const char16_t* stored;
  } cases[] = {
      {u"/path/to/file", true, "path/to/file", u"", u"/path/to/file"},
      {u"-5", true, "5", u"", u"-5"},
      {u"--A=B=C", true, "a", u"B=C", u"--a=B=C"},
      {u"/Foo=Bar", true, "foo", u"Bar", u"/foo=Bar"},
      {u"--x=", true, "x", u"", u"--x"},
      {u"--=v", true, "", u"v", u"--=v"},
      {u"---x", true, "-x", u"", u"---x"},
      {u"-", false, nullptr, nullptr, u"-"},
      {u"/", false, nullptr, nullptr, u"/"},
      {u" a ", false, nullptr, nullptr, u"a"},
      {u"\t--t \t", true, "t", u"", u"--t"},
      {u"a=b", false, nullptr, nullptr, u"a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.entry));
    const CommandLine cmd = FromArgv({u"p", c.entry});
    EXPECT_EQ(cmd.argv(), (Strings{u"p", c.stored}));
    if (c.is_switch) {
      EXPECT_EQ(SwitchesOf(cmd), (Switches{{c.name, c.value}}));
      EXPECT_TRUE(cmd.GetArgs().empty());
    } else {
      EXPECT_TRUE(cmd.GetSwitches().empty());
      EXPECT_EQ(cmd.GetArgs(), Strings{c.stored});
    }
  }
}

TEST(CommandLineTest, RepeatedSwitchesAndTheirRemoval) {
  CommandLine cmd{FilePath(u"p")};
  cmd.AppendSwitchASCII("foo", "1");
  cmd.AppendArg("a");
  cmd.AppendSwitchASCII("--foo", "2");
  cmd.AppendSwitch("Bar");
  EXPECT_EQ(cmd.argv(),
            (Strings{u"p", u"--foo=1", u"--foo=2", u"--bar", u"a"}));
  EXPECT_EQ(SwitchesOf(cmd), (Switches{{"bar", u""}, {"foo", u"2"}}));

  cmd.RemoveSwitch("foo");
  cmd.RemoveSwitch("absent");
  EXPECT_EQ(cmd.argv(), (Strings{u"p", u"--bar", u"a"}));
  EXPECT_FALSE(cmd.HasSwitch("foo"));
  EXPECT_EQ(cmd.GetArgs(), Strings{u"a"});

  // Written prefixes are kept and removal finds every form.
  CommandLine parsed = FromArgv({u"p", u"/Foo=Bar", u"-foo", u"--other"});
  parsed.RemoveSwitch("foo");
  EXPECT_EQ(parsed.argv(), (Strings{u"p", u"--other"}));
}

TEST(CommandLineTest, SwitchValues) {
  CommandLine cmd{FilePath(u"p")};
  cmd.AppendSwitchNative("wide", u"caf\u00e9");
  cmd.AppendSwitchASCII("spaced", "a b");
  cmd.AppendSwitchPath("path", FilePath(u"C:\\x y\\"));
  EXPECT_EQ(cmd.GetSwitchValueNative("wide"), u"caf\u00e9");
  EXPECT_EQ(cmd.GetSwitchValueASCII("wide"), "");
  EXPECT_EQ(cmd.GetSwitchValueASCII("spaced"), "a b");
  EXPECT_EQ(cmd.GetSwitchValueASCII("absent"), "");
  EXPECT_EQ(cmd.GetSwitchValueNative("absent"), u"");
  EXPECT_TRUE(cmd.GetSwitchValuePath("absent").empty());
  // argv holds values unquoted; the text quotes them after the "=".
  EXPECT_EQ(cmd.argv()[2], u"--spaced=a b");
  EXPECT_EQ(cmd.GetArgumentsString(),
            u"--wide=caf\u00e9 --spaced=\"a b\" --path=\"C:\\x y\\\\\"");
}

TEST(CommandLineDeathTest, MisusedSwitchNamesStopTheProcess) {
  CommandLine cmd{FilePath(u"p")};
  cmd.AppendSwitch("Foo");
  EXPECT_EQ(cmd.argv()[1], u"--foo");
  EXPECT_TRUE(cmd.HasSwitch("foo"));
  EXPECT_DEATH(cmd.HasSwitch("Foo"), "");
  EXPECT_DEATH(cmd.GetSwitchValueNative("Foo"), "");
  EXPECT_DEATH(cmd.RemoveSwitch("Foo"), "");
  EXPECT_DEATH(cmd.HasSwitch(static_cast<const char*>(nullptr)), "");

  // A name with "=" lands in the map whole, but no argv entry carries it
  // (its entry reads as the name before the "="): map and argv disagree.
  cmd.AppendSwitchASCII("foo=bar", "x");
  EXPECT_TRUE(cmd.HasSwitch("foo=bar"));
  EXPECT_DEATH(cmd.RemoveSwitch("foo=bar"), "Check failed");
}

TEST(CommandLineTest, SingleArgumentTakesTheRawRest) {
  const struct {
    const char16_t* text;
    Strings argv;
    const char16_t* arguments;  // GetArgumentsString
  } cases[] = {
      // A URL with blanks and quotation marks arrives exactly as written.
      {u"\"C:\\Program Files\\App\\app.exe\" --single-argument "
       u"https://a.test/?q=\"x y\"&z= w",
       {u"C:\\Program Files\\App\\app.exe", u"https://a.test/?q=\"x y\"&z= w"},
       u"--single-argument https://a.test/?q=\"x y\"&z= w"},
      // Switches before it stay; plain arguments before it go.
      {u"app.exe --a plain --single-argument two  words",
       {u"app.exe", u"--a", u"two  words"},
       u"--a --single-argument two  words"},
      // Only the one unit after the switch is skipped.
      {u"app.exe --single-argument   padded ",
       {u"app.exe", u"  padded"},
       u"--single-argument   padded"},
      {u"app.exe /single-argument \"a b\"",
       {u"app.exe", u"\"a b\""},
       u"--single-argument \"a b\""},
      // Nothing after it: no argument, and plain arguments are written as
      // usual.
      {u"app.exe --a plain --single-argument", {u"app.exe", u"--a"}, u"--a"},
      // After the terminator it is a plain argument.
      {u"app.exe -- --single-argument x",
       {u"app.exe", u"--", u"--single-argument", u"x"},
       u"-- --single-argument x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    CommandLine cmd = CommandLine::FromString(c.text);
    EXPECT_EQ(cmd.argv(), c.argv);
    EXPECT_FALSE(cmd.HasSwitch("single-argument"));
    EXPECT_EQ(cmd.GetArgumentsString(), c.arguments);
  }

  CommandLine ended = CommandLine::FromString(u"app.exe --single-argument");
  ended.AppendArg("x y");
  EXPECT_EQ(ended.GetArgumentsString(), u"\"x y\"");
}

TEST(CommandLineTest, SingleArgumentIsPlainOutsideAParse) {
  const CommandLine from_argv =
      FromArgv({u"app.exe", u"--single-argument", u"x y"});
  EXPECT_TRUE(from_argv.HasSwitch("single-argument"));
  EXPECT_EQ(from_argv.GetArgs(), Strings{u"x y"});
  EXPECT_EQ(from_argv.GetArgumentsString(), u"--single-argument \"x y\"");

  CommandLine appended{FilePath(u"other.exe")};
  appended.AppendArguments(from_argv, false);
  EXPECT_EQ(appended.argv(),
            (Strings{u"other.exe", u"--single-argument", u"x y"}));
}

int g_check_dumps = 0;
void CountCheckDump() { ++g_check_dumps; }

// A quoted program whose stored form is shorter than its quoted text (its
// blanks are trimmed) is no failed check: the single-argument switch after
// it is found in the raw text all the same.
TEST(CommandLineTest, ProgramWithBlanksInItsQuotesIsNoFailedCheck) {
  debug::SetDumpWithoutCrashingFunction(&CountCheckDump);
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
  g_check_dumps = 0;
  const struct {
    const char16_t* text;
    Strings argv;
  } cases[] = {
      {u"\" app.exe \" --single-argument y z", {u"app.exe", u"y z"}},
      {u"\"p \" --single-argument y", {u"p", u"y"}},
      {u"\"p  \"  --single-argument y", {u"p", u"y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    testing::internal::CaptureStderr();
    const CommandLine cmd = CommandLine::FromString(c.text);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cmd.argv(), c.argv);
    EXPECT_EQ(cmd.GetArgumentsString(),
              u"--single-argument " + c.argv.back());
    EXPECT_EQ(log.find("Check failed"), std::string::npos) << log;
  }
  EXPECT_EQ(g_check_dumps, 0);
  debug::SetDumpWithoutCrashingFunction(nullptr);
  debug::ResetDumpWithoutCrashingForTesting(nullptr);
}

TEST(CommandLineTest, ShellVerbTextKeepsTheSubstitutionWhole) {
  const CommandLine cmd{FilePath(u" C:\\Program Files\\B\\app.exe ")};
  const std::u16string verb = cmd.GetCommandLineStringForShell();
  EXPECT_EQ(verb, u"\"C:\\Program Files\\B\\app.exe\" --single-argument %1");

  // What the shell puts in for %1 reaches the program in one piece.
  const std::u16string url = u"https://x.test/a b?\"q\"=\\\"";
  std::u16string launched = verb.substr(0, verb.size() - 2) + url;
  const CommandLine parsed = CommandLine::FromString(launched);
  EXPECT_EQ(parsed.GetProgram().value(), u"C:\\Program Files\\B\\app.exe");
  EXPECT_EQ(parsed.GetArgs(), Strings{url});
  EXPECT_EQ(parsed.GetCommandLineString(), launched);
}

TEST(CommandLineTest, ProgramLessAndWhitespaceOnlyLines) {
  CommandLine no_program;
  EXPECT_EQ(no_program.GetCommandLineString(), u"");
  no_program.AppendSwitch("uninstall");
  EXPECT_EQ(no_program.GetCommandLineString(), u"\"\" --uninstall");

  CommandLine cmd{FilePath(u"p")};
  cmd.AppendSwitch("x");
  cmd.ParseFromString(u" \t\r\n ");
  EXPECT_EQ(cmd.argv(), (Strings{u"p", u"--x"}));
  EXPECT_EQ(CommandLine::FromString(u"   ").argv(), Strings{u""});
}

struct RoundTripCase {
  const char16_t* text;
  const char16_t* written;  // GetCommandLineString of the parse
};

// The parse of |c.text| writes |c.written|, which parses back to the same
// program, switches and arguments, and writes itself again.
void ExpectRoundTrip(const RoundTripCase& c) {
  SCOPED_TRACE(Narrow(c.text));
  const CommandLine parsed = CommandLine::FromString(c.text);
  const std::u16string written = parsed.GetCommandLineString();
  EXPECT_EQ(written, c.written);
  const CommandLine again = CommandLine::FromString(written);
  EXPECT_EQ(again.argv(), parsed.argv());
  EXPECT_EQ(SwitchesOf(again), SwitchesOf(parsed));
  EXPECT_EQ(again.GetCommandLineString(), written);
}

// The rest of the text, kept raw, must not come back as switches.
TEST(CommandLineTest, SingleArgumentLookingLikeASwitchStaysOneArgument) {
  const RoundTripCase cases[] = {
      {u"setup.exe --single-argument --evil=1",
       u"setup.exe --single-argument --evil=1"},
      {u"setup.exe --a --single-argument /evil x",
       u"setup.exe --a --single-argument /evil x"},
      {u"setup.exe --single-argument -- --evil",
       u"setup.exe --single-argument -- --evil"},
  };
  for (const auto& c : cases) ExpectRoundTrip(c);
  const CommandLine cmd =
      CommandLine::FromString(u"setup.exe --single-argument --evil=1");
  EXPECT_FALSE(cmd.HasSwitch("evil"));
  EXPECT_EQ(cmd.GetArgs(), Strings{u"--evil=1"});
}

// The program is split by its own rule (no escapes, quotation marks only
// around it), and no file name holds a quotation mark: one given is dropped,
// so that what follows cannot turn into switches.
TEST(CommandLineTest, ProgramIsWrittenByItsOwnRule) {
  const RoundTripCase cases[] = {
      {u"a\"--evil=1\" arg", u"a--evil=1 arg"},
      {u"ab\"c d\"e f", u"abc \"de f\""},
      // A closing backslash stays single: the program has no escapes.
      {u"\"C:\\a b\\\" x", u"\"C:\\a b\\\" x"},
      {u"C:\\dir\\ x", u"\"C:\\dir\\\" x"},
      {u"\"C:\\dir\\\\\" x", u"\"C:\\dir\\\\\" x"},
  };
  for (const auto& c : cases) ExpectRoundTrip(c);
  EXPECT_FALSE(CommandLine::FromString(cases[0].text).HasSwitch("evil"));
  EXPECT_EQ(CommandLine::FromString(cases[2].text).GetProgram().value(),
            u"C:\\a b\\");

  const CommandLine set{FilePath(u"a\"b c\\")};
  EXPECT_EQ(set.GetProgram().value(), u"ab c\\");
  EXPECT_EQ(set.GetCommandLineString(), u"\"ab c\\\"");
}

// An empty program is written as an empty quoted one, so that the first
// switch or argument does not become the program.
TEST(CommandLineTest, EmptyProgramIsWrittenQuoted) {
  const RoundTripCase cases[] = {
      {u"\"\" --a b", u"\"\" --a b"},
      {u"\"\" x", u"\"\" x"},
  };
  for (const auto& c : cases) ExpectRoundTrip(c);
  EXPECT_EQ(CommandLine::FromString(cases[0].text).GetArgs(), Strings{u"b"});
}

// Switch names are matched in any case, so the switch that takes the rest of
// the text is too; written back it keeps its lower-case spelling.
TEST(CommandLineTest, SingleArgumentIsRecognisedInAnyCase) {
  const RoundTripCase cases[] = {
      {u"p.exe --singlE-argument C:\\x \"y z\"",
       u"p.exe --single-argument C:\\x \"y z\""},
      {u"p.exe /SINGLE-ARGUMENT x", u"p.exe --single-argument x"},
  };
  for (const auto& c : cases) {
    ExpectRoundTrip(c);
    EXPECT_EQ(CommandLine::FromString(c.text).GetArgs().size(), 1u);
  }
}

// The rest is taken after the entry that was recognised as the switch, not
// after the first place its text appears.
TEST(CommandLineTest, SingleArgumentFollowsTheRecognisedEntry) {
  const RoundTripCase cases[] = {
      {u"p.exe --a=--single-argument --single-argument x",
       u"p.exe --a=--single-argument --single-argument x"},
      {u"p.exe \"--single-argument\" y", u"p.exe --single-argument y"},
      {u"lu.o --siNgle-arg\"\"ument C:\\x \"y z\"",
       u"lu.o --single-argument C:\\x \"y z\""},
      {u"\"single-argument\" --single-argument z",
       u"single-argument --single-argument z"},
  };
  const Strings args[] = {{u"x"}, {u"y"}, {u"C:\\x \"y z\""}, {u"z"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ExpectRoundTrip(cases[i]);
    EXPECT_EQ(CommandLine::FromString(cases[i].text).GetArgs(), args[i]);
  }
}

// A switch name is trimmed like the entry it came from, so that written
// without its "=" it reads back the same.
TEST(CommandLineTest, SwitchNameEndingInWhitespace) {
  const RoundTripCase cases[] = {
      {u"p.exe -x\n= y", u"p.exe -x y"},
      {u"p.exe --a\r\n=v --b\u3000=", u"p.exe --a=v --b"},
      // Nothing is left of the name: it keeps its "=".
      {u"p.exe --= x", u"p.exe --= x"},
      {u"p.exe -\n= x", u"p.exe -= x"},
  };
  for (const auto& c : cases) ExpectRoundTrip(c);
  EXPECT_TRUE(CommandLine::FromString(cases[0].text).HasSwitch("x"));
}

TEST(CommandLineTest, AppendArgumentsParsesTheOtherLineAgain) {
  const CommandLine other = FromArgv({u"b.exe", u"--s=1", u"y", u"--", u"--t"});
  CommandLine cmd{FilePath(u"a.exe")};
  cmd.AppendArg("x");
  cmd.AppendArguments(other, false);
  EXPECT_EQ(cmd.argv(),
            (Strings{u"a.exe", u"--s=1", u"x", u"y", u"--", u"--t"}));
  EXPECT_FALSE(cmd.HasSwitch("t"));

  // The relaunch form: no program of its own, the other's program and all.
  CommandLine relaunch;
  relaunch.AppendArguments(other, true);
  relaunch.AppendSwitch("run-as-admin");
  EXPECT_EQ(relaunch.GetCommandLineString(),
            u"b.exe --s=1 --run-as-admin y -- --t");
}

TEST(CommandLineTest, CopyAndMove) {
  CommandLine original =
      CommandLine::FromString(u"app.exe --a=1 --single-argument x y");
  CommandLine copy = original;
  copy.AppendSwitch("b");
  EXPECT_FALSE(original.HasSwitch("b"));
  EXPECT_EQ(copy.GetArgumentsString(), u"--a=1 --b --single-argument x y");

  CommandLine moved = std::move(original);
  EXPECT_EQ(moved.GetArgumentsString(), u"--a=1 --single-argument x y");
  // The source is a fresh command line again.
  EXPECT_EQ(original.argv(), Strings{u""});  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(original.GetSwitches().empty());
  original.AppendArg("z w");
  EXPECT_EQ(original.GetArgumentsString(), u"\"z w\"");

  CommandLine target = CommandLine::FromString(u"t.exe --old");
  target = std::move(moved);
  EXPECT_FALSE(target.HasSwitch("old"));
  EXPECT_EQ(target.GetProgram().value(), u"app.exe");
  EXPECT_EQ(moved.argv(), Strings{u""});  // NOLINT(bugprone-use-after-move)
}

// The process-wide instance, built from a command-line text set per test.
class CurrentProcessCommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_text_ = win32::GetCommandLineW();
    CommandLine::ResetForTesting();
  }
  void TearDown() override {
    win32::SetCommandLineForTesting(saved_text_);
    CommandLine::ResetForTesting();
  }

 private:
  std::u16string saved_text_;
};

TEST_F(CurrentProcessCommandLineTest, InitOnceFromTheProcessText) {
  win32::SetCommandLineForTesting(
      u"  \"C:\\Program Files\\App\\setup.exe\" --Verbose-Logging "
      u"--single-argument a \"b\" c  ");
  EXPECT_FALSE(CommandLine::InitializedForCurrentProcess());
  EXPECT_EQ(CommandLine::ForCurrentProcess(), nullptr);
  EXPECT_TRUE(CommandLine::Init(0, nullptr));
  CommandLine* current = CommandLine::ForCurrentProcess();
  ASSERT_NE(current, nullptr);
  EXPECT_TRUE(CommandLine::InitializedForCurrentProcess());
  EXPECT_EQ(current->GetProgram().value(),
            u"C:\\Program Files\\App\\setup.exe");
  EXPECT_TRUE(current->HasSwitch("verbose-logging"));
  EXPECT_EQ(current->GetArgs(), Strings{u"a \"b\" c"});

  win32::SetCommandLineForTesting(u"other.exe --x");
  EXPECT_FALSE(CommandLine::Init());
  EXPECT_EQ(CommandLine::ForCurrentProcess(), current);
  EXPECT_FALSE(current->HasSwitch("x"));
}

TEST_F(CurrentProcessCommandLineTest, ShellStartedProcessNamesItsExecutable) {
  ASSERT_TRUE(CommandLine::Init());
  EXPECT_EQ(CommandLine::ForCurrentProcess()->GetProgram().value(),
            win32::GetModuleFileNameForProcess());
}

// Splitters standing in for the downlevel library's export.
char16_t** FakeSplitter(const char16_t*, int* count) {
  return win32::CommandLineToArgvW(u"fake.exe --from-downlevel", count);
}
char16_t** FailingSplitter(const char16_t*, int* count) {
  *count = 3;
  return nullptr;
}
char16_t** NullEntrySplitter(const char16_t* text, int* count) {
  char16_t** args = win32::CommandLineToArgvW(text, count);
  args[1] = nullptr;
  return args;
}

TEST(CommandLineSplitterTest, DownlevelLibraryFirstThenTheShellImport) {
  {
    win32::test::ScopedExportOverride fake(
        kDownlevel, "CommandLineToArgvW",
        win32::ExportedFunction(&FakeSplitter));
    EXPECT_EQ(CommandLine::FromString(u"real.exe --x").argv(),
              (Strings{u"fake.exe", u"--from-downlevel"}));
    // Without the downlevel library the shell's splitter serves.
    win32::test::ScopedHiddenModule hidden(kDownlevel);
    EXPECT_EQ(CommandLine::FromString(u"real.exe --x").argv(),
              (Strings{u"real.exe", u"--x"}));
  }
  // The library is released after each parse.
  CommandLine::FromString(u"real.exe --x");
  EXPECT_EQ(win32::GetModuleHandleW(kDownlevel), nullptr);
}

TEST(CommandLineSplitterTest, NoSplitterGivesAnEmptyProgram) {
  {
    win32::test::ScopedHiddenModule hidden(kDownlevel, "CommandLineToArgvW");
    const CommandLine cmd = CommandLine::FromString(u"real.exe --x arg");
    EXPECT_EQ(cmd.argv(), Strings{u""});
    EXPECT_TRUE(cmd.GetSwitches().empty());
  }
  win32::test::ScopedExportOverride failing(
      kDownlevel, "CommandLineToArgvW",
      win32::ExportedFunction(&FailingSplitter));
  EXPECT_EQ(CommandLine::FromString(u"real.exe --x").argv(), Strings{u""});
}

TEST(CommandLineSplitterDeathTest, NullEntryStopsTheProcess) {
  win32::test::ScopedExportOverride null_entry(
      kDownlevel, "CommandLineToArgvW",
      win32::ExportedFunction(&NullEntrySplitter));
  EXPECT_DEATH(CommandLine::FromString(u"real.exe --x"), "");
}

}  // namespace
}  // namespace base
