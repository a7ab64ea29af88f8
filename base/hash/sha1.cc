/*
 * Computes SHA-1 with the one-shot library function; the string form views the text's bytes in
 * place.
 */
#include "base/hash/sha1.h"

#include <openssl/sha.h>

namespace base {

SHA1Digest SHA1HashSpan(std::span<const uint8_t> data) {
  SHA1Digest digest;
  SHA1(data.data(), data.size(), digest.data());
  return digest;
}

SHA1Digest SHA1HashString(std::string_view text) {
  return SHA1HashSpan(std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                text.size()));
}

}  // namespace base
