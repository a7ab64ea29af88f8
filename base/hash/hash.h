// Small non-cryptographic hashes and their text form.
#ifndef BASE_HASH_HASH_H_
#define BASE_HASH_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The first 8 bytes of the text's SHA-256 digest, little-endian.
uint64_t HashStringToUint64(std::string_view text);

// Lower-case hexadecimal without leading zeros ("%llx").
std::string Uint64ToHexString(uint64_t number);

// Mixes a pair of 64-bit numbers into one, for hash tables keyed by pairs.
uint64_t HashInts64(uint64_t value1, uint64_t value2);

}  // namespace base

#endif  // BASE_HASH_HASH_H_
