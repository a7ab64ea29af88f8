// Gives the current process another token for the life of a scope: the
// token's environment settings are replaced and restored afterwards.
#ifndef WIN32_TEST_SCOPED_TOKEN_H_
#define WIN32_TEST_SCOPED_TOKEN_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "win32/machine/token.h"

namespace win32::test {

class ScopedTokenSettings {
 public:
  explicit ScopedTokenSettings(const TokenSettings& settings);
  ScopedTokenSettings(const ScopedTokenSettings&) = delete;
  ScopedTokenSettings& operator=(const ScopedTokenSettings&) = delete;
  ~ScopedTokenSettings();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The settings of an administrator's token: elevated or limited.
TokenSettings AdministratorSettings(bool elevated);

}  // namespace win32::test

#endif  // WIN32_TEST_SCOPED_TOKEN_H_
