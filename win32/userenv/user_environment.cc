/*
 * Builds a wide environment block from `MachineVariables`, merges in the current process's entries
 * when asked, sorts by name without case, and hands back a heap array that
 * `DestroyEnvironmentBlock` frees.
 */
#include "win32/userenv/user_environment.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/user32/char_case.h"
#include "win32/kernel32/environment.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"

namespace win32 {

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
  if (!environment) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *environment = nullptr;
  TokenSettings settings;
  // A null token is accepted; any other handle must yield token settings.
  if (token && !GetTokenSettings(token, &settings)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The user's variables win over inherited ones of the same name.
  std::vector<std::pair<std::u16string, std::u16string>> entries =
      MachineVariables();
  // An inherited entry is added only when no machine entry has the same name, ignoring case.
  if (inherit) {
    for (auto& entry : EnvironmentEntries()) {
      const bool known =
          std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
            return EqualsIgnoreCase(e.first, entry.first);
          });
      if (!known) entries.push_back(std::move(entry));
    }
  }
  // Names sort by upper-cased code units, so "path" and "PATH" compare equal.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char16_t x, char16_t y) {
          return UpperCaseUnit(x) < UpperCaseUnit(y);
        });
  });
  std::u16string block;
  for (const auto& [name, value] : entries) {
    block += name + u"=" + value;
    block.push_back(0);
  }
  // The extra null ends the block; with no entries the block is a single null.
  block.push_back(0);
  auto* copy = new char16_t[block.size()];
  std::copy(block.begin(), block.end(), copy);
  *environment = copy;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Takes only a pointer from `CreateEnvironmentBlock`, since it is freed as a `char16_t` array;
// null is accepted.
BOOL DestroyEnvironmentBlock(LPVOID environment) {
  delete[] static_cast<char16_t*>(environment);
  return TRUE;
}

}  // namespace win32
