/*
 * Tests StrCat and StrAppend for both string widths, including empty spans and pieces that view
 * the destination. Also tests JoinString with no parts, one part, an empty middle part and an
 * empty separator.
 */
#include "base/strings/strcat.h"

#include <gtest/gtest.h>

#include "base/strings/string_join.h"

namespace base {
namespace {

TEST(StrCatTest, ConcatenatesInOrder) {
  const std::string middle = "mid";
  EXPECT_EQ(StrCat({"a", middle, std::string_view("zz", 1)}), "amidz");
  EXPECT_EQ(StrCat(std::span<const std::string_view>()), "");
  EXPECT_EQ(StrCat({u"C:\\", u"dir", std::u16string(u"\\f")}), u"C:\\dir\\f");
}

TEST(StrCatTest, StrAppendGrowsInPlace) {
  std::string text = "head";
  StrAppend(&text, {"-", "tail"});
  EXPECT_EQ(text, "head-tail");
  StrAppend(&text, std::span<const std::string_view>());
  EXPECT_EQ(text, "head-tail");
  std::u16string wide = u"x";
  StrAppend(&wide, {u"y", u"z"});
  EXPECT_EQ(wide, u"xyz");
}

TEST(StrCatTest, StrAppendMayViewItsDestination) {
  std::string text = "abc";
  // shrink_to_fit asks to drop spare capacity, so the append is likely to reallocate while two of
  // its pieces still view the old buffer of |text|.
  text.shrink_to_fit();
  StrAppend(&text, {text, "-", std::string_view(text).substr(1)});
  EXPECT_EQ(text, "abcabc-bc");
  std::u16string wide(40, u'w');
  wide.shrink_to_fit();
  // Two views of the 40 units, appended to those same 40 units, give 120.
  StrAppend(&wide, {wide, wide});
  EXPECT_EQ(wide, std::u16string(120, u'w'));
}

TEST(JoinStringTest, JoinsWithSeparator) {
  EXPECT_EQ(JoinString(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(JoinString(std::vector<std::string>{"a"}, ","), "a");
  EXPECT_EQ(JoinString(std::vector<std::string>{"a", "", "b"}, ", "),
            "a, , b");
  EXPECT_EQ(JoinString({"x", "y"}, ""), "xy");
  const std::vector<std::string_view> views = {"1", "2", "3"};
  EXPECT_EQ(JoinString(views, "."), "1.2.3");
  EXPECT_EQ(JoinString(std::vector<std::u16string>{u"a", u"b"}, u";"),
            u"a;b");
  EXPECT_EQ(JoinString({u"p", u"q"}, u"\\"), u"p\\q");
}

}  // namespace
}  // namespace base
