// CRC-32 (IEEE 802.3 polynomial) over the raw register.
#ifndef BASE_HASH_CRC32_H_
#define BASE_HASH_CRC32_H_

#include <cstdint>
#include <span>

namespace base {

// Continues the CRC register `start` over the bytes, without pre- or
// post-inversion: Crc32(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF is the standard
// CRC-32 of the bytes. An empty span returns `start`.
uint32_t Crc32(uint32_t start, std::span<const uint8_t> data);

}  // namespace base

#endif  // BASE_HASH_CRC32_H_
