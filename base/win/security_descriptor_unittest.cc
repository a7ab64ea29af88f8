/*
 * Exercises SecurityDescriptor on a simulated machine: reading from a raw descriptor, a path and a
 * handle, writing back by path and by handle, and merging entries into a DACL. Each test starts
 * from the fixture's C:\Data\file.txt, whose DACL holds only what it inherits from the drive root.
 * DACLs are compared as lists of entry strings from AclToText. Error cases clear the thread's last
 * error first, so a matching code proves the call under test set it. Fault injection makes chosen
 * platform calls fail, and scoped token settings run parts of a test as a limited or elevated
 * administrator.
 */
#include "base/win/security_descriptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"
#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/object_security.h"
#include "win32/advapi32/security_descriptor.h"
#include "win32/test/ace_text.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace base::win {
namespace {

using Lines = std::vector<std::string>;
using win32::test::AclFromText;
using win32::test::AclToText;

// What a file directly below a new directory of C:\ inherits from the
// drive's root.
const Lines kInheritedByFile = {
    "A;ID;0x1f01ff;S-1-5-32-544", "A;ID;0x1f01ff;S-1-5-18",
    "A;ID;0x1301bf;S-1-5-11", "A;ID;0x1200a9;S-1-5-32-545"};

// Request mask for reads that want owner, group and DACL together; the SACL is left out, so
// descriptors read with it report sacl() absent.
constexpr win32::DWORD kOwnerGroupDacl = win32::OWNER_SECURITY_INFORMATION |
                                         win32::GROUP_SECURITY_INFORMATION |
                                         win32::DACL_SECURITY_INFORMATION;

// An absent DACL becomes the single line "<absent>", so it compares unequal to any real list of
// entries instead of being dereferenced.
Lines DaclText(const SecurityDescriptor& sd) {
  if (!sd.dacl()) return {"<absent>"};
  return AclToText(sd.dacl()->get());
}

// Gives "<absent>" when there is no SID and "<bad>" when ToSddlString fails, so either case shows
// up in a failed comparison rather than in a bad value() call.
std::u16string SidText(const std::optional<Sid>& sid) {
  return sid ? sid->ToSddlString().value_or(u"<bad>") : u"<absent>";
}

// Encodes the entry strings to raw ACL bytes and parses them back; value() fails the test if the
// bytes don't parse.
AccessControlList AclOf(const Lines& lines) {
  const std::vector<win32::BYTE> bytes = AclFromText(lines);
  return AccessControlList::FromPACL(bytes.data()).value();
}

class SecurityDescriptorTest : public win32::test::MachineTest {
 protected:
  // Every test reads or writes this file, so the ASSERTs stop the test at once if the simulated
  // machine refuses to create the directory or the one-byte file.
  void SetUp() override {
    ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\Data", nullptr));
    ASSERT_TRUE(win32::test::WriteTestFile(file_.value(), "x"));
  }
  // Drops every injected fault so one that a test leaves armed cannot make later tests fail.
  void TearDown() override { win32::fault::ClearAll(); }

