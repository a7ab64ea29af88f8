/*
 * Checks the encoder against the standard's test vectors in both padding modes and with the
 * default argument, which must equal kInclude. It also checks that an input can reach every letter
 * of the alphabet, and checks output lengths for a 16-byte digest and for a 10-byte input whose
 * bit count divides evenly by 5.
 */
#include "components/base32/base32.h"

#include <string_view>

#include <gtest/gtest.h>

#include "base/hash/md5.h"

namespace base32 {
namespace {

// Reinterprets the text's characters as bytes without copying, so the span is valid only while the
// text is; string literals here.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Base32Test, Rfc4648Vectors) {
  struct {
    const char* input;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "MY======", "MY"},
      {"fo", "MZXQ====", "MZXQ"},
      {"foo", "MZXW6===", "MZXW6"},
      {"foob", "MZXW6YQ=", "MZXW6YQ"},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======", "MZXW6YTBOI"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(Bytes(c.input)), c.padded) << c.input;
    EXPECT_EQ(Base32Encode(Bytes(c.input), Base32Padding::kInclude), c.padded)
        << c.input;
    EXPECT_EQ(Base32Encode(Bytes(c.input), Base32Padding::kOmit), c.unpadded)
        << c.input;
  }
}

TEST(Base32Test, UsesTheWholeAlphabet) {
  // 0x00, 0x44, 0x32, 0x14, 0xC7 ... walks the indexes 0, 1, 2, ... 31.
  const uint8_t input[] = {0x00, 0x44, 0x32, 0x14, 0xC7, 0x42, 0x54, 0xB6,
                           0x35, 0xCF, 0x84, 0x65, 0x3A, 0x56, 0xD7, 0xC6,
                           0x75, 0xBE, 0x77, 0xDF};
  EXPECT_EQ(Base32Encode(input, Base32Padding::kOmit),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

// A 16-byte digest is 128 bits, which needs 26 characters (the ceiling of 128/5). Padding brings
// it up to 32 with six "=".
TEST(Base32Test, DigestAndMountNameLengths) {
  const base::MD5Digest digest = base::MD5Sum(Bytes("abc"));
  EXPECT_EQ(Base32Encode(digest, Base32Padding::kOmit),
            "SAAVBGB42JH3BVUWH56SRYL7OI");
  EXPECT_EQ(Base32Encode(digest, Base32Padding::kInclude),
            "SAAVBGB42JH3BVUWH56SRYL7OI======");

  // 10 bytes are 80 bits, exactly 16 characters, so padding adds nothing and both modes agree.
  const uint8_t ten_bytes[10] = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
  EXPECT_EQ(Base32Encode(ten_bytes, Base32Padding::kOmit).size(), 16u);
  EXPECT_EQ(Base32Encode(ten_bytes, Base32Padding::kInclude),
            Base32Encode(ten_bytes, Base32Padding::kOmit));
}

}  // namespace
}  // namespace base32
