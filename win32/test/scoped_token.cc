/*
 * Applies token settings for a scope. It first saves each environment variable the settings will
 * write, then puts them back and reloads the token in the destructor.
 */
#include "win32/test/scoped_token.h"

#include <cstdlib>

namespace win32::test {

ScopedTokenSettings::ScopedTokenSettings(const TokenSettings& settings) {
  for (const auto& [name, value] : settings.Environment()) {
    const char* previous = getenv(name.c_str());
    // nullopt records that the variable was unset, so the destructor unsets it instead of writing
    // an empty value.
    saved_.emplace_back(name, previous ? std::optional<std::string>(previous)
                                       : std::nullopt);
  }
  SetCurrentTokenSettingsForTesting(settings);
}

ScopedTokenSettings::~ScopedTokenSettings() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // The variables are restored first, so the reload reads the restored values.
  ReloadTokenForTesting();
}

TokenSettings AdministratorSettings(bool elevated) {
  TokenSettings settings;
  settings.user_sid = InteractiveUserSid();
  settings.elevated = elevated;
  return settings;
}

}  // namespace win32::test
