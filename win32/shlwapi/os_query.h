// The shell's light-weight query about the running system (IsOS).
//
// Domain membership is machine configuration: the environment setting
// WIN32_DOMAIN_MEMBER "1" makes the machine a member of a domain (children
// inherit it); anything else or unset: a workgroup machine.
#ifndef WIN32_SHLWAPI_OS_QUERY_H_
#define WIN32_SHLWAPI_OS_QUERY_H_

#include "win32/types.h"

namespace win32 {

inline constexpr char kDomainMemberVariable[] = "WIN32_DOMAIN_MEMBER";

inline constexpr DWORD OS_DOMAINMEMBER = 28;

// Answers OS_DOMAINMEMBER; any other question is answered FALSE.
BOOL IsOS(DWORD os);

}  // namespace win32

#endif  // WIN32_SHLWAPI_OS_QUERY_H_
