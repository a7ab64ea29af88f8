// A random, never-empty 128-bit token that names a shared object (a
// shared-memory region, for instance) and cannot be guessed by others.
#ifndef BASE_UNGUESSABLE_TOKEN_H_
#define BASE_UNGUESSABLE_TOKEN_H_

#include <optional>
#include <string>

#include "base/token.h"

namespace base {

class UnguessableToken {
 public:
  static UnguessableToken Create();

  // The token of the two words; none when both are zero.
  static std::optional<UnguessableToken> Deserialize(uint64_t high,
                                                     uint64_t low);

  // An empty placeholder, to be replaced by Create or Deserialize.
  constexpr UnguessableToken() = default;

  bool is_empty() const { return token_.is_zero(); }
  const Token& token() const { return token_; }
  uint64_t GetHighForSerialization() const { return token_.high(); }
  uint64_t GetLowForSerialization() const { return token_.low(); }
  std::string ToString() const { return token_.ToString(); }

  friend bool operator==(const UnguessableToken&,
                         const UnguessableToken&) = default;
  friend auto operator<=>(const UnguessableToken&,
                          const UnguessableToken&) = default;

 private:
  explicit UnguessableToken(const Token& token) : token_(token) {}

  Token token_;
};

}  // namespace base

#endif  // BASE_UNGUESSABLE_TOKEN_H_
