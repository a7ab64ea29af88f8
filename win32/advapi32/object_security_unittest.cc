/*
 * Tests the file and directory security layer on a scoped machine whose Windows paths map to host
 * paths. Files and directories are made directly on the host with mkdir and fopen, so they start
 * with no stored descriptor and inherit from the drive root until a test writes one. The fixture's
 * helpers read a DACL back as lines of text, write one with a chosen protection flag, and perform
 * a grant by reading, merging and writing back. The handle forms see FakeFile objects inserted
 * into the handle table, whose paths reach the security code through the query swapped in at SetUp
 * and restored at TearDown.
 */
#include "win32/advapi32/object_security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/local_memory.h"
#include "win32/machine/path_mapping.h"
#include "win32/test/ace_text.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace win32 {
namespace {

using Lines = std::vector<std::string>;
using test::AclFromText;
using test::AclToText;

// The drive root's entries as a directory below it inherits them, and as a
// file does.
const Lines kRootForDirectory = {
    "A;OICIID;0x1f01ff;S-1-5-32-544", "A;OICIID;0x1f01ff;S-1-5-18",
    "A;OICIID;0x1301bf;S-1-5-11", "A;OICIID;0x1200a9;S-1-5-32-545"};
// A file keeps neither OI nor CI, because those flags only steer inheritance further down from a
// container. A directory keeps them, so its own children inherit the same entries again.
const Lines kRootForFile = {
    "A;ID;0x1f01ff;S-1-5-32-544", "A;ID;0x1f01ff;S-1-5-18",
    "A;ID;0x1301bf;S-1-5-11", "A;ID;0x1200a9;S-1-5-32-545"};

// Takes |a| by value so it can append to its own copy and return it; the tests also call it with
// an empty first list just to build a Lines value inline.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A file object of the kind the file layer hands out, enough for the
// handle forms.
class FakeFile : public KernelObject {
 public:
  // The object holds nothing but a Windows path, which FakeFilePath hands back when the security
  // code asks what a handle has open.
  explicit FakeFile(std::u16string path) : path_(std::move(path)) {}
  ObjectType type() const override { return ObjectType::kFile; }
  const std::u16string& path() const { return path_; }

 private:
  std::u16string path_;
};

// Resolves only handles whose table entry has the file type and whose object really is a FakeFile.
// An unknown handle, another type or another file class gives false, and the output path is left
// untouched.
bool FakeFilePath(HANDLE handle, std::u16string* path) {
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(handle, ObjectType::kFile);
  auto* file = dynamic_cast<FakeFile*>(object.get());
  if (!file) return false;
  *path = file->path();
  return true;
}

class ObjectSecurityTest : public test::MachineTest {
 protected:
  // The handle forms of the calls need this query installed before any test inserts a FakeFile
  // handle.
  void SetUp() override { SetFileHandlePathQuery(&FakeFilePath); }
  void TearDown() override {
    // Restores the file layer's default query and removes injected faults, so neither leaks into
    // the next test on the same machine.
    SetFileHandlePathQuery(nullptr);
    fault::ClearAll();
  }

  // A failed mapping is recorded without stopping the test and yields an empty host path, so the
  // mkdir or fopen that follows fails on its own assertion.
  std::string Host(const std::u16string& path) {
    std::string host;
    EXPECT_TRUE(ToHostPath(path, &host));
    return host;
  }
  void MakeDirectory(const std::u16string& path) {
    ASSERT_EQ(0, mkdir(Host(path).c_str(), 0755));
  }
  void MakeFile(const std::u16string& path) {
    FILE* file = fopen(Host(path).c_str(), "w");
    ASSERT_TRUE(file);
    fclose(file);
  }

  // The DACL of |path| as text, and its control bits.
  Lines Dacl(const std::u16string& path,
             SECURITY_DESCRIPTOR_CONTROL* control = nullptr) {
    // Errors come back as the single line "error N", so a failing read shows up as a mismatch in
    // the same EXPECT_EQ on Lines as a wrong DACL.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error =
        GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return {"error " + std::to_string(error)};
    // The control bits are read from the returned descriptor before it is freed; |dacl| points
    // into that descriptor, so the text must also be taken before LocalFree.
    if (control) {
      DWORD revision;
      GetSecurityDescriptorControl(descriptor, control, &revision);
    }
    Lines text = AclToText(dacl);
    LocalFree(descriptor);
    return text;
  }

