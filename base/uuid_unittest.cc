/*
 * Tests UUID generation and parsing, and the Token and UnguessableToken basics beside them: text
 * form, emptiness and serialization round trips.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include "base/token.h"
#include "base/unguessable_token.h"

namespace base {
namespace {

TEST(UuidTest, GeneratedUuidsAreVersion4InLowerCase) {
  for (int i = 0; i < 200; ++i) {
    const Uuid uuid = Uuid::GenerateRandomV4();
    const std::string& text = uuid.AsLowercaseString();
    ASSERT_TRUE(uuid.is_valid());
    ASSERT_EQ(text.size(), 36u);
    // Index 14 is the version digit and index 19 the variant digit, both set in GenerateRandomV4.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string::npos)
        << text;
    // The text reads back as itself.
    EXPECT_EQ(Uuid::ParseCaseInsensitive(text), uuid);
  }
  EXPECT_NE(Uuid::GenerateRandomV4(), Uuid::GenerateRandomV4());
}

TEST(UuidTest, ParseCaseInsensitive) {
  struct {
    const char* text;
    const char* expected;  // empty: invalid
  } cases[] = {
      {"01234567-89ab-cdef-0123-456789abcdef",
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"01234567-89AB-CDEF-0123-456789ABCDEF",
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"0123456-789ab-cdef-0123-456789abcdef", ""},   // misplaced hyphen
      {"01234567-89ab-cdef-0123-456789abcdeg", ""},   // not hexadecimal
      {"01234567-89ab-cdef-0123-456789abcde", ""},    // too short
      {"01234567-89ab-cdef-0123-456789abcdef0", ""},  // too long
      {"01234567089ab-cdef-0123-456789abcdef", ""},   // digit for hyphen
      {"{1234567-89ab-cdef-0123-456789abcde}", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Uuid uuid = Uuid::ParseCaseInsensitive(c.text);
    EXPECT_EQ(uuid.AsLowercaseString(), c.expected) << c.text;
    // A case is expected valid exactly when its expected text is non-empty. The braced case has
    // the right length but fails on '{', and the empty text fails the length check.
    EXPECT_EQ(uuid.is_valid(), *c.expected != '\0') << c.text;
  }
}

TEST(TokenTest, ToStringIsUpperCaseHighThenLow) {
  // ToString writes 16 upper-case hex digits for the high word, then 16 for the low word.
  EXPECT_EQ(Token(1, 2).ToString(),
            "0000000000000001"
            "0000000000000002");
  EXPECT_EQ(Token(0xAB, 0).ToString(),
            "00000000000000AB"
            "0000000000000000");
  EXPECT_TRUE(Token().is_zero());
  EXPECT_FALSE(Token(0, 1).is_zero());
}

TEST(TokenTest, RandomTokensAreNeverEmpty) {
  const Token a = Token::CreateRandom();
  const Token b = Token::CreateRandom();
  EXPECT_FALSE(a.is_zero());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.ToString().size(), 32u);

  const UnguessableToken token = UnguessableToken::Create();
  EXPECT_FALSE(token.is_empty());
  EXPECT_TRUE(UnguessableToken().is_empty());
  // Serializing a created token and deserializing the two words gives an equal token, while the
  // both-zero pair gives none.
  EXPECT_EQ(UnguessableToken::Deserialize(token.GetHighForSerialization(),
                                          token.GetLowForSerialization()),
            token);
  EXPECT_FALSE(UnguessableToken::Deserialize(0, 0).has_value());
}

}  // namespace
}  // namespace base
