/*
 * Offers SHA-256 two ways, which the tests expect to agree: through the generic digest interface
 * with CHECKs on success and length, and through the one-shot function.
 */
#include "base/hash/sha256.h"

#include <openssl/digest.h>
#include <openssl/sha.h>

#include "base/check.h"

namespace base {

SHA256Digest Sha256HashSpan(std::span<const uint8_t> data) {
  SHA256Digest digest;
  const EVP_MD* md = EVP_sha256();
  CHECK(EVP_MD_size(md) == digest.size());
  unsigned int size = 0;
  CHECK(EVP_Digest(data.data(), data.size(), digest.data(), &size, md,
                   nullptr));
  CHECK(size == digest.size());
  return digest;
}

SHA256Digest SHA256HashString(std::string_view text) {
  SHA256Digest digest;
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
         digest.data());
  return digest;
}

}  // namespace base