  DWORD SetDacl(const std::u16string& path, const Lines& entries,
                SECURITY_INFORMATION protection) {
    // The vector owns the ACL bytes and stays alive across the call that receives a pointer into
    // it.
    std::vector<BYTE> acl = AclFromText(entries);
    return SetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | protection,
                                 nullptr, nullptr,
                                 reinterpret_cast<PACL>(acl.data()), nullptr);
  }

  // The grant that the program makes: read the DACL, merge an allowing
  // entry, write it back unprotected.
  DWORD Grant(const std::u16string& path, const char16_t* sid_text,
              ACCESS_MASK mask, DWORD inheritance, HANDLE handle = nullptr) {
    // The DACL read here includes the inherited entries. Writing it back unprotected keeps only
    // the explicit ones and recomputes the inherited ones from the parent, which is why the root's
    // entries never appear twice in the results.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) return error;
    std::vector<BYTE> sid;
    EXPECT_TRUE(StringToSidBytes(sid_text, &sid));
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = mask;
    entry.grfAccessMode = GRANT_ACCESS;
    entry.grfInheritance = inheritance;
    BuildTrusteeWithSidW(&entry.Trustee, sid.data());
    PACL merged = nullptr;
    // SetEntriesInAclW allocates |merged| separately from |descriptor|, so the descriptor can be
    // freed right away and |merged| only after the write.
    error = SetEntriesInAclW(1, &entry, dacl, &merged);
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) return error;
    constexpr SECURITY_INFORMATION kInfo =
        DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION;
    // With a handle the write goes through SetSecurityInfo, which changes that one object only;
    // without one it goes by name and is carried down to everything below.
    error = handle ? SetSecurityInfo(handle, SE_KERNEL_OBJECT, kInfo, nullptr,
                                     nullptr, merged, nullptr)
                   : SetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, kInfo,
                                           nullptr, nullptr, merged, nullptr);
    LocalFree(merged);
    return error;
  }
};

TEST_F(ObjectSecurityTest, EverythingInheritsFromTheDriveRoot) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  // The root's entries carry OICI but not ID: they are its own entries, and its DACL is protected,
  // so nothing above it contributes.
  EXPECT_EQ(Concat({}, {"A;OICI;0x1f01ff;S-1-5-32-544",
                        "A;OICI;0x1f01ff;S-1-5-18", "A;OICI;0x1301bf;S-1-5-11",
                        "A;OICI;0x1200a9;S-1-5-32-545"}),
            Dacl(u"C:\\", &control));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);

  MakeDirectory(u"C:\\Data");
  MakeFile(u"C:\\Data\\file.txt");
  EXPECT_EQ(kRootForDirectory, Dacl(u"C:\\Data", &control));
  // A directory without a stored descriptor reads as self-relative, with its DACL present and
  // auto-inherited but not protected.
  EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED,
            control);
  // The differently cased path still reaches the same file and gives the file form of the root's
  // entries.
  EXPECT_EQ(kRootForFile, Dacl(u"c:\\data\\FILE.TXT"));

  PSID owner = nullptr;
  PSID group = nullptr;
  // A non-null sentinel proves that the call clears a part pointer whose part was not asked for.
  PACL dacl = reinterpret_cast<PACL>(1);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            GetNamedSecurityInfoW(
                u"C:\\Data\\file.txt", SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                &owner, &group, &dacl, nullptr, &descriptor));
  EXPECT_EQ(u"S-1-5-32-544", SidToString(owner));
  EXPECT_EQ(u"S-1-5-18", SidToString(group));
  EXPECT_EQ(nullptr, dacl);  // not asked for
  LocalFree(descriptor);

  EXPECT_EQ(Lines{"error 2"}, Dacl(u"C:\\Data\\missing.txt"));
  // A DACL pointer is given here with no descriptor pointer, which breaks the header's rule that a
  // descriptor must accompany any part pointer.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            GetNamedSecurityInfoW(u"C:\\Data", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, nullptr));
  EXPECT_EQ(ERROR_NOT_SUPPORTED,
            GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE", SE_REGISTRY_KEY,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &dacl, nullptr, &descriptor));
}

