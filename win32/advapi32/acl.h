// Access-control lists in the platform's binary layout: an 8-byte header
// (revision, size of the whole list, entry count) followed by the entries,
// each a 4-byte header (type, inheritance flags, size), an access mask and
// a SID. Also SetEntriesInAclW, which merges explicit-access requests into
// a list.
#ifndef WIN32_ADVAPI32_ACL_H_
#define WIN32_ADVAPI32_ACL_H_

#include "win32/advapi32/access_rights.h"
#include "win32/advapi32/sid.h"
#include "win32/types.h"

namespace win32 {

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

// Allowed and denied entries share this layout; the SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

inline constexpr BYTE ACL_REVISION = 2;
inline constexpr BYTE ACL_REVISION_DS = 4;

inline constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
inline constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;

inline constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
inline constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
inline constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr BYTE INHERIT_ONLY_ACE = 0x08;
inline constexpr BYTE INHERITED_ACE = 0x10;
inline constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;
inline constexpr BYTE SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr BYTE FAILED_ACCESS_ACE_FLAG = 0x80;

enum ACL_INFORMATION_CLASS : int {
  AclRevisionInformation = 1,
  AclSizeInformation = 2,
};
struct ACL_REVISION_INFORMATION {
  DWORD AclRevision;
};
struct ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
};

// |length| (at least 8, at most 65535) is rounded down to a multiple of 4.
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Checks the header, that every entry lies within the list, and the SIDs of
// the entry types this layer knows.
BOOL IsValidAcl(PACL acl);
// Entries are appended; a list without room for one fails with
// ERROR_ALLOTTED_SPACE_EXCEEDED.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags,
                           ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessDeniedAceEx(PACL acl, DWORD revision, DWORD flags,
                          ACCESS_MASK mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length,
                       ACL_INFORMATION_CLASS information_class);

// Explicit access requests (SetEntriesInAclW).
enum ACCESS_MODE : int {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
  SET_AUDIT_SUCCESS = 5,
  SET_AUDIT_FAILURE = 6,
};
enum MULTIPLE_TRUSTEE_OPERATION : int {
  NO_MULTIPLE_TRUSTEE = 0,
  TRUSTEE_IS_IMPERSONATE = 1,
};
enum TRUSTEE_FORM : int {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME = 1,
  TRUSTEE_BAD_FORM = 2,
  TRUSTEE_IS_OBJECTS_AND_SID = 3,
  TRUSTEE_IS_OBJECTS_AND_NAME = 4,
};
enum TRUSTEE_TYPE : int {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_DOMAIN = 3,
  TRUSTEE_IS_ALIAS = 4,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
  TRUSTEE_IS_DELETED = 6,
  TRUSTEE_IS_INVALID = 7,
  TRUSTEE_IS_COMPUTER = 8,
};
struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  // For TRUSTEE_IS_SID, the SID pointer.
  LPWSTR ptstrName;
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

inline constexpr DWORD NO_INHERITANCE = 0x0;
inline constexpr DWORD SUB_OBJECTS_ONLY_INHERIT = 0x1;
inline constexpr DWORD SUB_CONTAINERS_ONLY_INHERIT = 0x2;
inline constexpr DWORD SUB_CONTAINERS_AND_OBJECTS_INHERIT = 0x3;
inline constexpr DWORD INHERIT_NO_PROPAGATE = 0x4;
inline constexpr DWORD INHERIT_ONLY = 0x8;

void BuildTrusteeWithSidW(TRUSTEE_W* trustee, PSID sid);

// Applies |count| requests, in order, to a copy of |old_acl| (null: an empty
// list) and returns the result in |*new_acl| (free it with LocalFree):
//   GRANT_ACCESS   ORs the rights into the trustee's explicit allowing entry
//                  with the same inheritance, or adds one;
//   SET_ACCESS     drops the trustee's explicit allowing and denying entries,
//                  then adds an allowing entry;
//   DENY_ACCESS    ORs the rights into the trustee's explicit denying entry
//                  with the same inheritance, or adds one;
//   REVOKE_ACCESS  drops the trustee's explicit allowing entries;
//   NOT_USED_ACCESS is skipped.
// Inherited entries are never touched. The result is in canonical order:
// explicit denying entries, the other explicit entries, then the inherited
// ones, each group in its previous order with new entries last. Only
// trustees given as SIDs are accepted (others: ERROR_INVALID_PARAMETER);
// audit modes belong to system lists and fail the same way. Returns a Win32
// error code.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, PACL old_acl,
                       PACL* new_acl);

}  // namespace win32

#endif  // WIN32_ADVAPI32_ACL_H_
