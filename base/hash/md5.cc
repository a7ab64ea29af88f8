/*
 * Computes MD5 through BoringSSL's generic digest interface; any failed step, or a length other
 * than 16, stops the process through CHECK.
 */
#include "base/hash/md5.h"

#include <openssl/digest.h>

#include "base/check.h"

namespace base {

MD5Digest MD5Sum(std::span<const uint8_t> data) {
  MD5Digest digest;
  bssl::ScopedEVP_MD_CTX context;
  CHECK(EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr));
  CHECK(EVP_DigestUpdate(context.get(), data.data(), data.size()));
  unsigned int size = 0;
  CHECK(EVP_DigestFinal_ex(context.get(), digest.data(), &size));
  CHECK(size == digest.size());
  return digest;
}

}  // namespace base
