/*
 * Tests the access-control list layer three ways: building a list by hand in a fixed buffer and
 * reading it back, merging explicit-access requests with SetEntriesInAclW over a table of cases,
 * and the requests SetEntriesInAclW refuses. Lists are compared as text lines from AclToText, one
 * entry per line as type;flags;mask;SID, and AclFromText builds the starting lists from the same
 * form.
 */
#include "win32/advapi32/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/test/ace_text.h"

namespace win32 {
namespace {

using test::AclFromText;
using test::AclToText;
using Lines = std::vector<std::string>;

TEST(AclTest, BuildAndInspect) {
  alignas(4) BYTE buffer[64];
  PACL acl = reinterpret_cast<PACL>(buffer);
  // A length of 7 is below the 8-byte header, so not even an empty list fits.
  EXPECT_FALSE(InitializeAcl(acl, 7, ACL_REVISION));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // Revision 1 is neither ACL_REVISION nor ACL_REVISION_DS, and the call refuses it.
  EXPECT_FALSE(InitializeAcl(acl, sizeof(buffer), 1));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // Rounded down to 52 bytes: the header, a 20-byte and a 24-byte entry.
  ASSERT_TRUE(InitializeAcl(acl, 55, ACL_REVISION));
  EXPECT_EQ(52, acl->AclSize);
  EXPECT_TRUE(IsValidAcl(acl));

  // An entry is a 4-byte header, a 4-byte mask and the SID. The first SID has one sub-authority
  // (12 bytes, so its entry is 20) and the second has two (16 bytes, so its entry is 24).
  std::vector<BYTE> world = SidBytes(u"S-1-1-0");
  std::vector<BYTE> admins = SidBytes(u"S-1-5-32-544");
  ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 0x20, world.data()));
  ASSERT_TRUE(AddAccessAllowedAceEx(acl, ACL_REVISION,
                                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                    0x1F01FF, admins.data()));
  EXPECT_EQ((Lines{"D;;0x20;S-1-1-0", "A;OICI;0x1f01ff;S-1-5-32-544"}),
            AclToText(acl));
  // All 52 bytes are in use, so even a 20-byte entry has no room.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, world.data()));
  EXPECT_EQ(ERROR_ALLOTTED_SPACE_EXCEEDED, GetLastError());

  void* ace = nullptr;
  // Index 1 is the second entry appended, the allowing one, because entries keep the order they
  // were added in.
  ASSERT_TRUE(GetAce(acl, 1, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
  EXPECT_EQ(24, allowed->Header.AceSize);
  EXPECT_EQ(0x1F01FFu, allowed->Mask);
  // The SID is compared in place, starting at the SidStart field of the entry.
  EXPECT_TRUE(EqualSid(&allowed->SidStart, admins.data()));
  // Indices run from 0 to AceCount - 1, so 2 is one past the end.
  EXPECT_FALSE(GetAce(acl, 2, &ace));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  ACL_SIZE_INFORMATION size;
  ASSERT_TRUE(GetAclInformation(acl, &size, sizeof(size), AclSizeInformation));
  EXPECT_EQ(2u, size.AceCount);
  // Bytes in use are the header plus both entries, 8 + 20 + 24 = 52, which leaves none of the
  // 52-byte list free.
  EXPECT_EQ(52u, size.AclBytesInUse);
  EXPECT_EQ(0u, size.AclBytesFree);
  ACL_REVISION_INFORMATION revision;
  ASSERT_TRUE(GetAclInformation(acl, &revision, sizeof(revision),
                                AclRevisionInformation));
  EXPECT_EQ(ACL_REVISION, revision.AclRevision);

  BYTE bad_sid[12] = {3, 1};
  // Re-initializing turns the same buffer into an empty 64-byte list for the failure checks.
  ASSERT_TRUE(InitializeAcl(acl, sizeof(buffer), ACL_REVISION));
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, bad_sid));
  EXPECT_EQ(ERROR_INVALID_SID, GetLastError());
  // 0x20 lies outside VALID_INHERIT_FLAGS (0x1F) and is neither audit flag, so the flags are
  // refused.
  EXPECT_FALSE(AddAccessAllowedAceEx(acl, ACL_REVISION, 0x20, 1, world.data()));
  EXPECT_EQ(ERROR_INVALID_FLAGS, GetLastError());

