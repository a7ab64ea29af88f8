/*
 * Builds tokens from fresh random data or from two serialized words. It refuses the both-zero
 * pair, which is the empty state of a default-constructed token.
 */
#include "base/unguessable_token.h"

namespace base {

// static
UnguessableToken UnguessableToken::Create() {
  return UnguessableToken(Token::CreateRandom());
}

// static
std::optional<UnguessableToken> UnguessableToken::Deserialize(uint64_t high,
                                                              uint64_t low) {
  if (high == 0 && low == 0) return std::nullopt;
  return UnguessableToken(Token(high, low));
}

}  // namespace base