TEST_F(ObjectSecurityTest, DescriptorRoundTripOnAFile) {
  MakeDirectory(u"C:\\Data");
  MakeFile(u"C:\\Data\\file.txt");
  std::vector<BYTE> owner;
  std::vector<BYTE> group;
  ASSERT_TRUE(StringToSidBytes(InteractiveUserSid(), &owner));
  ASSERT_TRUE(StringToSidBytes(u"S-1-5-32-545", &group));
  // One explicit deny entry for S-1-1-0. Written unprotected, the root's inherited entries are
  // added after it when it is read back.
  std::vector<BYTE> acl = AclFromText({"D;;0x20;S-1-1-0"});
  ASSERT_EQ(ERROR_SUCCESS,
            SetNamedSecurityInfoW(
                u"C:\\Data\\file.txt", SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                    DACL_SECURITY_INFORMATION |
                    UNPROTECTED_DACL_SECURITY_INFORMATION,
                owner.data(), group.data(), reinterpret_cast<PACL>(acl.data()),
                nullptr));

  PSID read_owner = nullptr;
  PSID read_group = nullptr;
  PACL read_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            GetNamedSecurityInfoW(
                u"C:\\Data\\file.txt", SE_FILE_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                    DACL_SECURITY_INFORMATION,
                &read_owner, &read_group, &read_dacl, nullptr, &descriptor));
  EXPECT_TRUE(IsValidSecurityDescriptor(descriptor));
  EXPECT_TRUE(EqualSid(read_owner, owner.data()));
  EXPECT_TRUE(EqualSid(read_group, group.data()));
  // The explicit entry first, then what the folder passes on.
  EXPECT_EQ(Concat({"D;;0x20;S-1-1-0"}, kRootForFile), AclToText(read_dacl));
  LocalFree(descriptor);

  // Protected: stored exactly as given, nothing inherited.
  ASSERT_EQ(ERROR_SUCCESS,
            SetDacl(u"C:\\Data\\file.txt", {"A;;0x1f01ff;S-1-5-18"},
                    PROTECTED_DACL_SECURITY_INFORMATION));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  EXPECT_EQ(Lines{"A;;0x1f01ff;S-1-5-18"},
            Dacl(u"C:\\Data\\file.txt", &control));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);

  // The descriptor travels with a rename.
  ASSERT_EQ(0, rename(Host(u"C:\\Data\\file.txt").c_str(),
                      (Host(u"C:\\Data") + "/renamed.txt").c_str()));
  // The rename happens on the host, and the descriptor stored in the extended attribute moves with
  // the file.
  EXPECT_EQ(Lines{"A;;0x1f01ff;S-1-5-18"}, Dacl(u"C:\\Data\\renamed.txt"));

  // A null DACL reads back as present with no list.
  ASSERT_EQ(ERROR_SUCCESS,
            SetNamedSecurityInfoW(u"C:\\Data\\renamed.txt", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr));
  EXPECT_EQ(Lines{"<null>"}, Dacl(u"C:\\Data\\renamed.txt", &control));
  EXPECT_TRUE(control & SE_DACL_PRESENT);
}