  // An entry that claims to run past the list's end spoils the list.
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, world.data()));
  // Byte 10 sits 2 bytes into the first entry's header, inside its AceSize field. An entry of 200
  // bytes runs past the 64-byte list.
  buffer[8 + 2] = 200;
  EXPECT_FALSE(IsValidAcl(acl));
}

// One explicit-access request of a merge case, with its trustee given as a SID string.
struct Request {
  ACCESS_MODE mode;
  ACCESS_MASK mask;
  DWORD inheritance;
  const char16_t* sid;
};

// null_old passes a null old list instead of the one built from old_acl. expected lists the
// result's entries in order.
struct MergeCase {
  const char* name;
  bool null_old;
  Lines old_acl;
  std::vector<Request> requests;
  Lines expected;
};

TEST(AclTest, SetEntriesMergesAndOrders) {
  const char16_t* kAu = u"S-1-5-11";
  // Inheritance 3 is SUB_CONTAINERS_AND_OBJECTS_INHERIT and shows up as OICI in results, and
  // entries marked ID are inherited. The last case checks that a list out of canonical order is
  // reordered even when no request changes it.
  const MergeCase cases[] = {
      {"grant into nothing", true, {}, {{GRANT_ACCESS, 0x1200A9, 3, kAu}},
       {"A;OICI;0x1200a9;S-1-5-11"}},
      {"grant merges with the same inheritance",
       false,
       {"A;;0x1;S-1-5-11"},
       {{GRANT_ACCESS, 0x2, 0, kAu}},
       {"A;;0x3;S-1-5-11"}},
      {"grant with other inheritance adds an entry",
       false,
       {"A;;0x1;S-1-5-11"},
       {{GRANT_ACCESS, 0x2, 3, kAu}},
       {"A;;0x1;S-1-5-11", "A;OICI;0x2;S-1-5-11"}},
      {"grant leaves inherited entries alone",
       false,
       {"A;ID;0x1;S-1-5-11"},
       {{GRANT_ACCESS, 0x2, 0, kAu}},
       {"A;;0x2;S-1-5-11", "A;ID;0x1;S-1-5-11"}},
      {"deny goes before the allowing entries",
       false,
       {"A;;0x1f01ff;S-1-5-32-544", "A;OICIID;0x1200a9;S-1-5-32-545"},
       {{DENY_ACCESS, 0x20, 0, u"S-1-1-0"}},
       {"D;;0x20;S-1-1-0", "A;;0x1f01ff;S-1-5-32-544",
        "A;OICIID;0x1200a9;S-1-5-32-545"}},
      {"deny merges with an earlier deny",
       false,
       {"D;;0x20;S-1-1-0"},
       {{DENY_ACCESS, 0x40, 0, u"S-1-1-0"}},
       {"D;;0x60;S-1-1-0"}},
      {"set replaces the trustee's explicit entries",
       false,
       {"D;;0x1;S-1-5-11", "A;;0x2;S-1-5-11", "A;;0x4;S-1-5-32-544",
        "A;ID;0x8;S-1-5-11"},
       {{SET_ACCESS, 0x10, 0, kAu}},
       {"A;;0x4;S-1-5-32-544", "A;;0x10;S-1-5-11", "A;ID;0x8;S-1-5-11"}},
      {"revoke drops only explicit allowing entries",
       false,
       {"D;;0x1;S-1-5-11", "A;;0x2;S-1-5-11", "A;ID;0x8;S-1-5-11"},
       {{REVOKE_ACCESS, 0, 0, kAu}},
       {"D;;0x1;S-1-5-11", "A;ID;0x8;S-1-5-11"}},
      {"several trustees in order",
       false,
       {"A;OICIID;0x1f01ff;S-1-5-18"},
       {{GRANT_ACCESS, 0x1200A9, 3, u"S-1-15-3-1024-1-2"},
        {GRANT_ACCESS, 0x1200A9, 3, u"S-1-15-3-1024-3-4"},
        {NOT_USED_ACCESS, 0x1, 0, kAu}},
       {"A;OICI;0x1200a9;S-1-15-3-1024-1-2",
        "A;OICI;0x1200a9;S-1-15-3-1024-3-4", "A;OICIID;0x1f01ff;S-1-5-18"}},
      {"an out-of-order list comes back canonical",
       false,
       {"A;ID;0x1;S-1-5-18", "A;;0x2;S-1-5-32-544", "D;;0x4;S-1-1-0"},
       {{NOT_USED_ACCESS, 0, 0, kAu}},
       {"D;;0x4;S-1-1-0", "A;;0x2;S-1-5-32-544", "A;ID;0x1;S-1-5-18"}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BYTE> old_acl = AclFromText(c.old_acl);
    std::vector<std::vector<BYTE>> sids;
    std::vector<EXPLICIT_ACCESS_W> entries;
    // The trustees point into these SID buffers, so the buffers must stay alive until
    // SetEntriesInAclW returns.
    for (const Request& request : c.requests) sids.push_back(SidBytes(request.sid));
    for (size_t i = 0; i < c.requests.size(); ++i) {
      EXPLICIT_ACCESS_W entry = {};
      entry.grfAccessPermissions = c.requests[i].mask;
      entry.grfAccessMode = c.requests[i].mode;
      entry.grfInheritance = c.requests[i].inheritance;
      BuildTrusteeWithSidW(&entry.Trustee, sids[i].data());
      entries.push_back(entry);
    }
    PACL result = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              SetEntriesInAclW(entries.size(), entries.data(),
                               c.null_old ? nullptr
                                          : reinterpret_cast<PACL>(
                                                old_acl.data()),
                               &result));
    // The merged list must also pass IsValidAcl, not just read back as the expected text.
    EXPECT_TRUE(IsValidAcl(result));
    EXPECT_EQ(c.expected, AclToText(result));
    // Each round's result is freed with LocalFree, as SetEntriesInAclW requires.
    LocalFree(result);
  }
}

