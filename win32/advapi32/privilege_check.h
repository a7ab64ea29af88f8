// Whether the calling thread's effective token (its impersonation token, else
// the process token) holds privileges enabled, for calls that demand them.
#ifndef WIN32_ADVAPI32_PRIVILEGE_CHECK_H_
#define WIN32_ADVAPI32_PRIVILEGE_CHECK_H_

#include <initializer_list>

namespace win32 {

// True when every privilege of |names| (such as "SeBackupPrivilege") is held
// and enabled; a name that is not a privilege counts as not held.
bool EffectiveTokenHasPrivilegesEnabled(
    std::initializer_list<const char16_t*> names);

}  // namespace win32

#endif  // WIN32_ADVAPI32_PRIVILEGE_CHECK_H_
