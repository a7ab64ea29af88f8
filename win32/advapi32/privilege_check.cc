/*
 * Reads the calling thread's effective token's privilege list once, then checks that each named
 * privilege's identifier appears in it with the enabled bit set.
 */
#include "win32/advapi32/privilege_check.h"

#include <cstdint>
#include <vector>

#include "win32/advapi32/access_token.h"

namespace win32 {

bool EffectiveTokenHasPrivilegesEnabled(
    std::initializer_list<const char16_t*> names) {
  const HANDLE token = GetCurrentThreadEffectiveToken();
  DWORD size = 0;
  // A query with no buffer only reports the size needed in |size|.
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  // A size smaller than the count field means the query failed.
  if (size < sizeof(DWORD)) return false;
  // 64-bit units keep the LUIDs aligned.
  std::vector<uint64_t> buffer((size + sizeof(uint64_t) - 1) /
                               sizeof(uint64_t));
  if (!GetTokenInformation(token, TokenPrivileges, buffer.data(), size,
                           &size)) {
    return false;
  }
  const auto* held = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (const char16_t* name : names) {
    LUID luid = {};
    if (!LookupPrivilegeValueW(nullptr, name, &luid)) return false;
    bool enabled = false;
    for (DWORD i = 0; i < held->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = held->Privileges[i];
      if (entry.Luid.LowPart == luid.LowPart &&
          entry.Luid.HighPart == luid.HighPart) {
        // A privilege that is held but disabled still fails the check.
        enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        break;
      }
    }
    if (!enabled) return false;
  }
  // Also reached for an empty list, which therefore returns true.
  return true;
}

}  // namespace win32
