/*
 * Percent-encodes query parameter values. Every byte is escaped as %XX with uppercase hex unless
 * it is listed as kept, and a space becomes + when requested.
 */
#include "base/strings/escape.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

// One bit per byte value, set for the bytes to escape.
class Charmap {
 public:
  constexpr explicit Charmap(std::string_view kept) {
    // Every bit starts set, so all bytes, including non-ASCII ones, are escaped unless listed as
    // kept.
    for (uint32_t& word : map_) word = 0xFFFFFFFF;
    for (char c : kept) {
      const auto byte = static_cast<unsigned char>(c);
      // Byte b sits at bit b%32 of word b/32. Example: a space (32) is bit 0 of word 1, which
      // stays set, so the space is escaped.
      map_[byte >> 5] &= ~(uint32_t{1} << (byte & 31));
    }
  }
  constexpr bool Contains(unsigned char byte) const {
    return (map_[byte >> 5] >> (byte & 31)) & 1;
  }

 private:
  std::array<uint32_t, 8> map_{};
};

constexpr Charmap kQueryCharmap(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!'()*-._~");

std::string EscapeWithCharmap(std::string_view text, const Charmap& charmap,
                              bool use_plus) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string escaped;
  // At most three output chars per input byte, so this reservation avoids any reallocation.
  escaped.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // With use_plus, a space becomes + before the escape map is consulted; otherwise it becomes
    // %20.
    if (use_plus && byte == ' ') {
      escaped.push_back('+');
    } else if (charmap.Contains(byte)) {
      escaped.push_back('%');
      // Example: byte 0xE9 gives digits E and 9, so it is written as %E9.
      escaped.push_back(kHexDigits[byte >> 4]);
      escaped.push_back(kHexDigits[byte & 0xF]);
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

}  // namespace

std::string EscapeQueryParamValue(std::string_view text, bool use_plus) {
  return EscapeWithCharmap(text, kQueryCharmap, use_plus);
}

}  // namespace base
