/*
 * Checks string_util against expectations computed by hand. IsStringASCII is swept over start
 * offsets, lengths around the word and block sizes, and every position of a high unit, so the
 * prologue, block, word and tail paths are all exercised. Case tests pair wide units whose low
 * byte equals an ASCII letter with that letter. Each StartsWith/EndsWith row also runs on widened
 * copies. Trim tests seed outputs with stale text to show they are overwritten.
 */
#include "base/strings/string_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(StringUtilTest, IsStringASCIIMatchesUnitByUnitTest) {
  // Every start offset within a word, lengths across several 128-byte
  // blocks, and a high bit at every position.
  std::vector<char> buffer(400, 'a');
  // Nine offsets put the view's start at every byte position within an 8-byte word, plus one more.
  for (size_t offset = 0; offset < 9; ++offset) {
    // 0 is empty; 7 and 8 sit around one word; 127 to 129 sit around one 128-byte block; 300
    // covers two blocks plus a tail.
    for (size_t length : {0u, 1u, 7u, 8u, 127u, 128u, 129u, 300u}) {
      const std::string_view view(buffer.data() + offset, length);
      ASSERT_TRUE(IsStringASCII(view));
      for (size_t bad = 0; bad < length; ++bad) {
        // 0x80 is the smallest non-ASCII byte, and the 0x7F written right after is the largest
        // ASCII byte, so both sides of the mask's edge are checked.
        buffer[offset + bad] = '\x80';
        ASSERT_FALSE(IsStringASCII(view)) << offset << " " << length << " "
                                          << bad;
        buffer[offset + bad] = '\x7F';
        ASSERT_TRUE(IsStringASCII(view));
        // The byte is restored before the next position, so each check sees exactly one changed
        // byte.
        buffer[offset + bad] = 'a';
      }
    }
  }
}

TEST(StringUtilTest, IsStringASCIIWide) {
  std::u16string text(300, u'z');
  EXPECT_TRUE(IsStringASCII(text));
  EXPECT_TRUE(IsStringASCII(std::u16string_view()));
  // 0x0080 sets only bit 7 and 0x0100 only the upper byte, so each part of the 0xFF80 mask is
  // checked alone.
  for (const char16_t unit : {u'\u0080', u'\u0100', u'\u4E00', u'\xFFFF'}) {
    for (size_t position : {0u, 3u, 4u, 130u, 299u}) {
      std::u16string bad = text;
      bad[position] = unit;
      EXPECT_FALSE(IsStringASCII(bad)) << static_cast<int>(unit) << " at "
                                       << position;
    }
  }
  // Only the bits above 0x7F count: 0x7F in every unit is ASCII.
  EXPECT_TRUE(IsStringASCII(std::u16string(200, u'\x7F')));
}

TEST(StringUtilTest, CaseMapping) {
  // '@', '[', '`' and '{' border the letter ranges and must not change. The non-ASCII bytes pass
  // through unchanged.
  EXPECT_EQ(ToLowerASCII("AZaz@[`{09\xC3\x89"), "azaz@[`{09\xC3\x89");
  EXPECT_EQ(ToUpperASCII("AZaz@[`{09"), "AZAZ@[`{09");
  EXPECT_EQ(ToLowerASCII(u"ABC\u00C9\u0141"), u"abc\u00C9\u0141");
  EXPECT_EQ(ToUpperASCII(u"abc\u00E9\u0161"), u"ABC\u00E9\u0161");
}