TEST_F(ObjectSecurityTest, RecursiveGrantReachesEverythingBelow) {
  MakeDirectory(u"C:\\App");
  MakeDirectory(u"C:\\App\\bin");
  MakeFile(u"C:\\App\\bin\\app.exe");
  MakeFile(u"C:\\App\\explicit.txt");
  MakeFile(u"C:\\App\\protected.txt");
  ASSERT_EQ(ERROR_SUCCESS, SetDacl(u"C:\\App\\explicit.txt",
                                   {"A;;0x1;S-1-5-19"},
                                   UNPROTECTED_DACL_SECURITY_INFORMATION));
  ASSERT_EQ(ERROR_SUCCESS, SetDacl(u"C:\\App\\protected.txt",
                                   {"A;;0x1;S-1-5-20"},
                                   PROTECTED_DACL_SECURITY_INFORMATION));

  const char16_t kCapability[] = u"S-1-15-3-1024-1-2-3";
  // Inheritance 3 makes the entry reach both subdirectories and files. The results show it on bin
  // as OICIID and on app.exe as ID, and after the explicit entry on explicit.txt. protected.txt,
  // whose DACL is protected, keeps exactly what was stored.
  ASSERT_EQ(ERROR_SUCCESS, Grant(u"C:\\App", kCapability, 0x1200A9, 3));

  EXPECT_EQ(Concat({"A;OICI;0x1200a9;S-1-15-3-1024-1-2-3"}, kRootForDirectory),
            Dacl(u"C:\\App"));
  EXPECT_EQ(Concat({"A;OICIID;0x1200a9;S-1-15-3-1024-1-2-3"},
                   kRootForDirectory),
            Dacl(u"C:\\App\\bin"));
  EXPECT_EQ(Concat({"A;ID;0x1200a9;S-1-15-3-1024-1-2-3"}, kRootForFile),
            Dacl(u"C:\\App\\bin\\app.exe"));
  EXPECT_EQ(Concat({"A;;0x1;S-1-5-19", "A;ID;0x1200a9;S-1-15-3-1024-1-2-3"},
                   kRootForFile),
            Dacl(u"C:\\App\\explicit.txt"));
  EXPECT_EQ(Lines{"A;;0x1;S-1-5-20"}, Dacl(u"C:\\App\\protected.txt"));

  // A second grant merges into the directory's entry instead of adding one.
  ASSERT_EQ(ERROR_SUCCESS, Grant(u"C:\\App", kCapability, 0x1200A9, 3));
  EXPECT_EQ(Concat({"A;OICI;0x1200a9;S-1-15-3-1024-1-2-3"}, kRootForDirectory),
            Dacl(u"C:\\App"));

  // Inheritance that reaches the files directly inside only.
  ASSERT_EQ(ERROR_SUCCESS, Grant(u"C:\\App", u"S-1-5-4", 0x1, 0x1 | 0x4));
  EXPECT_EQ(Concat({"A;;0x1;S-1-5-19", "A;ID;0x1200a9;S-1-15-3-1024-1-2-3",
                    "A;ID;0x1;S-1-5-4"},
                   kRootForFile),
            Dacl(u"C:\\App\\explicit.txt"));
  EXPECT_EQ(Concat({"A;OICIID;0x1200a9;S-1-15-3-1024-1-2-3"},
                   kRootForDirectory),
            Dacl(u"C:\\App\\bin"));
  EXPECT_EQ(Concat({"A;ID;0x1200a9;S-1-15-3-1024-1-2-3"}, kRootForFile),
            Dacl(u"C:\\App\\bin\\app.exe"));
}

TEST_F(ObjectSecurityTest, HandleWriteLeavesExistingChildrenAlone) {
  MakeDirectory(u"C:\\Dir");
  MakeFile(u"C:\\Dir\\before.txt");
  // The handle has WRITE_DAC for the write and READ_CONTROL for the read back through
  // GetSecurityInfo.
  HANDLE handle = InsertHandle(std::make_shared<FakeFile>(u"C:\\Dir"),
                               WRITE_DAC | READ_CONTROL);
  ASSERT_EQ(ERROR_SUCCESS, Grant(u"C:\\Dir", u"S-1-5-4", 0x1200A9, 3, handle));
  EXPECT_EQ(Concat({"A;OICI;0x1200a9;S-1-5-4"}, kRootForDirectory),
            Dacl(u"C:\\Dir"));
  // before.txt has no stored descriptor, yet it shows only the root's entries. This is what the
  // header's rule for handle writes describes: a directory's children keep what they had inherited
  // before.
  EXPECT_EQ(kRootForFile, Dacl(u"C:\\Dir\\before.txt"));
  // What is created afterwards inherits the new entry.
  MakeFile(u"C:\\Dir\\after.txt");
  // after.txt has no stored descriptor either, so its DACL is derived from the directory's current
  // entries when it is read.
  EXPECT_EQ(Concat({"A;ID;0x1200a9;S-1-5-4"}, kRootForFile),
            Dacl(u"C:\\Dir\\after.txt"));

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor));
  EXPECT_EQ(Concat({"A;OICI;0x1200a9;S-1-5-4"}, kRootForDirectory),
            AclToText(dacl));
  LocalFree(descriptor);
  CloseHandle(handle);

  HANDLE read_only =
      InsertHandle(std::make_shared<FakeFile>(u"C:\\Dir"), GENERIC_READ);
  std::vector<BYTE> acl = AclFromText({});
  // A handle opened with GENERIC_READ lacks WRITE_DAC, so the write is refused, while the read
  // that follows succeeds.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            SetSecurityInfo(read_only, SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            reinterpret_cast<PACL>(acl.data()), nullptr));
  EXPECT_EQ(ERROR_SUCCESS,
            GetSecurityInfo(read_only, SE_FILE_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor));
  LocalFree(descriptor);
  CloseHandle(read_only);
  // The handle was closed just above, so the same call now fails on the handle itself rather than
  // on its access rights.
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            SetSecurityInfo(read_only, SE_KERNEL_OBJECT,
                            DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            reinterpret_cast<PACL>(acl.data()), nullptr));
}

