// Access tokens as handle objects: the process's primary token (built from
// win32/machine/token.h's settings), the calling thread's impersonation token,
// duplicates, and the queries, privilege changes and membership checks that
// the program makes on them.
//
// A token has the user SID, groups with attributes (Everyone, Users,
// Interactive, Authenticated Users, the logon SID, Administrators: enabled
// for a full token, deny-only in an administrator's limited token, absent
// for a standard user), an integrity label, privileges with their enabled
// state, and an elevation type. The process's primary token is one object:
// every handle that OpenProcessToken gives refers to it, so a privilege
// enabled through one handle is enabled for the process. A child process
// starts with the default privilege states of its settings.
#ifndef WIN32_ADVAPI32_ACCESS_TOKEN_H_
#define WIN32_ADVAPI32_ACCESS_TOKEN_H_

#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/sid.h"
#include "win32/machine/token.h"
#include "win32/types.h"

namespace win32 {

class KernelObject;

inline constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
inline constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
inline constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
inline constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr ACCESS_MASK TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr ACCESS_MASK TOKEN_ALL_ACCESS = 0x000F01FF;
inline constexpr ACCESS_MASK TOKEN_READ = 0x00020008;
inline constexpr ACCESS_MASK TOKEN_WRITE = 0x000200E0;
inline constexpr ACCESS_MASK TOKEN_EXECUTE = 0x00020000;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
struct TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
};

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;
inline constexpr DWORD SE_GROUP_INTEGRITY_ENABLED = 0x00000040;
inline constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;

enum TOKEN_ELEVATION_TYPE : int {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
};
enum TOKEN_TYPE : int {
  TokenPrimary = 1,
  TokenImpersonation = 2,
};
enum SECURITY_IMPERSONATION_LEVEL : int {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};
enum TOKEN_INFORMATION_CLASS : int {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenSessionId = 12,
  TokenElevationType = 18,
  TokenLinkedToken = 19,
  TokenElevation = 20,
  TokenIntegrityLevel = 25,
  TokenIsAppContainer = 29,
};

// Pseudo-handles for the process token, the thread's impersonation token and
// whichever of the two is in effect; they allow TOKEN_QUERY and
// TOKEN_QUERY_SOURCE and are never closed.
HANDLE GetCurrentProcessToken();
HANDLE GetCurrentThreadToken();
HANDLE GetCurrentThreadEffectiveToken();

// The current process's token for the current process (pseudo-handle or a
// handle of it); another process's token comes from the process layer's
// query (SetProcessTokenQuery). The process handle needs a query right.
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
// The calling thread's impersonation token: ERROR_NO_TOKEN when it is not
// impersonating. Other threads are never seen impersonating.
BOOL OpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self,
                     HANDLE* token);

// Supports the classes listed in TOKEN_INFORMATION_CLASS (others:
// ERROR_INVALID_PARAMETER). A buffer too small sets |*return_length| to the
// size needed and fails with ERROR_INSUFFICIENT_BUFFER (ERROR_BAD_LENGTH for
// the fixed-size classes). TokenLinkedToken fails with
// ERROR_NO_SUCH_LOGON_SESSION for a token that is not split.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS klass,
                         LPVOID information, DWORD length,
                         DWORD* return_length);

BOOL DuplicateTokenEx(HANDLE existing, DWORD desired_access,
                      LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      HANDLE* new_token);

// Names such as "SeBackupPrivilege", without case; only the local system
// (null or empty |system_name|).
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid);

// Enables, disables (attributes without SE_PRIVILEGE_ENABLED) or removes
// (SE_PRIVILEGE_REMOVED) the listed privileges. |previous_state| receives
// the earlier attributes of the privileges that changed. Succeeds with the
// last error ERROR_NOT_ALL_ASSIGNED when the token lacks one of them, else
// ERROR_SUCCESS.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all,
                           TOKEN_PRIVILEGES* new_state, DWORD buffer_length,
                           TOKEN_PRIVILEGES* previous_state,
                           DWORD* return_length);

// Whether |sid| is the token's user or one of its enabled groups (deny-only
// groups do not count). A null token is the calling thread's effective
// token; a given one must be an impersonation token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);

// Whether the effective token is a member of Administrators: false for an
// administrator's limited token.
BOOL IsUserAnAdmin();

// Impersonation by the calling thread (|thread| null or the current
// thread's pseudo-handle); a null token stops impersonating.
BOOL SetThreadToken(HANDLE* thread, HANDLE token);
BOOL ImpersonateLoggedOnUser(HANDLE token);
BOOL RevertToSelf();

// For the process layer: the settings behind a token, to start a child with
// it (for example through TokenSettings::Environment).
bool GetTokenSettings(HANDLE token, TokenSettings* settings);

// For the process layer: answers OpenProcessToken for process objects other
// than the current process.
using ProcessTokenQuery = bool (*)(const KernelObject& process,
                                   TokenSettings* settings);
void SetProcessTokenQuery(ProcessTokenQuery query);

}  // namespace win32

#endif  // WIN32_ADVAPI32_ACCESS_TOKEN_H_
