#include "base/token.h"

#include <cstdio>

#include "base/check.h"
#include "base/rand_util.h"

namespace base {

// static
Token Token::CreateRandom() {
  uint64_t words[2];
  RandBytes(words, sizeof(words));
  // Sixteen zero bytes mean the random source is broken.
  CHECK(words[0] != 0 || words[1] != 0);
  return Token(words[0], words[1]);
}

std::string Token::ToString() const {
  char text[33];
  std::snprintf(text, sizeof(text), "%016llX%016llX",
                static_cast<unsigned long long>(high_),
                static_cast<unsigned long long>(low_));
  return text;
}

}  // namespace base
