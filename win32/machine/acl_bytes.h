// Access-control lists as the stand-in edits them: a list of entries, each
// its own bytes, converted from and to the platform's packed layout.
#ifndef WIN32_MACHINE_ACL_BYTES_H_
#define WIN32_MACHINE_ACL_BYTES_H_

#include <vector>

#include "win32/advapi32/access_rights.h"
#include "win32/types.h"

namespace win32 {

struct AceList {
  BYTE revision = 2;
  std::vector<std::vector<BYTE>> aces;
};

// Splits a packed list into entries; null gives an empty list. False for a
// list that IsValidAcl refuses.
bool ParseAcl(const void* acl, AceList* out);

// The packed list, its size exactly what its entries use.
std::vector<BYTE> BuildAcl(const AceList& list);

// An allowing, denying or audit entry for |sid|.
std::vector<BYTE> MakeAce(BYTE type, BYTE flags, ACCESS_MASK mask,
                          const void* sid);

ACCESS_MASK AceMask(const std::vector<BYTE>& ace);
void SetAceMask(std::vector<BYTE>& ace, ACCESS_MASK mask);
// Whether |ace| is an entry of a kind that names a SID, and names |sid|.
bool AceHasSid(const std::vector<BYTE>& ace, const void* sid);

}  // namespace win32

#endif  // WIN32_MACHINE_ACL_BYTES_H_
