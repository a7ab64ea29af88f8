// What a process's access token says about it: whose process it is, whether
// it runs elevated, its integrity level. The token objects that the
// platform's token calls hand out (win32/advapi32/access_token.h) are built from
// these settings.
//
// The settings come from environment settings, read once per process, so a
// child started with the parent's environment inherits its token, and the
// process layer gives a child another token by setting them in the child's
// environment (TokenSettings::Environment):
//   WIN32_TOKEN_ELEVATED   "1": the administrator's full, elevated token.
//                          Anything else or unset: not elevated, the token a
//                          process started from a shell gets.
//   WIN32_TOKEN_USER_SID   the user's SID; unset: the interactive user's.
//                          "S-1-5-18" is the local system account: always
//                          elevated, system integrity, not interactive.
//   WIN32_TOKEN_INTEGRITY  an integrity level that overrides the one the
//                          token would have: "untrusted", "low", "medium",
//                          "high", "system" or a number (the label's RID).
// And the machine's configuration, which children inherit the same way:
//   WIN32_USER_IS_ADMIN    "0": the user is a standard user, not a member of
//                          Administrators. Default: an administrator.
//   WIN32_UAC              "0": user account control is off, so an
//                          administrator's every process gets the full token.
//                          Default: on, so an administrator's processes get
//                          the filtered (limited) token unless elevated; the
//                          two are linked to each other.
//
// Local accounts of the machine have SIDs of the machine's fixed account
// domain (kMachineDomainSid) followed by "-" and the account's relative id;
// the interactive user is relative id 1001.
#ifndef WIN32_MACHINE_TOKEN_H_
#define WIN32_MACHINE_TOKEN_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr char kTokenElevatedVariable[] = "WIN32_TOKEN_ELEVATED";
inline constexpr char kTokenUserSidVariable[] = "WIN32_TOKEN_USER_SID";
inline constexpr char kTokenIntegrityVariable[] = "WIN32_TOKEN_INTEGRITY";
inline constexpr char kUserIsAdminVariable[] = "WIN32_USER_IS_ADMIN";
inline constexpr char kUacVariable[] = "WIN32_UAC";

inline constexpr char16_t kMachineDomainSid[] =
    u"S-1-5-21-1467253921-2817504356-3028640197";
inline constexpr DWORD kInteractiveUserRid = 1001;
inline constexpr char16_t kLocalSystemSid[] = u"S-1-5-18";

// Values of TokenElevationType.
inline constexpr DWORD kElevationTypeDefault = 1;
inline constexpr DWORD kElevationTypeFull = 2;
inline constexpr DWORD kElevationTypeLimited = 3;

struct TokenSettings {
  std::u16string user_sid;
  bool elevated = false;
  bool administrator = true;
  bool uac = true;
  // The integrity label's RID, or kDerivedIntegrity.
  DWORD integrity = kDerivedIntegrity;

  static constexpr DWORD kDerivedIntegrity = 0xFFFFFFFF;

  // Reads the settings through |lookup| (an environment variable's value, or
  // null when unset).
  using Lookup = const char* (*)(const char* name, const void* context);
  static TokenSettings Read(Lookup lookup, const void* context);

  bool IsSystem() const { return user_sid == kLocalSystemSid; }
  // A member of Administrators (enabled or deny-only).
  bool InAdministrators() const;
  // The full token of an administrator, or the system's.
  bool IsElevated() const;
  DWORD ElevationType() const;
  DWORD IntegrityRid() const;
  // The other half of a split token: the limited token's linked token is
  // the full one and the other way round. False for a token that is not
  // split.
  bool Linked(TokenSettings* linked) const;

  // Every environment setting, with its value, that gives a child process
  // this token (all of them, so nothing of the parent's leaks through).
  std::vector<std::pair<std::string, std::string>> Environment() const;
  // One line "NAME=value" per setting, for records such as the process table;
  // Decode accepts what Encode wrote.
  std::string Encode() const;
  static bool Decode(std::string_view text, TokenSettings* settings);

  bool operator==(const TokenSettings&) const = default;
};

// The SID of the machine's interactive user (the owner of
// C:\Users\<machine::UserName()>).
std::u16string InteractiveUserSid();

// The current process's token settings.
TokenSettings CurrentTokenSettings();

// Changes whenever the current process's settings change (tests only), so
// that cached token objects can be rebuilt.
uint64_t TokenSettingsGeneration();

// The SID of the user the current process runs as.
std::u16string CurrentUserSid();

// Whether the current process's token is elevated.
bool IsCurrentProcessElevated();

// Makes the current process elevated or not, and records the choice in the
// environment so that child processes started afterwards inherit it.
void SetCurrentProcessElevatedForTesting(bool elevated);

// Replaces the current process's settings, in the environment too.
void SetCurrentTokenSettingsForTesting(const TokenSettings& settings);

// Forgets the configuration read so far; the next query reads the
// environment again.
void ReloadTokenForTesting();

}  // namespace win32

#endif  // WIN32_MACHINE_TOKEN_H_
