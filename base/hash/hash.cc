/*
 * Derives 64-bit numbers from text through SHA-256, or from pairs of numbers through weighted
 * sums, and prints them in hexadecimal.
 */
#include "base/hash/hash.h"

#include <cstdio>

#include "base/hash/sha256.h"

namespace base {

uint64_t HashStringToUint64(std::string_view text) {
  const SHA256Digest digest = SHA256HashString(text);
  uint64_t number = 0;
  // digest[7] ends up as the top byte. The SHA-256 of "abc" begins ba 78 16 bf 8f 01 cf ea, so the
  // result is 0xeacf018fbf1678ba.
  for (int i = 7; i >= 0; --i) number = (number << 8) | digest[i];
  return number;
}

std::string Uint64ToHexString(uint64_t number) {
  // Holds sixteen hex digits plus the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof(text), "%llx",
                static_cast<unsigned long long>(number));
  return text;
}

uint64_t HashInts64(uint64_t value1, uint64_t value2) {
  const uint64_t low1 = value1 & 0xFFFFFFFFu;
  const uint64_t high1 = value1 >> 32;
  const uint64_t low2 = value2 & 0xFFFFFFFFu;
  const uint64_t high2 = value2 >> 32;
  // Unsigned arithmetic wraps modulo 2^64, as intended.
  return low1 * 842304669u + high1 * 619063811u + low2 * 937041849u +
         high2 * 3309708029u;
}

}  // namespace base