  const FilePath file_{u"C:\\Data\\file.txt"};
};

// Builds an absolute descriptor by hand with every part set and checks FromPointer reports each
// one, then checks a bare descriptor and two invalid inputs.
TEST_F(SecurityDescriptorTest, FromPointerReadsEveryPart) {
  const Sid owner = Sid::FromKnownSid(WellKnownSid::kLocalSystem);
  const Sid group = Sid::FromKnownSid(WellKnownSid::kBuiltinAdministrators);
  const std::vector<win32::BYTE> dacl = AclFromText({"A;OICI;0x1;S-1-5-11"});
  win32::SECURITY_DESCRIPTOR absolute;
  ASSERT_TRUE(win32::InitializeSecurityDescriptor(
      &absolute, win32::SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(win32::SetSecurityDescriptorOwner(&absolute, owner.GetPSID(),
                                                win32::FALSE));
  ASSERT_TRUE(win32::SetSecurityDescriptorGroup(&absolute, group.GetPSID(),
                                                win32::FALSE));
  ASSERT_TRUE(win32::SetSecurityDescriptorDacl(
      &absolute, win32::TRUE,
      reinterpret_cast<win32::PACL>(const_cast<win32::BYTE*>(dacl.data())),
      win32::FALSE));
  // Present, but a null list.
  ASSERT_TRUE(win32::SetSecurityDescriptorSacl(&absolute, win32::TRUE, nullptr,
                                               win32::FALSE));
  // SetSecurityDescriptorControl takes the bits to consider and then their values:
  // DACL_AUTO_INHERITED is considered but left clear, so the expectations are protected DACL, not
  // auto-inherited DACL, auto-inherited SACL; SACL protection is never touched and reads false.
  ASSERT_TRUE(win32::SetSecurityDescriptorControl(
      &absolute,
      win32::SE_DACL_PROTECTED | win32::SE_DACL_AUTO_INHERITED |
          win32::SE_SACL_AUTO_INHERITED,
      win32::SE_DACL_PROTECTED | win32::SE_SACL_AUTO_INHERITED));

  std::optional<SecurityDescriptor> sd =
      SecurityDescriptor::FromPointer(&absolute);
  ASSERT_TRUE(sd);
  EXPECT_EQ(u"S-1-5-18", SidText(sd->owner()));
  EXPECT_EQ(u"S-1-5-32-544", SidText(sd->group()));
  EXPECT_EQ(Lines{"A;OICI;0x1;S-1-5-11"}, DaclText(*sd));
  // A present but null SACL must come back as an engaged optional whose list is_null, distinct
  // from the absent SACL of the bare descriptor below.
  ASSERT_TRUE(sd->sacl());
  EXPECT_TRUE(sd->sacl()->is_null());
  EXPECT_TRUE(sd->dacl_protected());
  EXPECT_FALSE(sd->dacl_auto_inherited());
  EXPECT_FALSE(sd->sacl_protected());
  EXPECT_TRUE(sd->sacl_auto_inherited());

  // Without the parts, they are absent.
  win32::SECURITY_DESCRIPTOR bare;
  ASSERT_TRUE(win32::InitializeSecurityDescriptor(
      &bare, win32::SECURITY_DESCRIPTOR_REVISION));
  sd = SecurityDescriptor::FromPointer(&bare);
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->owner());
  EXPECT_FALSE(sd->group());
  EXPECT_FALSE(sd->dacl());
  EXPECT_FALSE(sd->sacl());

  win32::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptor::FromPointer(nullptr));
  EXPECT_EQ(win32::ERROR_INVALID_SECURITY_DESCR, win32::GetLastError());
  // A revision other than SECURITY_DESCRIPTOR_REVISION makes FromPointer fail with the same
  // ERROR_INVALID_SECURITY_DESCR as nullptr.
  bare.Revision = 7;
  win32::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptor::FromPointer(&bare));
  EXPECT_EQ(win32::ERROR_INVALID_SECURITY_DESCR, win32::GetLastError());
}

