// MD5 digests.
#ifndef BASE_HASH_MD5_H_
#define BASE_HASH_MD5_H_

#include <array>
#include <cstdint>
#include <span>

namespace base {

using MD5Digest = std::array<uint8_t, 16>;

// The MD5 digest of the bytes.
MD5Digest MD5Sum(std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_HASH_MD5_H_