TEST(StringUtilTest, EqualsCaseInsensitiveASCII) {
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("C:", "c:"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("ab", "abc"));
  EXPECT_TRUE(EqualsCaseInsensitiveASCII(u"LNK", u"lnk"));
  // U+0141 has low byte 0x41, the code of 'A', yet it must not equal "a".
  EXPECT_FALSE(EqualsCaseInsensitiveASCII(u"\u0141", u"a"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII(u"\u0161", u"A"));
}

TEST(StringUtilTest, StartsWithAndEndsWith) {
  constexpr auto kExact = CompareCase::kSensitive;
  constexpr auto kFold = CompareCase::kInsensitiveASCII;
  const struct {
    std::string text;
    std::string affix;
    CompareCase mode;
    bool starts;
    bool ends;
  } kCases[] = {
      {"abc", "", kExact, true, true},
      {"", "", kFold, true, true},
      {"ab", "abc", kExact, false, false},
      {"ab", "abc", kFold, false, false},
      {"ABC", "ab", kFold, true, false},
      {"ABC", "ab", kExact, false, false},
      {"ABC", "bC", kFold, false, true},
      {"abc", "abc", kExact, true, true},
      {"x.LNK", ".lnk", kFold, false, true},
      {"[x", "{x", kFold, false, false},  // '[' and '{' differ by 0x20 too
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text + " / " + c.affix);
    EXPECT_EQ(StartsWith(c.text, c.affix, c.mode), c.starts);
    EXPECT_EQ(EndsWith(c.text, c.affix, c.mode), c.ends);
    // Each byte widens to one char16_t. The rows are ASCII, so the wide text means the same thing.
    const std::u16string wide_text(c.text.begin(), c.text.end());
    const std::u16string wide_affix(c.affix.begin(), c.affix.end());
    EXPECT_EQ(StartsWith(wide_text, wide_affix, c.mode), c.starts);
    EXPECT_EQ(EndsWith(wide_text, wide_affix, c.mode), c.ends);
  }
}

TEST(StringUtilTest, WideCaseInsensitiveFoldsOnlyAsciiLetters) {
  // U+0141 and U+0161 have the low bytes of 'A' and 'a'; they must not
  // match letters. Non-ASCII units still match themselves.
  constexpr auto kFold = CompareCase::kInsensitiveASCII;
  EXPECT_FALSE(StartsWith(u"\u0141bc", u"a", kFold));
  EXPECT_FALSE(StartsWith(u"abc", u"\u0141", kFold));
  EXPECT_FALSE(EndsWith(u"x\u0161", u"A", kFold));
  // U+00C0 and U+00E0 differ only outside ASCII, so they do not fold.
  EXPECT_FALSE(StartsWith(u"\u00C0", u"\u00E0", kFold));
  EXPECT_TRUE(StartsWith(u"\u0141X", u"\u0141x", kFold));
  // The backslash compares exactly and only the letters fold.
  EXPECT_TRUE(EndsWith(u"C:\\Dir", u"dIR", kFold));
}

TEST(StringUtilTest, TrimViews) {
  EXPECT_EQ(TrimWhitespaceASCII(" \t a b \r\n", kTrimAll), "a b");
  EXPECT_EQ(TrimWhitespaceASCII(" a ", kTrimLeading), "a ");
  EXPECT_EQ(TrimWhitespaceASCII(" a ", kTrimTrailing), " a");
  EXPECT_EQ(TrimWhitespaceASCII(" a ", kTrimNone), " a ");
  EXPECT_EQ(TrimWhitespaceASCII(" \v\f ", kTrimAll), "");
  // Trimming only the trailing end of an all-whitespace input also gives an empty view.
  EXPECT_EQ(TrimWhitespaceASCII(" \v\f ", kTrimTrailing), "");
  // Only ASCII whitespace for 8-bit text: a no-break space stays.
  EXPECT_EQ(TrimWhitespaceASCII("\xC2\xA0" "a", kTrimAll), "\xC2\xA0" "a");
  EXPECT_EQ(TrimWhitespace(u"\u3000\u00A0a\u2028 ", kTrimAll), u"a");
  EXPECT_EQ(TrimWhitespace(u"\u2000\u200A", kTrimAll), u"");
  // U+200B is not in kWhitespaceUTF16, so it stays.
  EXPECT_EQ(TrimWhitespace(u"\u200Ba", kTrimAll), u"\u200Ba");  // not space
}

