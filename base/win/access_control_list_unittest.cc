/*
 * Exercises AccessControlList against lists written and read through a text form, one line per
 * entry, so results compare as readable strings. FromText builds the bytes from those lines and
 * passes them through FromPACL, which also validates them. SidOf parses a single SID string. The
 * tests cover the empty, null and invalid lists, the merging of each access mode into existing
 * lists, and the cases of no entries and of a null starting list.
 */
#include "base/win/access_control_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/advapi32/acl.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/ace_text.h"

namespace base::win {
namespace {

using Lines = std::vector<std::string>;
using win32::test::AclFromText;
using win32::test::AclToText;

Sid SidOf(const char16_t* text) {
  // .value() and front() make the test stop on a SID string that fails to parse.
  return Sid::FromSddlStringVector({text}).value().front();
}

AccessControlList FromText(const Lines& lines) {
  const std::vector<win32::BYTE> bytes = AclFromText(lines);
  // FromPACL copies the bytes, so the local vector can go out of scope once this returns.
  return AccessControlList::FromPACL(bytes.data()).value();
}

TEST(AccessControlListTest, EmptyNullAndInvalidLists) {
  const AccessControlList empty;
  // Eight bytes is the header alone, with no entries after it.
  ASSERT_EQ(8u, empty.bytes().size());
  const auto* header = static_cast<const win32::ACL*>(empty.get());
  EXPECT_EQ(win32::ACL_REVISION, header->AclRevision);
  EXPECT_EQ(8, header->AclSize);
  EXPECT_EQ(0, header->AceCount);
  EXPECT_FALSE(empty.is_null());
  EXPECT_TRUE(win32::IsValidAcl(static_cast<win32::PACL>(empty.get())));

  std::optional<AccessControlList> null_acl =
      AccessControlList::FromPACL(nullptr);
  ASSERT_TRUE(null_acl);
  EXPECT_TRUE(null_acl->is_null());
  EXPECT_EQ(nullptr, null_acl->get());

  std::vector<win32::BYTE> bad = AclFromText({"A;;0x1;S-1-5-11"});
  bad[0] = 9;  // no such revision
  // Resetting the last error first shows that FromPACL itself set ERROR_INVALID_ACL.
  win32::SetLastError(0);
  EXPECT_FALSE(AccessControlList::FromPACL(bad.data()));
  EXPECT_EQ(win32::ERROR_INVALID_ACL, win32::GetLastError());

  // A copy holds bytes of its own, exactly the list's size.
  const std::vector<win32::BYTE> source =
      AclFromText({"A;OICI;0x1200a9;S-1-5-11"});
  AccessControlList copy = AccessControlList::FromPACL(source.data()).value();
  EXPECT_EQ(source, copy.bytes());
  // Different addresses show that the list holds its own copy and does not point into source.
  EXPECT_NE(static_cast<const void*>(source.data()), copy.get());
  copy.Clear();
  // Clear gives back the same header-only bytes as default construction.
  EXPECT_EQ(empty.bytes(), copy.bytes());
}

TEST(AccessControlListTest, MergesRequestsIntoTheList) {
  constexpr auto kGrant = SecurityAccessMode::kGrant;
  constexpr auto kSet = SecurityAccessMode::kSet;
  constexpr auto kDeny = SecurityAccessMode::kDeny;
  constexpr auto kRevoke = SecurityAccessMode::kRevoke;
  struct Request {
    const char16_t* sid;
    SecurityAccessMode mode;
    win32::DWORD mask;
    win32::DWORD inheritance;
  };
  struct Case {
    const char* name;
    Lines before;
    std::vector<Request> requests;
    Lines after;
  };
  // Each case starts from before, applies all of its requests in one SetEntries call, and expects
  // exactly the lines in after, in that order. These rows therefore also pin down where the merge
  // places denying, allowing and inherited entries.
  const Case cases[] = {
      {"grants into an empty list",
       {},
       {{u"S-1-5-11", kGrant, 0x1200a9, 3}, {u"S-1-5-18", kGrant, 0x1f01ff, 0}},
       {"A;OICI;0x1200a9;S-1-5-11", "A;;0x1f01ff;S-1-5-18"}},
      {"a second grant adds to the same entry",
       {"A;OICI;0x1200a9;S-1-5-11"},
       {{u"S-1-5-11", kGrant, 0x10000, 3}},
       {"A;OICI;0x1300a9;S-1-5-11"}},
      {"a grant with other inheritance is an entry of its own",
       {"A;OICI;0x1200a9;S-1-5-11"},
       {{u"S-1-5-11", kGrant, 0x20, 0}},
       {"A;OICI;0x1200a9;S-1-5-11", "A;;0x20;S-1-5-11"}},
      {"a deny goes before the allowing entries",
       {"A;;0x1f01ff;S-1-5-18", "A;;0x1200a9;S-1-1-0"},
       {{u"WD", kDeny, 0x20, 0}},
       {"D;;0x20;S-1-1-0", "A;;0x1f01ff;S-1-5-18", "A;;0x1200a9;S-1-1-0"}},
      {"set replaces the trustee's allowing and denying entries",
       {"D;;0x20;S-1-5-11", "A;OICI;0x1200a9;S-1-5-11", "A;;0x1f01ff;S-1-5-18"},
       {{u"S-1-5-11", kSet, 0x1, 0}},
       {"A;;0x1f01ff;S-1-5-18", "A;;0x1;S-1-5-11"}},
      {"revoke drops the trustee's allowing entries only",
       {"D;;0x20;S-1-5-11", "A;OICI;0x1200a9;S-1-5-11", "A;;0x1f01ff;S-1-5-18"},
       {{u"S-1-5-11", kRevoke, 0, 0}},
       {"D;;0x20;S-1-5-11", "A;;0x1f01ff;S-1-5-18"}},
      {"inherited entries stay after the explicit ones, untouched",
       {"A;ID;0x1200a9;S-1-5-32-545"},
       {{u"S-1-5-32-545", kRevoke, 0, 0}, {u"S-1-5-11", kGrant, 0x1, 0}},
       {"A;;0x1;S-1-5-11", "A;ID;0x1200a9;S-1-5-32-545"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessControlList acl = FromText(c.before);
    std::vector<ExplicitAccessEntry> entries;
    for (const Request& r : c.requests) {
      entries.emplace_back(SidOf(r.sid), r.mode, r.mask, r.inheritance);
    }
    // ASSERT ends the case on a failed merge, since the comparison below would then only report
    // the unchanged list.
    ASSERT_TRUE(acl.SetEntries(entries));
    EXPECT_EQ(c.after, AclToText(acl.get()));
    // The list is exactly as large as its header says.
    EXPECT_EQ(static_cast<const win32::ACL*>(acl.get())->AclSize,
              acl.bytes().size());
  }
}

TEST(AccessControlListTest, SingleEntriesAndNoEntries) {
  AccessControlList acl = FromText({"A;;0x1f01ff;S-1-5-18"});
  const std::vector<win32::BYTE> before = acl.bytes();
  // An empty request list returns true without a platform call and leaves the bytes identical.
  EXPECT_TRUE(acl.SetEntries({}));
  EXPECT_EQ(before, acl.bytes());

  // A null list becomes a real one holding only the new entry.
  AccessControlList from_null = AccessControlList::FromPACL(nullptr).value();
  // Merging into a null list yields a real list that holds only the new entry.
  ASSERT_TRUE(from_null.SetEntry(Sid::FromKnownSid(WellKnownSid::kWorld),
                                 SecurityAccessMode::kDeny, 0x20, 0));
  EXPECT_FALSE(from_null.is_null());
  EXPECT_EQ(Lines{"D;;0x20;S-1-1-0"}, AclToText(from_null.get()));
}

}  // namespace
}  // namespace base::win