TEST_F(ObjectSecurityTest, WritesThatNeedRightsOrPrivileges) {
  // This token is not elevated, so the named writes below the protected directories are refused.
  test::ScopedTokenSettings limited(test::AdministratorSettings(false));
  MakeDirectory(u"C:\\Program Files\\Quisk");
  std::vector<BYTE> acl = AclFromText({"A;OICI;0x1200a9;S-1-5-11"});
  // The same list is passed as both DACL and SACL; only the bits in |information| decide which of
  // them is written.
  auto set = [&](const char16_t* path, SECURITY_INFORMATION information) {
    return SetNamedSecurityInfoW(path, SE_FILE_OBJECT, information, nullptr,
                                 nullptr, reinterpret_cast<PACL>(acl.data()),
                                 reinterpret_cast<PACL>(acl.data()));
  };
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            set(u"C:\\Program Files\\Quisk", DACL_SECURITY_INFORMATION));
  // The protected directory itself is covered, not only what lies below it, and the match ignores
  // case.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            set(u"c:\\program files", DACL_SECURITY_INFORMATION));
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD,
            set(u"C:\\Users", SACL_SECURITY_INFORMATION));

  // The elevated settings are scoped like the limited ones above, and the writes that follow run
  // under them.
  test::ScopedTokenSettings elevated(test::AdministratorSettings(true));
  EXPECT_EQ(ERROR_SUCCESS,
            set(u"C:\\Program Files\\Quisk", DACL_SECURITY_INFORMATION));
  // The system list needs the security privilege enabled, not just held.
  EXPECT_EQ(ERROR_PRIVILEGE_NOT_HELD,
            set(u"C:\\Users", SACL_SECURITY_INFORMATION));
  // One privilege entry marked enabled. The SACL write below succeeds only after this adjustment
  // is applied to the process token.
  TOKEN_PRIVILEGES privileges = {1, {{{8, 0}, SE_PRIVILEGE_ENABLED}}};
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES,
                               &token));
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr,
                                    nullptr));
  CloseHandle(token);
  EXPECT_EQ(ERROR_SUCCESS, set(u"C:\\Users", SACL_SECURITY_INFORMATION));
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            GetNamedSecurityInfoW(u"C:\\Users", SE_FILE_OBJECT,
                                  SACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, &sacl, &descriptor));
  // A SACL is stored as given, with no inherited entries added after it.
  EXPECT_EQ(Lines{"A;OICI;0x1200a9;S-1-5-11"}, AclToText(sacl));
  LocalFree(descriptor);
}

TEST_F(ObjectSecurityTest, FaultsAndBadArguments) {
  MakeFile(u"C:\\file.txt");
  // As the next two expectations show, only the first SetNamedSecurityInfoW call on this file
  // fails with the injected error.
  fault::Inject("SetNamedSecurityInfoW", ERROR_DISK_FULL, u"file.txt", 1);
  std::vector<BYTE> acl = AclFromText({"A;;0x1;S-1-5-11"});
  EXPECT_EQ(ERROR_DISK_FULL, SetDacl(u"C:\\file.txt", {"A;;0x1;S-1-5-11"},
                                     UNPROTECTED_DACL_SECURITY_INFORMATION));
  EXPECT_EQ(ERROR_SUCCESS, SetDacl(u"C:\\file.txt", {"A;;0x1;S-1-5-11"},
                                   UNPROTECTED_DACL_SECURITY_INFORMATION));

  // Offset 2 of the list is the low byte of its size field.
  acl[2] = 4;  // a list that claims to be smaller than its header
  EXPECT_EQ(ERROR_INVALID_ACL,
            SetNamedSecurityInfoW(u"C:\\file.txt", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  reinterpret_cast<PACL>(acl.data()),
                                  nullptr));
  // Asking to set the owner while passing no owner SID is rejected before anything is stored.
  EXPECT_EQ(ERROR_INVALID_OWNER,
            SetNamedSecurityInfoW(u"C:\\file.txt", SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr));
  // A damaged stored descriptor is ignored: the file inherits again.
  ASSERT_EQ(0, setxattr(Host(u"C:\\file.txt").c_str(), "user.win32.security",
                        "junk", 4, 0));
  // Because the damaged attribute is ignored, the DACL falls back to the file form of the root's
  // entries and takes nothing from the earlier writes.
  EXPECT_EQ(kRootForFile, Dacl(u"C:\\file.txt"));
}

}  // namespace
}  // namespace win32
