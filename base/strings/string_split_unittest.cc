/*
 * Checks the splitting functions against tables of inputs and expected pieces. Each row goes
 * through both the view form and the owned form, so the two overloads must agree piece for piece.
 * Key/value rows likewise go through the StringPairs and StringViewPairs forms. The wide test
 * checks Unicode trimming, which 8-bit trimming does not do.
 */
#include "base/strings/string_split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Short aliases keep each table row on one line.
constexpr auto kKeep = WhitespaceHandling::kKeepWhitespace;
constexpr auto kTrim = WhitespaceHandling::kTrimWhitespace;
constexpr auto kAll = SplitResult::kSplitWantAll;
constexpr auto kNonEmpty = SplitResult::kSplitWantNonEmpty;

// Rows cover empty input (no pieces, even with kAll), adjacent and trailing separators (empty
// pieces), trimming before emptiness is judged, a separator set of several units, and an empty
// separator set, which returns the input whole.
TEST(StringSplitTest, SplitStringPiece) {
  const struct {
    std::string input;
    std::string separators;
    WhitespaceHandling whitespace;
    SplitResult result_type;
    std::vector<std::string_view> pieces;
  } kCases[] = {
      {"", ",", kKeep, kAll, {}},
      {"", ",", kTrim, kNonEmpty, {}},
      {"a,,b", ",", kKeep, kAll, {"a", "", "b"}},
      {"a,,b", ",", kKeep, kNonEmpty, {"a", "b"}},
      {"a,", ",", kKeep, kAll, {"a", ""}},
      {",", ",", kKeep, kAll, {"", ""}},
      {" a , b ", ",", kTrim, kAll, {"a", "b"}},
      {" a , b ", ",", kKeep, kAll, {" a ", " b "}},
      {"a, ,b", ",", kTrim, kAll, {"a", "", "b"}},
      {"a, ,b", ",", kTrim, kNonEmpty, {"a", "b"}},
      {"a;b,c", ",;", kKeep, kAll, {"a", "b", "c"}},
      {"1.2.3", ".", kKeep, kAll, {"1", "2", "3"}},
      {"abc", "", kKeep, kAll, {"abc"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SplitStringPiece(c.input, c.separators, c.whitespace,
                               c.result_type),
              c.pieces);
    // The owned pieces are turned back into views so that one expected vector serves both calls.
    const std::vector<std::string> owned =
        SplitString(c.input, c.separators, c.whitespace, c.result_type);
    EXPECT_EQ(std::vector<std::string_view>(owned.begin(), owned.end()),
              c.pieces);
  }
}

TEST(StringSplitTest, WideFormsTrimUnicodeWhitespace) {
  EXPECT_THAT(SplitStringPiece(u"\u3000a\u00A0,\u2028,b", u",", kTrim,
                               kNonEmpty),
              ElementsAre(u"a", u"b"));
  EXPECT_THAT(SplitString(u"x;;y", u";", kKeep, kAll),
              ElementsAre(u"x", u"", u"y"));
  // 8-bit trimming is ASCII-only.
  EXPECT_THAT(SplitStringPiece("\xC2\xA0" "a", ",", kTrim, kAll),
              ElementsAre("\xC2\xA0" "a"));
}

TEST(StringSplitTest, SplitStringPieceUsingSubstr) {
  // The trailing "--" leaves an empty last piece, which kNonEmpty then drops in the next case.
  EXPECT_THAT(SplitStringPieceUsingSubstr("a--b--", "--", kKeep, kAll),
              ElementsAre("a", "b", ""));
  EXPECT_THAT(SplitStringPieceUsingSubstr("a--b--", "--", kKeep, kNonEmpty),
              ElementsAre("a", "b"));
  // Matching resumes after a whole delimiter. "a---b" matches "--" at index 1, which leaves "-b"
  // as the second piece.
  EXPECT_THAT(SplitStringPieceUsingSubstr("a---b", "--", kKeep, kAll),
              ElementsAre("a", "-b"));
  // The raw pieces are "a ", " b " and "". Trimming happens after the split, so they become "a",
  // "b" and "".
  EXPECT_THAT(SplitStringPieceUsingSubstr("a - b -", "-", kTrim, kAll),
              ElementsAre("a", "b", ""));
  // The delimiter must appear as a contiguous run. Its units 'a' and 'b' do not split one by one,
  // as they would in SplitStringPiece.
  EXPECT_THAT(SplitStringPieceUsingSubstr("a-b", "ab", kKeep, kAll),
              ElementsAre("a-b"));
  // With an empty delimiter the input comes back as one piece, untrimmed even though kTrim is
  // asked for.
  EXPECT_THAT(SplitStringPieceUsingSubstr(" a ", "", kTrim, kNonEmpty),
              ElementsAre(" a "));
  // Unlike SplitStringPiece, empty input yields one empty piece here, and only kNonEmpty removes
  // it.
  EXPECT_THAT(SplitStringPieceUsingSubstr("", "--", kKeep, kAll),
              ElementsAre(""));
  EXPECT_THAT(SplitStringPieceUsingSubstr("", "--", kKeep, kNonEmpty),
              IsEmpty());
}

// "b==2" skips the whole run of '=' and gives "2". "c", "bad" and "k=" each still add a pair but
// make the result false. In "k=v=w" only the first '=' splits. " , ," trims to nothing and returns
// true with no pairs.
TEST(StringSplitTest, KeyValuePairs) {
  const struct {
    std::string input;
    char key_value;
    char pair;
    bool result;
    StringPairs pairs;
  } kCases[] = {
      {"a=1, b==2,c", '=', ',', false, {{"a", "1"}, {"b", "2"}, {"", ""}}},
      {"render*=2,foo/bar=1", '=', ',', true,
       {{"render*", "2"}, {"foo/bar", "1"}}},
      {"", '=', ',', true, {}},
      {" , ,", '=', ',', true, {}},
      {"k=", '=', ',', false, {{"k", ""}}},
      {"k=v=w", '=', ',', true, {{"k", "v=w"}}},
      {"=v", '=', ',', true, {{"", "v"}}},
      {"x:1,y:2", ':', ',', true, {{"x", "1"}, {"y", "2"}}},
      {"bad,x:1", ':', ',', false, {{"", ""}, {"x", "1"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    // The vector is seeded with a stale pair. Exact equality with the expected pairs therefore
    // shows the call replaces the old contents instead of appending to them.
    StringPairs pairs = {{"stale", "stale"}};
    EXPECT_EQ(SplitStringIntoKeyValuePairs(c.input, c.key_value, c.pair,
                                           &pairs),
              c.result);
    EXPECT_EQ(pairs, c.pairs);

    StringViewPairs views;
    EXPECT_EQ(SplitStringIntoKeyValuePairs(c.input, c.key_value, c.pair,
                                           &views),
              c.result);
    // ASSERT stops this row here, so the loop below never indexes past the shorter vector.
    ASSERT_EQ(views.size(), c.pairs.size());
    for (size_t i = 0; i < views.size(); ++i) {
      EXPECT_EQ(views[i].first, c.pairs[i].first);
      EXPECT_EQ(views[i].second, c.pairs[i].second);
    }
  }
}

}  // namespace
}  // namespace base
