/*
 * Tests AlterEnvironment with a table of blocks, and GetEnvironmentBlock against the real process
 * environment. Blocks are written as text with '|' standing for each terminator and are converted
 * by Block before use.
 */
#include "base/process/environment_block.h"

#include <gtest/gtest.h>

#include <string>

#include "win32/kernel32/environment.h"

namespace base {
namespace {

// Blocks written with '|' for each terminator.
std::u16string Block(std::u16string text) {
  // A char16_t literal converted to a string stops at its first NUL, so terminators are written as
  // '|' and swapped for NUL only after the string exists.
  for (char16_t& c : text) {
    if (c == u'|') c = 0;
  }
  return text;
}

TEST(EnvironmentBlockTest, AlterEnvironment) {
  struct Case {
    const char* what;
    const char16_t* block;
    EnvironmentMap changes;
    const char16_t* expected;
  };
  // In the case "a change replaces the entry at the end", A is dropped from its place and appended
  // after B as "A=9". The case "nothing at all" shows that an empty block with no changes still
  // gets its final terminator.
  const Case cases[] = {
      {"removal and addition",
       u"A=1|B=2||",
       {{u"B", u""}, {u"C", u"3"}},
       u"A=1|C=3||"},
      {"a change replaces the entry at the end",
       u"A=1|B=2||",
       {{u"A", u"9"}},
       u"B=2|A=9||"},
      {"names match without case",
       u"Path=C:\\a|TEMP=C:\\t||",
       {{u"PATH", u"C:\\b"}, {u"temp", u""}},
       u"PATH=C:\\b||"},
      {"a per-drive entry keeps its place",
       u"=C:=C:\\dir|A=1||",
       {{u"A", u"2"}},
       u"=C:=C:\\dir|A=2||"},
      {"unless the empty name is changed",
       u"=C:=C:\\dir|A=1||",
       {{u"", u""}},
       u"A=1||"},
      {"an entry without '='",
       u"LONE|A=1||",
       {{u"LONE", u"x"}},
       u"A=1|LONE=x||"},
      {"an empty block", u"", {{u"A", u"1"}, {u"B", u""}}, u"A=1||"},
      // A name holding "=" would write an entry that reads as another
      // variable ("A" with the value "B=2"): such a change is left out.
      {"a name holding '=' is refused",
       u"A=1|B=2||",
       {{u"A=B", u"2"}, {u"C", u"3"}, {u"=C:", u"C:\\x"}, {u"B=", u""}},
       u"A=1|B=2|C=3||"},
      {"nothing at all", u"", {}, u"|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same Block conversion is applied to the expected text, so both sides hold real
    // terminators.
    EXPECT_EQ(AlterEnvironment(Block(c.block), c.changes), Block(c.expected));
  }
}

TEST(EnvironmentBlockTest, NamesAreOneVariableWhateverTheirCase) {
  EnvironmentMap changes;
  // The second assignment finds "Path" through the case-blind comparison and replaces only its
  // value; the key keeps its first spelling, so the entry written is "Path=b".
  changes[u"Path"] = u"a";
  changes[u"PATH"] = u"b";
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(AlterEnvironment(u"", changes), Block(u"Path=b||"));
}

TEST(EnvironmentBlockTest, NulInsideANameOrValueStops) {
  // The lengths are given explicitly so that the NUL stays inside the string; the CHECK in
  // AlterEnvironment then stops the process.
  EXPECT_DEATH(AlterEnvironment(u"", {{std::u16string(u"A\0B", 3), u"1"}}), "");
  EXPECT_DEATH(AlterEnvironment(u"", {{u"A", std::u16string(u"1\0", 2)}}), "");
}

TEST(EnvironmentBlockTest, ProcessBlockHoldsTheProcessVariables) {
  ASSERT_TRUE(win32::SetEnvironmentVariableW(u"QUISK_BLOCK_TEST", u"v"));
  const std::u16string block = GetEnvironmentBlock();
  // There are at least two characters: the new entry's terminator and the block's final
  // terminator.
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.back(), 0);
  EXPECT_EQ(block[block.size() - 2], 0);
  EXPECT_NE(block.find(Block(u"|QUISK_BLOCK_TEST=v|")), std::u16string::npos);
  // A null value removes the variable again.
  win32::SetEnvironmentVariableW(u"QUISK_BLOCK_TEST", nullptr);
}

}  // namespace
}  // namespace base
