// The calling process's access token: whose process it is and whether it
// runs elevated. Only what the stand-in checks today; it grows into the full
// token (groups, integrity level, privileges) as callers need it.
//
// The token is configured from environment settings, read once per process,
// so a child started with the parent's environment inherits its token:
//   WIN32_TOKEN_ELEVATED  "1": the administrator's full, elevated token.
//                         Anything else or unset: not elevated, the token a
//                         process started from a shell gets.
//   WIN32_TOKEN_USER_SID  the user's SID; unset: the interactive user's.
//
// Local accounts of the machine have SIDs of the machine's fixed account
// domain (kMachineDomainSid) followed by "-" and the account's relative id;
// the interactive user is relative id 1001.
#ifndef WIN32_TOKEN_H_
#define WIN32_TOKEN_H_

#include <string>

#include "win32/types.h"

namespace win32 {

inline constexpr char kTokenElevatedVariable[] = "WIN32_TOKEN_ELEVATED";
inline constexpr char kTokenUserSidVariable[] = "WIN32_TOKEN_USER_SID";

inline constexpr char16_t kMachineDomainSid[] =
    u"S-1-5-21-1467253921-2817504356-3028640197";
inline constexpr DWORD kInteractiveUserRid = 1001;
inline constexpr char16_t kLocalSystemSid[] = u"S-1-5-18";

// The SID of the machine's interactive user (the owner of
// C:\Users\<machine::UserName()>).
std::u16string InteractiveUserSid();

// The SID of the user the current process runs as.
std::u16string CurrentUserSid();

// Whether the current process's token is elevated.
bool IsCurrentProcessElevated();

// Makes the current process elevated or not, and records the choice in the
// environment so that child processes started afterwards inherit it.
void SetCurrentProcessElevatedForTesting(bool elevated);

// Forgets the configuration read so far; the next query reads the
// environment again.
void ReloadTokenForTesting();

}  // namespace win32

#endif  // WIN32_TOKEN_H_
