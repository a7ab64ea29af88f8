// SHA-1 digests (metric and feature name hashes).
#ifndef BASE_HASH_SHA1_H_
#define BASE_HASH_SHA1_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

inline constexpr size_t kSHA1Length = 20;
using SHA1Digest = std::array<uint8_t, kSHA1Length>;

SHA1Digest SHA1HashSpan(std::span<const uint8_t> data);
SHA1Digest SHA1HashString(std::string_view text);

}  // namespace base

#endif  // BASE_HASH_SHA1_H_
