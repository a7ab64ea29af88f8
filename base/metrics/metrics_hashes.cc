/*
 * Turns a name into a fixed-width key by packing leading bytes of its MD5 or SHA-1 digest into an
 * integer.
 */
#include "base/metrics/metrics_hashes.h"

#include "base/hash/md5.h"
#include "base/hash/sha1.h"

namespace base {

uint64_t HashHistogramName(std::string_view name) {
  const MD5Digest digest = MD5Sum(
      std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  uint64_t hash = 0;
  // Each pass shifts the earlier bytes up, so digest[0] ends in the top byte: digest bytes 01 02 …
  // 08 give 0x0102030405060708.
  for (int i = 0; i < 8; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

uint32_t HashHistogramName32(std::string_view name) {
  return static_cast<uint32_t>(HashHistogramName(name) >> 32);
}

uint32_t HashNameSha1Prefix32(std::string_view name) {
  const SHA1Digest digest = SHA1HashString(name);
  uint32_t hash = 0;
  // Walking from index 3 down leaves digest[0] in the lowest byte: bytes 01 02 03 04 give
  // 0x04030201.
  for (int i = 3; i >= 0; --i) hash = (hash << 8) | digest[i];
  return hash;
}

}  // namespace base
