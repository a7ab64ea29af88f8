#include "components/base32/base32.h"

#include "base/check.h"

namespace base32 {

namespace {

constexpr char kEncoding[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kPaddingChar = '=';

}  // namespace

std::string Base32Encode(std::span<const uint8_t> input,
                         Base32Padding padding) {
  if (input.empty()) return std::string();

  // The bit count must fit in 64 bits.
  CHECK(input.size() < (uint64_t{1} << 61));
  const uint64_t length = input.size();
  const uint64_t encoded_length = padding == Base32Padding::kInclude
                                      ? (length + 4) / 5 * 8
                                      : (8 * length + 4) / 5;
  std::string output;
  output.reserve(encoded_length);

  // A 16-bit window over the input: the next byte is added as soon as room
  // for it opens up, and each step takes the top five bits.
  uint16_t bit_buffer = static_cast<uint16_t>(input[0] << 8);
  int free_bits = 8;
  size_t next_byte = 1;
  while (free_bits < 16) {
    output.push_back(kEncoding[bit_buffer >> 11]);
    bit_buffer = static_cast<uint16_t>(bit_buffer << 5);
    free_bits += 5;
    if (free_bits >= 8 && next_byte < input.size()) {
      free_bits -= 8;
      bit_buffer = static_cast<uint16_t>(bit_buffer |
                                         (input[next_byte++] << free_bits));
    }
  }

  output.resize(encoded_length, kPaddingChar);
  return output;
}

}  // namespace base32
