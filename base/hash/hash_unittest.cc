/*
 * Checks the digest wrappers against standard test vectors. It also pins the CRC, SHA-256 prefix,
 * hex and pair-mixing helpers to exact values.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/hash/crc32.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"
#include "base/hash/sha1.h"
#include "base/hash/sha256.h"

namespace base {
namespace {

// Views the text's bytes in place, so the span is valid only while the text lives; the string
// literals used here outlive it.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

constexpr char kFox[] = "The quick brown fox jumps over the lazy dog";

TEST(DigestTest, KnownAnswers) {
  EXPECT_EQ(Hex(MD5Sum(Bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(MD5Sum(Bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(MD5Sum(Bytes(kFox))), "9e107d9d372bb6826bd81d3542a419d6");

  EXPECT_EQ(Hex(SHA1HashString("")),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(SHA1HashSpan(Bytes("abc"))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");

  const char kSha256Empty[] =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const char kSha256Abc[] =
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(Hex(Sha256HashSpan(Bytes(""))), kSha256Empty);
  EXPECT_EQ(Hex(Sha256HashSpan(Bytes("abc"))), kSha256Abc);
  EXPECT_EQ(Hex(SHA256HashString("")), kSha256Empty);
  EXPECT_EQ(Hex(SHA256HashString("abc")), kSha256Abc);
}

TEST(Crc32Test, WorksOnTheRawRegister) {
  // The standard check value needs the inversions that Crc32 leaves out.
  EXPECT_EQ(Crc32(0xFFFFFFFF, Bytes("123456789")) ^ 0xFFFFFFFF, 0xCBF43926u);
  // Continuing from a partial result gives the same register.
  EXPECT_EQ(Crc32(Crc32(0xFFFFFFFF, Bytes("1234")), Bytes("56789")),
            Crc32(0xFFFFFFFF, Bytes("123456789")));
  // An empty span leaves the start untouched.
  EXPECT_EQ(Crc32(0x12345678, Bytes("")), 0x12345678u);
  // A zero start comes back as zero too, because the empty check returns before zlib's inversions.
  EXPECT_EQ(Crc32(0, Bytes("")), 0u);
}

TEST(HashTest, StringToUint64IsTheLittleEndianSha256Prefix) {
  EXPECT_EQ(HashStringToUint64("abc"), 0xeacf018fbf1678baull);
  // The empty string's digest begins e3b0c44298fc1c14, and reversing those bytes gives this value.
  EXPECT_EQ(HashStringToUint64(""), 0x141cfc9842c4b0e3ull);
}

TEST(HashTest, Uint64ToHexStringHasNoLeadingZeros) {
  EXPECT_EQ(Uint64ToHexString(0), "0");
  EXPECT_EQ(Uint64ToHexString(0xABCull), "abc");
  EXPECT_EQ(Uint64ToHexString(~0ull), "ffffffffffffffff");
}

TEST(HashTest, HashInts64MixesBothHalvesOfBoth) {
  EXPECT_EQ(HashInts64(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull),
            0xf96064447de36b90ull);
  // With only low1 = 1, every other term is zero, which leaves the first weight.
  EXPECT_EQ(HashInts64(1, 0), 842304669u);
  // 1 << 32 falls entirely into high2, which isolates the last weight.
  EXPECT_EQ(HashInts64(0, 1ull << 32), 3309708029u);
}

}  // namespace
}  // namespace base
