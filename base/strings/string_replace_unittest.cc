/*
 * Tests ReplaceStringPlaceholders on ordering, repeated and missing placeholders and the '$'
 * rules. Each case runs without offsets and again with a vector already holding 99. RemoveChars is
 * tested with replaced, emptied and aliased outputs.
 */
#include "base/strings/string_replace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(StringReplaceTest, ReplaceStringPlaceholders) {
  struct Case {
    const char16_t* format;
    std::vector<std::u16string> subst;
    const char16_t* result;
    std::vector<size_t> offsets;
  };
  // Offsets sort by placeholder number. In "$2-$1-$2" the $1 lands at 3 and the two $2 at 0 and 5,
  // giving {3, 0, 5}.
  const Case kCases[] = {
      {u"$1 and $2", {u"A", u"B"}, u"A and B", {0, 6}},
      {u"$2 $1", {u"A", u"B"}, u"B A", {2, 0}},
      {u"$1$1", {u"A"}, u"AA", {0, 1}},
      {u"$2-$1-$2", {u"a", u"bb"}, u"bb-a-bb", {3, 0, 5}},
      // A placeholder without its substitution is still counted.
      {u"$3", {u"A", u"B"}, u"", {0}},
      {u"x$9y", {}, u"xy", {1}},
      {u"100$", {}, u"100", {}},
      {u"$$$", {}, u"$$", {}},
      {u"$$1", {u"A"}, u"$1", {}},
      {u"a$$$1", {u"A"}, u"a$$1", {}},
      {u"$x", {}, u"", {}},
      {u"$0 end", {u"A"}, u" end", {}},
      {u"no placeholders", {u"A"}, u"no placeholders", {}},
      {u"", {u"A"}, u"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.format)));
    EXPECT_EQ(ReplaceStringPlaceholders(c.format, c.subst, nullptr), c.result);
    // Offsets are appended to what the caller already has.
    std::vector<size_t> offsets = {99};
    EXPECT_EQ(ReplaceStringPlaceholders(c.format, c.subst, &offsets), c.result);
    std::vector<size_t> expected = {99};
    expected.insert(expected.end(), c.offsets.begin(), c.offsets.end());
    EXPECT_EQ(offsets, expected);
  }
}

TEST(StringReplaceTest, RemoveChars) {
  // |out| starts non-empty to show that its old contents are replaced, even when nothing is
  // removed.
  std::u16string out = u"stale";
  EXPECT_TRUE(RemoveChars(u"a-b-c", u"-", &out));
  EXPECT_EQ(out, u"abc");
  EXPECT_FALSE(RemoveChars(u"a-b-c", u"z", &out));
  EXPECT_EQ(out, u"a-b-c");
  EXPECT_TRUE(RemoveChars(u"--a..b--", u"-.", &out));
  EXPECT_EQ(out, u"ab");
  EXPECT_TRUE(RemoveChars(u"---", u"-", &out));
  EXPECT_EQ(out, u"");
  EXPECT_FALSE(RemoveChars(u"", u"-", &out));
  EXPECT_EQ(out, u"");

  // In place, and from a part of the output itself.
  std::u16string text = u"x\"y\"z";
  EXPECT_TRUE(RemoveChars(text, u"\"", &text));
  EXPECT_EQ(text, u"xyz");
  text = u"a b c";
  // The input views "b c", the tail of |text|, so |text| is overwritten from a view into itself
  // before the spaces go.
  EXPECT_TRUE(RemoveChars(std::u16string_view(text).substr(2), u" ", &text));
  EXPECT_EQ(text, u"bc");
}

}  // namespace
}  // namespace base
