// SHA-256 digests.
#ifndef BASE_HASH_SHA256_H_
#define BASE_HASH_SHA256_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

inline constexpr size_t kSHA256Length = 32;
using SHA256Digest = std::array<uint8_t, kSHA256Length>;

// Through the generic digest interface; stops the process on failure.
SHA256Digest Sha256HashSpan(std::span<const uint8_t> data);

// Through the one-shot SHA-256 function.
SHA256Digest SHA256HashString(std::string_view text);

}  // namespace base

#endif  // BASE_HASH_SHA256_H_
