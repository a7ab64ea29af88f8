/*
 * Exercises the descriptor calls end to end. It builds an absolute descriptor from test SIDs and
 * an ACL, packs it self-relative and reads every part back through the getters. It then checks the
 * null-DACL and invalid-part paths through ReadDescriptor and BuildSelfRelative.
 */
#include "win32/advapi32/security_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/ace_text.h"

namespace win32 {
namespace {

using Lines = std::vector<std::string>;

TEST(SecurityDescriptorTest, AbsoluteToSelfRelativeRoundTrip) {
  std::vector<BYTE> owner = SidBytes(u"S-1-5-32-544");
  std::vector<BYTE> group = SidBytes(u"S-1-5-18");
  std::vector<BYTE> dacl =
      test::AclFromText({"D;;0x20;S-1-1-0", "A;OICI;0x1f01ff;S-1-5-18"});
  SECURITY_DESCRIPTOR absolute;
  // Only SECURITY_DESCRIPTOR_REVISION is accepted; revision 2 fails with ERROR_UNKNOWN_REVISION.
  EXPECT_FALSE(InitializeSecurityDescriptor(&absolute, 2));
  EXPECT_EQ(ERROR_UNKNOWN_REVISION, GetLastError());
  ASSERT_TRUE(
      InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, owner.data(), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&absolute, group.data(), TRUE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE,
                                        reinterpret_cast<PACL>(dacl.data()),
                                        FALSE));
  // Turns protection on and auto-inherited off in one call. The control check below confirms that
  // auto-inherited stays clear.
  ASSERT_TRUE(SetSecurityDescriptorControl(
      &absolute, SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
      SE_DACL_PROTECTED));
  // SE_DACL_PRESENT lies outside the settable inheritance bits, so the call is refused.
  EXPECT_FALSE(SetSecurityDescriptorControl(&absolute, SE_DACL_PRESENT, 0));
  EXPECT_TRUE(IsValidSecurityDescriptor(&absolute));

  DWORD length = 0;
  // A sizing call: the null buffer makes it report the needed byte count in |length|.
  EXPECT_FALSE(MakeSelfRelativeSD(&absolute, nullptr, &length));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // The header plus owner, group and DACL. No SACL was set, so none is counted.
  const DWORD expected_length = sizeof(SECURITY_DESCRIPTOR_RELATIVE) +
                                owner.size() + group.size() + dacl.size();
  EXPECT_EQ(expected_length, length);
  std::vector<BYTE> relative(length);
  ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
  EXPECT_EQ(expected_length, GetSecurityDescriptorLength(relative.data()));

  SECURITY_DESCRIPTOR_CONTROL control;
  DWORD revision;
  ASSERT_TRUE(
      GetSecurityDescriptorControl(relative.data(), &control, &revision));
  // SE_OWNER_DEFAULTED is absent because the owner was set with FALSE. SE_SELF_RELATIVE comes from
  // packing.
  EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED |
                SE_GROUP_DEFAULTED,
            control);

  PSID sid = nullptr;
  // Seeded TRUE so that the owner check proves the getter wrote FALSE.
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(relative.data(), &sid, &defaulted));
  EXPECT_TRUE(EqualSid(sid, owner.data()));
  EXPECT_FALSE(defaulted);
  ASSERT_TRUE(GetSecurityDescriptorGroup(relative.data(), &sid, &defaulted));
  EXPECT_TRUE(EqualSid(sid, group.data()));
  EXPECT_TRUE(defaulted);
  BOOL present = FALSE;
  PACL acl = nullptr;
  ASSERT_TRUE(
      GetSecurityDescriptorDacl(relative.data(), &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ((Lines{"D;;0x20;S-1-1-0", "A;OICI;0x1f01ff;S-1-5-18"}),
            test::AclToText(acl));
  ASSERT_TRUE(
      GetSecurityDescriptorSacl(relative.data(), &present, &acl, &defaulted));
  // No SACL was ever set, so the present bit stays clear in the packed copy.
  EXPECT_FALSE(present);

  // A self-relative descriptor is read-only and cannot be packed again.
  EXPECT_FALSE(SetSecurityDescriptorOwner(relative.data(), nullptr, FALSE));
  EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, GetLastError());
  EXPECT_FALSE(MakeSelfRelativeSD(relative.data(), relative.data(), &length));
  EXPECT_EQ(ERROR_BAD_DESCRIPTOR_FORMAT, GetLastError());
}

TEST(SecurityDescriptorTest, NullDaclAndInvalidParts) {
  SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(
      InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&absolute, TRUE, nullptr, FALSE));
  DescriptorParts parts;
  ASSERT_TRUE(ReadDescriptor(&absolute, &parts));
  EXPECT_EQ(SE_DACL_PRESENT, parts.control);
  EXPECT_TRUE(parts.dacl.empty());

  std::vector<BYTE> relative = BuildSelfRelative(parts);
  BOOL present = FALSE;
  BOOL defaulted;
  // A non-null seed shows the getter really wrote null for the null DACL rather than leaving the
  // value untouched.
  PACL acl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(
      GetSecurityDescriptorDacl(relative.data(), &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_EQ(nullptr, acl);

  // The setter stores the pointer without looking at its bytes; only the validity check inspects
  // and rejects it.
  BYTE bad_sid[12] = {7, 1};
  ASSERT_TRUE(SetSecurityDescriptorOwner(&absolute, bad_sid, FALSE));
  EXPECT_FALSE(IsValidSecurityDescriptor(&absolute));
  // A null pointer fails the header check instead of being read.
  EXPECT_FALSE(IsValidSecurityDescriptor(nullptr));
}

}  // namespace
}  // namespace win32
