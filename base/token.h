// A 128-bit token of two 64-bit words; both zero is the empty token.
#ifndef BASE_TOKEN_H_
#define BASE_TOKEN_H_

#include <cstdint>
#include <string>

namespace base {

class Token {
 public:
  // A random token; never empty.
  static Token CreateRandom();

  constexpr Token() = default;
  constexpr Token(uint64_t high, uint64_t low) : high_(high), low_(low) {}

  constexpr uint64_t high() const { return high_; }
  constexpr uint64_t low() const { return low_; }
  constexpr bool is_zero() const { return high_ == 0 && low_ == 0; }

  // 32 upper-case hexadecimal digits: the high word, then the low word.
  std::string ToString() const;

  friend constexpr bool operator==(const Token&, const Token&) = default;
  friend constexpr auto operator<=>(const Token&, const Token&) = default;

 private:
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

}  // namespace base

#endif  // BASE_TOKEN_H_
