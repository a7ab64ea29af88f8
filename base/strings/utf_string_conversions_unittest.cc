/*
 * Checks the UTF-8 and UTF-16 conversions against tables of well-formed and ill-formed input, then
 * tests the single code point helpers, the cores that append at a given count, the ASCII forms,
 * stream insertion and the checks that stop the process on a bad source. Each table row goes
 * through the pointer form, the view form and the UTF16 alias, and all three must agree. A
 * round-trip test walks every valid code point through write, decode, encode and read.
 */
#include "base/strings/utf_string_conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

// One row per input; well_formed is what the pointer form must return, false whenever at least one
// U+FFFD was inserted.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  bool well_formed;
};

// Each maximal ill-formed subpart becomes one U+FFFD.
const Utf8Case kUtf8Cases[] = {
    {"empty", "", u"", true},
    {"ascii", "abc", u"abc", true},
    {"two byte", "\xC3\xA9", u"\u00E9", true},
    {"three byte", "\xE2\x82\xAC", u"\u20AC", true},
    {"four byte", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
    {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
    {"noncharacter is valid", "\xEF\xBF\xBE", u"\uFFFE", true},
    {"replacement in input", "a\xEF\xBF\xBD", u"a\uFFFD", true},
    {"overlong two byte", "\xC0\x80", u"\uFFFD\uFFFD", false},
    {"overlong C1", "\xC1\xBF", u"\uFFFD\uFFFD", false},
    {"overlong three byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD", false},
    {"overlong four byte", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD",
     false},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
    {"last before surrogates", "\xED\x9F\xBF", u"\uD7FF", true},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"F5 lead", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"FF byte", "a\xFF" "b", u"a\uFFFD" "b", false},
    {"lone trail", "\x80", u"\uFFFD", false},
    {"truncated three at end", "\xE2\x82", u"\uFFFD", false},
    {"truncated three then letter", "\xE2\x82" "A", u"\uFFFD" "A", false},
    {"truncated four at end", "\xF0\x9F\x98", u"\uFFFD", false},
    {"truncated four then letter", "\xF0\x9F" "A", u"\uFFFD" "A", false},
    {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9", false},
    {"truncated two then four", "\xE2\x82\xF0\x9F\x98\x80",
     u"\uFFFD\xD83D\xDE00", false},
    {"lead alone at end", "ab\xC3", u"ab\uFFFD", false},
    {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
};

TEST(UTF8ToWideTest, RepairsEachMaximalSubpart) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    // Starting from non-empty output shows that both the ASCII path and the decode path replace
    // the old contents rather than append to them.
    std::u16string out = u"stale";
    EXPECT_EQ(UTF8ToWide(c.utf8.data(), c.utf8.size(), &out), c.well_formed);
    EXPECT_EQ(out, c.utf16);
    EXPECT_EQ(UTF8ToWide(c.utf8), c.utf16);
    EXPECT_EQ(UTF8ToUTF16(c.utf8), c.utf16);
  }
}

TEST(UTF8ToWideTest, NonAsciiAfterLongAsciiRun) {
  // The ASCII test works in 128-byte blocks; a late non-ASCII byte must
  // still send the input through the decoder.
  std::string input(300, 'x');
  // A lone lead byte at the very end has no second byte to check, so the decoder consumes just
  // that byte and emits one U+FFFD.
  input += "\xC3";
  std::u16string out;
  EXPECT_FALSE(UTF8ToWide(input.data(), input.size(), &out));
  EXPECT_EQ(out, std::u16string(300, u'x') + u"\uFFFD");
}

// Mirror of Utf8Case for the UTF-16 to UTF-8 direction.
struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
  bool well_formed;
};