TEST_F(SecurityDescriptorTest, FromFileGivesThePartsAskedFor) {
  std::optional<SecurityDescriptor> sd =
      SecurityDescriptor::FromFile(file_, kOwnerGroupDacl);
  ASSERT_TRUE(sd);
  // On this machine the new file is owned by S-1-5-32-544 with group S-1-5-18, and its DACL holds
  // only inherited entries, hence auto-inherited and not protected.
  EXPECT_EQ(u"S-1-5-32-544", SidText(sd->owner()));
  EXPECT_EQ(u"S-1-5-18", SidText(sd->group()));
  EXPECT_EQ(kInheritedByFile, DaclText(*sd));
  EXPECT_TRUE(sd->dacl_auto_inherited());
  EXPECT_FALSE(sd->dacl_protected());
  // The SACL was not requested, so it is absent rather than empty.
  EXPECT_FALSE(sd->sacl());

  // Asking only for the DACL leaves owner and group absent, not defaulted.
  sd = SecurityDescriptor::FromFile(file_, win32::DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  EXPECT_FALSE(sd->owner());
  EXPECT_FALSE(sd->group());
  EXPECT_EQ(kInheritedByFile, DaclText(*sd));

  win32::SetLastError(0);
  EXPECT_FALSE(SecurityDescriptor::FromFile(FilePath(u"C:\\Data\\missing"),
                                            kOwnerGroupDacl));
  EXPECT_EQ(win32::ERROR_FILE_NOT_FOUND, win32::GetLastError());

  // The injected failure of GetNamedSecurityInfoW must surface as FromFile's failure, with that
  // call's error left as the last error.
  win32::fault::Inject("GetNamedSecurityInfoW", win32::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_FALSE(SecurityDescriptor::FromFile(file_, kOwnerGroupDacl));
  EXPECT_EQ(win32::ERROR_NOT_ENOUGH_MEMORY, win32::GetLastError());
}

// Writes one explicit entry with and without DACL protection: protected, the file keeps only that
// entry; unprotected, the explicit entry comes first, followed by the four inherited entries of
// kInheritedByFile.
TEST_F(SecurityDescriptorTest, ProtectionDecidesWhetherTheFileInherits) {
  struct Case {
    bool dacl_protected;
    Lines expected;
  };
  const Case cases[] = {
      {true, {"A;;0x1f01ff;S-1-5-18"}},
      {false,
       {"A;;0x1f01ff;S-1-5-18", "A;ID;0x1f01ff;S-1-5-32-544",
        "A;ID;0x1f01ff;S-1-5-18", "A;ID;0x1301bf;S-1-5-11",
        "A;ID;0x1200a9;S-1-5-32-545"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dacl_protected ? "protected" : "not protected");
    SecurityDescriptor sd;
    sd.set_dacl(AclOf({"A;;0x1f01ff;S-1-5-18"}));
    sd.set_dacl_protected(c.dacl_protected);
    // Only the DACL flag is written, so the descriptor having no owner or group does not matter.
    ASSERT_TRUE(sd.WriteToFile(file_, win32::DACL_SECURITY_INFORMATION));

    std::optional<SecurityDescriptor> read =
        SecurityDescriptor::FromFile(file_, win32::DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(read);
    EXPECT_EQ(c.expected, DaclText(*read));
    EXPECT_EQ(c.dacl_protected, read->dacl_protected());
  }
}

// The descriptor carries owner, group and DACL, but only the group flag is passed: the owner stays
// S-1-5-32-544, the group becomes S-1-5-32-545, and the DACL remains the inherited one.
TEST_F(SecurityDescriptorTest, WritesOwnerAndGroupOnlyWhenAsked) {
  SecurityDescriptor sd;
  sd.set_owner(Sid::FromKnownSid(WellKnownSid::kLocalSystem));
  sd.set_group(Sid::FromKnownSid(WellKnownSid::kBuiltinUsers));
  sd.set_dacl(AclOf({"A;;0x1;S-1-5-11"}));
  ASSERT_TRUE(sd.WriteToFile(file_, win32::GROUP_SECURITY_INFORMATION));

  std::optional<SecurityDescriptor> read =
      SecurityDescriptor::FromFile(file_, kOwnerGroupDacl);
  ASSERT_TRUE(read);
  EXPECT_EQ(u"S-1-5-32-544", SidText(read->owner()));
  EXPECT_EQ(u"S-1-5-32-545", SidText(read->group()));
  EXPECT_EQ(kInheritedByFile, DaclText(*read));
}

TEST_F(SecurityDescriptorTest, SetDaclEntriesStartsFromAnEmptyList) {
  SecurityDescriptor sd;
  const Sid users = Sid::FromKnownSid(WellKnownSid::kAuthenticatedUser);
  // An empty entry list succeeds without creating a DACL, so dacl() stays absent.
  EXPECT_TRUE(sd.SetDaclEntries({}));
  EXPECT_FALSE(sd.dacl());
  // Inheritance 3 shows as "OICI" in the entry text; on a descriptor with no DACL the result holds
  // just this entry.
  ASSERT_TRUE(sd.SetDaclEntries(
      {ExplicitAccessEntry(users, SecurityAccessMode::kGrant, 0x1200a9, 3)}));
  EXPECT_EQ(Lines{"A;OICI;0x1200a9;S-1-5-11"}, DaclText(sd));

  // A descriptor read from a file merges into what the file has.
  std::optional<SecurityDescriptor> read =
      SecurityDescriptor::FromFile(file_, win32::DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(read);
  // Merged into the file's DACL, the deny entry lands ahead of every inherited entry; inheritance
  // 0 gives an entry with no flags.
  ASSERT_TRUE(read->SetDaclEntries(
      {ExplicitAccessEntry(users, SecurityAccessMode::kDeny, 0x20, 0)}));
  Lines expected = {"D;;0x20;S-1-5-11"};
  expected.insert(expected.end(), kInheritedByFile.begin(),
                  kInheritedByFile.end());
  EXPECT_EQ(expected, DaclText(*read));
}

// READ_CONTROL and WRITE_DAC let this one handle both read and write the DACL.
TEST_F(SecurityDescriptorTest, ReadAndWriteThroughHandles) {
  ScopedHandle handle(win32::CreateFileW(
      file_.value().c_str(), win32::READ_CONTROL | win32::WRITE_DAC,
      win32::test::kShareAll, nullptr, win32::OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(handle.IsValid());
  SecurityDescriptor sd;
  sd.set_dacl(AclOf({"A;;0x1200a9;S-1-1-0"}));
  sd.set_dacl_protected(true);
  // Both kFile and kKernel object types are expected to round-trip the same protected DACL through
  // this file handle.
  for (SecurityObjectType type :
       {SecurityObjectType::kFile, SecurityObjectType::kKernel}) {
    ASSERT_TRUE(
        sd.WriteToHandle(handle.Get(), type, win32::DACL_SECURITY_INFORMATION));
    std::optional<SecurityDescriptor> read = SecurityDescriptor::FromHandle(
        handle.Get(), type, win32::DACL_SECURITY_INFORMATION);
    ASSERT_TRUE(read);
    EXPECT_EQ(Lines{"A;;0x1200a9;S-1-1-0"}, DaclText(*read));
    EXPECT_TRUE(read->dacl_protected());
  }
  // The registry form is not the kind of object the handle is.
  EXPECT_FALSE(sd.WriteToHandle(handle.Get(), SecurityObjectType::kRegistry,
                                win32::DACL_SECURITY_INFORMATION));
  // kRegistry does not match a file handle, so the write is refused with ERROR_NOT_SUPPORTED.
  EXPECT_EQ(win32::ERROR_NOT_SUPPORTED, win32::GetLastError());

  // Opened with READ_CONTROL only, this handle lacks WRITE_DAC, so the write below fails with
  // ERROR_ACCESS_DENIED.
  ScopedHandle read_only(win32::CreateFileW(
      file_.value().c_str(), win32::READ_CONTROL, win32::test::kShareAll,
      nullptr, win32::OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(read_only.IsValid());
  EXPECT_FALSE(sd.WriteToHandle(read_only.Get(), SecurityObjectType::kFile,
                                win32::DACL_SECURITY_INFORMATION));
  EXPECT_EQ(win32::ERROR_ACCESS_DENIED, win32::GetLastError());
  // A null handle is rejected with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(SecurityDescriptor::FromHandle(
      nullptr, SecurityObjectType::kFile, win32::DACL_SECURITY_INFORMATION));
  EXPECT_EQ(win32::ERROR_INVALID_HANDLE, win32::GetLastError());
}

// Writes C:\Program Files' own DACL back to it unchanged, so only the token decides the outcome:
// denied for a non-elevated administrator, allowed once elevated.
TEST_F(SecurityDescriptorTest, ProtectedPlacesNeedAnElevatedToken) {
  const FilePath program_files(u"C:\\Program Files");
  std::optional<SecurityDescriptor> sd = SecurityDescriptor::FromFile(
      program_files, win32::DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(sd);
  {
    // The block scope ends the limited settings before the elevated ones are applied.
    win32::test::ScopedTokenSettings limited(
        win32::test::AdministratorSettings(false));
    EXPECT_FALSE(
        sd->WriteToFile(program_files, win32::DACL_SECURITY_INFORMATION));
    EXPECT_EQ(win32::ERROR_ACCESS_DENIED, win32::GetLastError());
  }
  win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  EXPECT_TRUE(sd->WriteToFile(program_files, win32::DACL_SECURITY_INFORMATION));
}

TEST_F(SecurityDescriptorTest, SaclNeedsTheSecurityPrivilege) {
  win32::test::ScopedTokenSettings elevated(
      win32::test::AdministratorSettings(true));
  SecurityDescriptor sd;
  sd.set_sacl(AccessControlList());
  sd.set_sacl_protected(true);
  // Even an elevated token cannot write a SACL until SeSecurityPrivilege is enabled; the failure
  // is ERROR_PRIVILEGE_NOT_HELD.
  EXPECT_FALSE(sd.WriteToFile(file_, win32::SACL_SECURITY_INFORMATION));
  EXPECT_EQ(win32::ERROR_PRIVILEGE_NOT_HELD, win32::GetLastError());

  std::optional<AccessToken> token =
      AccessToken::FromCurrentProcess(false, win32::TOKEN_ADJUST_PRIVILEGES);
  ASSERT_TRUE(token);
  ASSERT_EQ(false, token->SetPrivilege(u"SeSecurityPrivilege", true));
  EXPECT_TRUE(sd.WriteToFile(file_, win32::SACL_SECURITY_INFORMATION));
  std::optional<SecurityDescriptor> read =
      SecurityDescriptor::FromFile(file_, win32::SACL_SECURITY_INFORMATION);
  // The privilege is turned off before any ASSERT on the read, because a failing ASSERT returns
  // early and would leave it enabled.
  token->SetPrivilege(u"SeSecurityPrivilege", false);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->sacl());
  // The empty list written comes back as a present, non-null SACL; the DACL was not requested, so
  // it is absent.
  EXPECT_FALSE(read->sacl()->is_null());
  EXPECT_TRUE(read->sacl_protected());
  EXPECT_FALSE(read->dacl());
}

}  // namespace
}  // namespace base::win
