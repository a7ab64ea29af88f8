/*
 * Answers IsOS from the environment, giving TRUE only for OS_DOMAINMEMBER when the variable is
 * exactly "1".
 */
#include "win32/shlwapi/os_query.h"

#include <cstdlib>
#include <cstring>

namespace win32 {

BOOL IsOS(DWORD os) {
  if (os != OS_DOMAINMEMBER) return FALSE;
  const char* member = getenv(kDomainMemberVariable);
  return member && std::strcmp(member, "1") == 0 ? TRUE : FALSE;
}

}  // namespace win32