// In "high high low", D800 is followed by D83D, which is not a low surrogate, so only D800 is
// replaced; D83D and DE00 then pair into one four-byte sequence.
const Utf16Case kUtf16Cases[] = {
    {"empty", u"", "", true},
    {"ascii", u"abc", "abc", true},
    {"two and three byte", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", true},
    {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", true},
    {"high then letter", u"\xD800" "A", "\xEF\xBF\xBD" "A", false},
    {"lone low", u"\xDC00", "\xEF\xBF\xBD", false},
    {"high at end", u"a\xDBFF", "a\xEF\xBF\xBD", false},
    {"low then high", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    {"high high low", u"\xD800\xD83D\xDE00",
     "\xEF\xBF\xBD\xF0\x9F\x98\x80", false},
    {"replacement in input", u"\uFFFD", "\xEF\xBF\xBD", true},
    {"edges of surrogates", u"\uD7FF\uE000", "\xED\x9F\xBF\xEE\x80\x80",
     true},
};

TEST(WideToUTF8Test, RepairsEachUnpairedSurrogate) {
  for (const Utf16Case& c : kUtf16Cases) {
    SCOPED_TRACE(c.name);
    // As above, "stale" must not survive in the output.
    std::string out = "stale";
    EXPECT_EQ(WideToUTF8(c.utf16.data(), c.utf16.size(), &out), c.well_formed);
    EXPECT_EQ(out, c.utf8);
    EXPECT_EQ(WideToUTF8(c.utf16), c.utf8);
    EXPECT_EQ(UTF16ToUTF8(c.utf16), c.utf8);
  }
}

// Surrogate values are skipped because WriteUnicodeCharacter expects a validated code point; the
// loop runs over about 1.1 million values.
TEST(UtfConversionTest, EveryValidCodePointRoundTrips) {
  for (uint32_t code_point = 1; code_point <= 0x10FFFF; ++code_point) {
    if (!IsValidCodepoint(code_point)) continue;
    std::string utf8;
    WriteUnicodeCharacter(code_point, &utf8);
    std::u16string wide;
    ASSERT_TRUE(UTF8ToWide(utf8.data(), utf8.size(), &wide)) << code_point;
    // Above U+FFFF the decoder splits into a pair, e.g. U+1F600 gives 0xD7C0 + 0x7D = 0xD83D and
    // 0xDC00 | 0x200 = 0xDE00.
    ASSERT_EQ(wide.size(), code_point > 0xFFFF ? 2u : 1u) << code_point;
    std::string back;
    ASSERT_TRUE(WideToUTF8(wide.data(), wide.size(), &back)) << code_point;
    ASSERT_EQ(back, utf8) << code_point;

    size_t index = 0;
    uint32_t read = 0;
    ASSERT_TRUE(ReadUnicodeCharacter(utf8, &index, &read)) << code_point;
    ASSERT_EQ(read, code_point);
    // The index stops on the last byte consumed, e.g. 3 for a four-byte sequence, so a caller's
    // own increment moves past it.
    ASSERT_EQ(index, utf8.size() - 1);
  }
}

// The values straddle each length boundary: 7F/80, 7FF/800, FFFF/10000, plus the highest code
// point.
TEST(UtfConversionTest, WriteUnicodeCharacterLengths) {
  const struct {
    uint32_t code_point;
    std::string utf8;
  } kCases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : kCases) {
    // The leading "x" checks that bytes are appended, and that the temporary four-byte growth is
    // trimmed back to what was written.
    std::string out = "x";
    EXPECT_EQ(WriteUnicodeCharacter(c.code_point, &out), c.utf8.size());
    EXPECT_EQ(out, "x" + c.utf8) << c.code_point;
  }
}

// end_index is the last byte consumed: "\xE2\x82" consumes both bytes and stops at 1; C0 never
// starts a sequence and ED may not be followed by A0, so those stop at 0.
TEST(UtfConversionTest, ReadUnicodeCharacterConsumesMaximalSubpart) {
  const struct {
    std::string text;
    size_t start;
    bool valid;
    uint32_t code_point;
    size_t end_index;
  } kCases[] = {
      {"\xE2\x82", 0, false, kInvalidCodepoint, 1},
      {"\xE2\x82" "A", 0, false, kInvalidCodepoint, 1},
      {"\xC0\x80", 0, false, kInvalidCodepoint, 0},
      {"\xED\xA0\x80", 0, false, kInvalidCodepoint, 0},
      {"\xF0\x9F\x98", 0, false, kInvalidCodepoint, 2},
      {"a\xC3\xA9", 1, true, 0xE9, 2},
      {"\xF0\x9F\x98\x80", 0, true, 0x1F600, 3},
  };
  for (const auto& c : kCases) {
    size_t index = c.start;
    // 7 is a sentinel; every case here must overwrite it, failures with kInvalidCodepoint.
    uint32_t code_point = 7;
    EXPECT_EQ(ReadUnicodeCharacter(c.text, &index, &code_point), c.valid)
        << c.text;
    EXPECT_EQ(code_point, c.code_point) << c.text;
    EXPECT_EQ(index, c.end_index) << c.text;
  }

  // At or past the end nothing changes.
  size_t index = 2;
  uint32_t code_point = 7;
  // The early return comes before any store, so both index and code point keep their values.
  EXPECT_FALSE(ReadUnicodeCharacter("ab", &index, &code_point));
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(code_point, 7u);
}

// Boundaries on both sides of the surrogate range and of U+10FFFF; noncharacters count as valid.
TEST(UtfConversionTest, IsValidCodepoint) {
  EXPECT_TRUE(IsValidCodepoint(0));
  EXPECT_TRUE(IsValidCodepoint(0xD7FF));
  EXPECT_FALSE(IsValidCodepoint(0xD800));
  EXPECT_FALSE(IsValidCodepoint(0xDFFF));
  EXPECT_TRUE(IsValidCodepoint(0xE000));
  EXPECT_TRUE(IsValidCodepoint(0xFFFE));
  EXPECT_TRUE(IsValidCodepoint(0x10FFFF));
  EXPECT_FALSE(IsValidCodepoint(0x110000));
  EXPECT_FALSE(IsValidCodepoint(kInvalidCodepoint));
}

// Both cores write from dest[*dest_len] on: "a\x80" adds 'a' and one U+FFFD after "xy", taking the
// count from 2 to 4.
TEST(UtfConversionTest, CoresAppendAtTheGivenCount) {
  char16_t wide[8] = {u'x', u'y'};
  size_t count = 2;
  EXPECT_FALSE(DecodeUTF8ToUTF16("a\x80", 2, wide, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::u16string(wide, count), u"xya\uFFFD");

  char narrow[16] = {'x'};
  count = 1;
  // The euro sign takes three bytes after the existing 'x', so the count goes from 1 to 4.
  EXPECT_TRUE(EncodeUTF16ToUTF8(u"\u20AC", 1, narrow, &count));
  EXPECT_EQ(std::string(narrow, count), "x\xE2\x82\xAC");
}

TEST(UtfConversionTest, AsciiForms) {
  EXPECT_EQ(ASCIIToWide("Ab 1"), u"Ab 1");
  EXPECT_EQ(WideToASCII(u"Ab 1"), "Ab 1");
  // The low byte of each unit is kept.
  EXPECT_EQ(WideToASCII(u"\u0141"), "\x41");
  // WideToUTF16 only copies, so a lone surrogate passes through unrepaired.
  EXPECT_EQ(WideToUTF16(u"\xD800z"), u"\xD800z");
}

TEST(UtfConversionTest, StreamInsertWritesUtf8) {
  std::ostringstream out;
  WideStreamInsert(out, u"p\u00E9") << "|";
  WideStreamInsert(out, nullptr) << "|";
  WideStringStreamInsert(out, std::u16string(u"\xD800" "a")) << "|";
  // The null pointer writes nothing, hence the adjacent bars, and the lone D800 reaches the stream
  // as the three-byte U+FFFD.
  EXPECT_EQ(out.str(), "p\xC3\xA9||\xEF\xBF\xBD" "a|");
}

// A null pointer with a length fails CheckSource's null test, and size_t(-1) exceeds PTRDIFF_MAX.
TEST(UtfConversionDeathTest, BadSourcesStopTheProcess) {
  std::u16string wide;
  std::string narrow;
  EXPECT_DEATH(UTF8ToWide(nullptr, 1, &wide), "");
  EXPECT_DEATH(WideToUTF8(nullptr, 1, &narrow), "");
  EXPECT_DEATH(UTF8ToWide("a", static_cast<size_t>(-1), &wide), "");
  // A null pointer with no length is an empty input.
  EXPECT_TRUE(UTF8ToWide(nullptr, 0, &wide));
  EXPECT_TRUE(wide.empty());
}

}  // namespace
}  // namespace base