// Each refusal reuses one valid GRANT_ACCESS request with a single field spoiled, and none of the
// calls may hand back a list.
TEST(AclTest, SetEntriesRefusesWhatItCannotApply) {
  std::vector<BYTE> sid = SidBytes(u"S-1-5-11");
  EXPLICIT_ACCESS_W entry = {};
  entry.grfAccessPermissions = 1;
  entry.grfAccessMode = GRANT_ACCESS;
  BuildTrusteeWithSidW(&entry.Trustee, sid.data());
  PACL result = nullptr;

  EXPLICIT_ACCESS_W by_name = entry;
  by_name.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            SetEntriesInAclW(1, &by_name, nullptr, &result));

  EXPLICIT_ACCESS_W audit = entry;
  audit.grfAccessMode = SET_AUDIT_SUCCESS;
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            SetEntriesInAclW(1, &audit, nullptr, &result));

  BYTE bad_sid[12] = {9, 1};
  EXPLICIT_ACCESS_W bad = entry;
  // For a SID trustee, ptstrName carries the SID pointer, so this aims the trustee at a malformed
  // SID.
  bad.Trustee.ptstrName = reinterpret_cast<LPWSTR>(bad_sid);
  EXPECT_EQ(ERROR_INVALID_SID, SetEntriesInAclW(1, &bad, nullptr, &result));

  // A list whose stated size is smaller than its own 8-byte header is refused as
  // ERROR_INVALID_ACL.
  BYTE bad_acl[8] = {2, 0, 4, 0, 0, 0, 0, 0};  // claims 4 bytes
  EXPECT_EQ(ERROR_INVALID_ACL,
            SetEntriesInAclW(1, &entry, reinterpret_cast<PACL>(bad_acl),
                             &result));
  // Every failure above leaves result null, so after an error there is nothing to free.
  EXPECT_EQ(nullptr, result);
}

}  // namespace
}  // namespace win32