TEST(StringUtilTest, TrimStringReportsTheEndsItChanged) {
  const struct {
    std::u16string input;
    TrimPositions positions;
    std::u16string output;
    TrimPositions result;
  } kCases[] = {
      {u"  ", kTrimAll, u"", kTrimAll},
      {u"  ", kTrimLeading, u"", kTrimLeading},
      {u"", kTrimAll, u"", kTrimNone},
      {u" a", kTrimTrailing, u" a", kTrimNone},
      {u" a", kTrimAll, u"a", kTrimLeading},
      {u"a ", kTrimAll, u"a", kTrimTrailing},
      {u" a ", kTrimAll, u"a", kTrimAll},
      {u" a ", kTrimLeading, u"a ", kTrimLeading},
      {u" a ", kTrimNone, u" a ", kTrimNone},
      {u"a", kTrimAll, u"a", kTrimNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input.begin(), c.input.end()) + " " +
                 std::to_string(c.positions));
    // The stale seed shows the output is overwritten, including on the paths that clear it.
    std::u16string output = u"stale";
    EXPECT_EQ(TrimString(c.input, u" ", c.positions, &output), c.result);
    EXPECT_EQ(output, c.output);
    output = u"stale";
    EXPECT_EQ(TrimWhitespace(c.input, c.positions, &output), c.result);
    EXPECT_EQ(output, c.output);
  }
  std::u16string output;
  // The trim characters form a set: leading and trailing 'x' go, while the inner 'x' stays.
  EXPECT_EQ(TrimString(u"xxaxbxx", u"xy", kTrimAll, &output), kTrimAll);
  EXPECT_EQ(output, u"axb");
}

TEST(StringUtilTest, CollapseWhitespace) {
  const struct {
    std::u16string input;
    bool trim_line_breaks;
    std::u16string output;
  } kCases[] = {
      {u"", false, u""},
      {u"   ", false, u""},
      {u"  a  b  ", false, u"a b"},
      {u"a \r\n b", false, u"a b"},
      {u"a \r\n b", true, u"ab"},
      {u"a\nb", true, u"ab"},
      {u"\na\n", true, u"a"},
      {u"a\t\u3000b", true, u"a b"},
      {u"The file was not found.\r\n", true, u"The file was not found."},
      {u"one\r\n two  three", true, u"onetwo three"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CollapseWhitespace(c.input, c.trim_line_breaks), c.output)
        << std::string(c.input.begin(), c.input.end());
  }
}

TEST(StringUtilTest, CopyTruncated) {
  char buffer[8];
  std::memset(buffer, '#', sizeof(buffer));
  // Ten units into size 4: three are copied plus the terminator, buffer[4] keeps '#', and the full
  // length 10 is returned.
  EXPECT_EQ(CopyTruncated(buffer, "0123456789", 4), 10u);
  EXPECT_STREQ(buffer, "012");
  EXPECT_EQ(buffer[4], '#');

  EXPECT_EQ(CopyTruncated(buffer, "abc", 4), 3u);
  EXPECT_STREQ(buffer, "abc");

  std::memset(buffer, '#', sizeof(buffer));
  // Size 0 writes nothing yet still returns the source length.
  EXPECT_EQ(CopyTruncated(buffer, "abc", 0), 3u);
  EXPECT_EQ(buffer[0], '#');

  // Size 1 leaves room only for the terminator.
  EXPECT_EQ(CopyTruncated(buffer, "abc", 1), 3u);
  EXPECT_EQ(buffer[0], '\0');

  char16_t wide[4];
  EXPECT_EQ(WideCopyTruncated(wide, u"0123456789", 4), 10u);
  EXPECT_EQ(std::u16string(wide), u"012");
}

TEST(StringUtilDeathTest, CopyTruncatedNeedsASource) {
  char buffer[4];
  EXPECT_DEATH(CopyTruncated(buffer, nullptr, 4), "");
}

TEST(StringUtilTest, WriteIntoLeavesRoomForTheTerminator) {
  std::u16string text = u"old";
  // A length of 6 with the NUL makes the size 5: "old" followed by two zero units.
  char16_t* buffer = WriteInto(&text, 6);
  EXPECT_EQ(text.size(), 5u);
  EXPECT_EQ(buffer, text.data());
  EXPECT_EQ(text.substr(3), std::u16string(2, u'\0'));
  // The string owns the terminator slot, so a call may write all six.
  std::memcpy(buffer, u"hello", 6 * sizeof(char16_t));
  // Resizing to the C-string length cuts at the first NUL, here after five units.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  EXPECT_EQ(text, u"hello");
}

}  // namespace
}  // namespace base
