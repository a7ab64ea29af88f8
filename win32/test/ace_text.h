// Access-control lists written and read as short text, one line per entry
// ("A;OICI;0x1200a9;S-1-5-11": type A allow or D deny, the inheritance
// flags OI CI NP IO ID, the mask, the SID), so tests state lists as tables.
#ifndef WIN32_TEST_ACE_TEXT_H_
#define WIN32_TEST_ACE_TEXT_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32::test {

// The packed list of |entries| (revision 2); a malformed entry fails the
// test and is skipped.
std::vector<BYTE> AclFromText(const std::vector<std::string>& entries);

// The entries of a packed list, or {"<invalid>"}; null gives {"<null>"}.
std::vector<std::string> AclToText(const void* acl);

}  // namespace win32::test

#endif  // WIN32_TEST_ACE_TEXT_H_
