/*
 * Checks GrantAccessToPath, DenyAccessToPath and GetUserSidString on a simulated machine, reading
 * results back as DACL entry strings. The fixture builds C:\Data holding a file and a
 * sub-directory with its own file, and parses the two SIDs most grants use. Tests cover recursive
 * versus handle writes, merging of repeated grants, deny ordering, the empty-SID shortcut, errors
 * from each platform call on both write paths, and the SID string for several token users.
 */
#include "base/win/security_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/scoped_handle.h"
#include "base/win/security_descriptor.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/object_security.h"
#include "win32/test/ace_text.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_token.h"

namespace base::win {
namespace {

using Lines = std::vector<std::string>;

// Kept as one literal so the expected entry text can be built from the same characters.
constexpr char16_t kCapability[] =
    u"S-1-15-3-1024-3424233489-972189580-2057154623-747635277-1604371224-"
    u"316187997-3786583170-1043257646";
constexpr win32::DWORD kReadAndExecute = 0x1200a9;
// Inheritance value that renders as "OICI" in entry text.
constexpr win32::DWORD kContainersAndObjects = 3;

// Returns "<unreadable>" when the read fails or finds no DACL, so such a case fails any comparison
// visibly.
Lines DaclOf(const FilePath& path) {
  std::optional<SecurityDescriptor> sd =
      SecurityDescriptor::FromFile(path, win32::DACL_SECURITY_INFORMATION);
  if (!sd || !sd->dacl()) return {"<unreadable>"};
  return win32::test::AclToText(sd->dacl()->get());
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A directory with a file, and a sub-directory with a file of its own.
struct Tree {
  explicit Tree(const std::u16string& root)
      : dir(root),
        sub(root + u"\\sub"),
        file(root + u"\\file.txt"),
        deep_file(root + u"\\sub\\deep.txt") {}

  // Directories are created before the files inside them; an ASSERT failing here ends only this
  // helper, not the calling test.
  void Create() const {
    ASSERT_TRUE(win32::CreateDirectoryW(dir.value().c_str(), nullptr));
    ASSERT_TRUE(win32::CreateDirectoryW(sub.value().c_str(), nullptr));
    ASSERT_TRUE(win32::test::WriteTestFile(file.value(), "x"));
    ASSERT_TRUE(win32::test::WriteTestFile(deep_file.value(), "y"));
  }

  FilePath dir;
  FilePath sub;
  FilePath file;
  FilePath deep_file;
};

class SecurityUtilTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    tree_.Create();
    // value() fails the test if either string doesn't parse; sids_[0] is kCapability and sids_[1]
    // is S-1-5-11.
    sids_ = Sid::FromSddlStringVector({kCapability, u"S-1-5-11"}).value();
  }
  void TearDown() override { win32::fault::ClearAll(); }

  const Tree tree_{u"C:\\Data"};
  // Declared after tree_, so the reference binds to an already constructed member.
  const FilePath& file_ = tree_.file;
  std::vector<Sid> sids_;
};

TEST_F(SecurityUtilTest, GrantReachesWhatLiesBelowOnlyWhenRecursive) {
  // Narrows each char16_t to char, which works because the SID text is ASCII; end - 1 leaves out
  // the terminating null.
  const std::string capability_entry =
      "A;OICI;0x1200a9;" +
      std::string(std::begin(kCapability), std::end(kCapability) - 1);
  for (bool recursive : {true, false}) {
    SCOPED_TRACE(recursive ? "recursive" : "not recursive");
    // Separate roots keep the two runs from seeing each other's entries.
    const Tree tree(recursive ? u"C:\\Recursive" : u"C:\\Flat");
    tree.Create();
    ASSERT_TRUE(GrantAccessToPath(tree.dir, sids_, kReadAndExecute,
                                  kContainersAndObjects, recursive));
    const Lines dir = DaclOf(tree.dir);
    // Each SID gets its own entry, in the order given, before the entries
    // the directory inherits.
    ASSERT_GE(dir.size(), 3u);
    EXPECT_EQ(capability_entry, dir[0]);
    EXPECT_EQ("A;OICI;0x1200a9;S-1-5-11", dir[1]);
    // The first inherited entry sitting at index 2 shows both new entries precede what the
    // directory inherits.
    EXPECT_EQ("A;OICIID;0x1f01ff;S-1-5-32-544", dir[2]);

    // Only the by-name write spreads the grant: the sub-directory gets an inherited "OICIID"
    // entry, while files get plain "ID" entries.
    EXPECT_EQ(recursive, Has(DaclOf(tree.sub), "A;OICIID;0x1200a9;S-1-5-11"));
    EXPECT_EQ(recursive, Has(DaclOf(tree.file), "A;ID;0x1200a9;S-1-5-11"));
    EXPECT_EQ(recursive, Has(DaclOf(tree.deep_file), "A;ID;0x1200a9;S-1-5-11"));
  }
}

TEST_F(SecurityUtilTest, GrantingAgainAddsNoSecondEntry) {
  ASSERT_TRUE(GrantAccessToPath(file_, sids_, kReadAndExecute, 0));
  const Lines once = DaclOf(file_);
  // An identical second grant must leave the DACL unchanged, merged into the existing entries
  // rather than appended.
  ASSERT_TRUE(GrantAccessToPath(file_, sids_, kReadAndExecute, 0));
  EXPECT_EQ(once, DaclOf(file_));
  // A wider grant widens the same entry.
  ASSERT_TRUE(GrantAccessToPath(file_, {sids_[1]}, 0x10000, 0));
  const Lines wider = DaclOf(file_);
  EXPECT_EQ(once.size(), wider.size());
  // 0x10000 merged with the earlier 0x1200a9 gives 0x1300a9 in the existing S-1-5-11 entry, and
  // the entry count stays the same.
  EXPECT_TRUE(Has(wider, "A;;0x1300a9;S-1-5-11"));
}

TEST_F(SecurityUtilTest, DenyGoesFirst) {
  // The SDDL alias "WD" parses to S-1-1-0, as the expected entry shows.
  const std::vector<Sid> everyone = Sid::FromSddlStringVector({u"WD"}).value();
  // Non-recursive, so this exercises the handle write path.
  ASSERT_TRUE(DenyAccessToPath(file_, everyone, 0x20, 0, /*recursive=*/false));
  const Lines dacl = DaclOf(file_);
  ASSERT_FALSE(dacl.empty());
  EXPECT_EQ("D;;0x20;S-1-1-0", dacl[0]);
  EXPECT_TRUE(Has(dacl, "A;ID;0x1f01ff;S-1-5-32-544"));
}

TEST_F(SecurityUtilTest, NoSidsChangeNothing) {
  const Lines before = DaclOf(file_);
  EXPECT_TRUE(GrantAccessToPath(file_, {}, kReadAndExecute, 0));
  EXPECT_TRUE(DenyAccessToPath(FilePath(u"C:\\Data\\missing"), {}, 0x20, 0));
  EXPECT_EQ(before, DaclOf(file_));
}

TEST_F(SecurityUtilTest, FailuresLeaveTheError) {
  struct Case {
    const char* call;
    bool recursive;
  };
  // Each injected call lies on the path its recursive flag selects: by-name writes use
  // GetNamedSecurityInfoW and SetNamedSecurityInfoW, handle writes open with CreateFileW and write
  // with SetSecurityInfo.
  const Case cases[] = {
      {"GetNamedSecurityInfoW", true},
      {"SetNamedSecurityInfoW", true},
      {"CreateFileW", false},
      {"SetSecurityInfo", false},
  };
  const Lines before = DaclOf(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    win32::fault::Inject(c.call, win32::ERROR_SHARING_VIOLATION);
    win32::SetLastError(0);
    EXPECT_FALSE(
        GrantAccessToPath(file_, sids_, kReadAndExecute, 0, c.recursive));
    EXPECT_EQ(win32::ERROR_SHARING_VIOLATION, win32::GetLastError());
    // Faults are cleared before DaclOf, whose read would otherwise fail under an injected
    // GetNamedSecurityInfoW fault.
    win32::fault::ClearAll();
    EXPECT_EQ(before, DaclOf(file_));
  }

  win32::SetLastError(0);
  // The missing path fails at the initial DACL read, leaving ERROR_FILE_NOT_FOUND.
  EXPECT_FALSE(
      DenyAccessToPath(FilePath(u"C:\\Data\\missing"), sids_, 0x20, 0, false));
  EXPECT_EQ(win32::ERROR_FILE_NOT_FOUND, win32::GetLastError());
}

TEST_F(SecurityUtilTest, UserSidStringIsTheTokensUser) {
  win32::TokenSettings system;
  system.user_sid = win32::kLocalSystemSid;
  for (const win32::TokenSettings& settings :
       {win32::test::AdministratorSettings(false),
        win32::test::AdministratorSettings(true), system}) {
    win32::test::ScopedTokenSettings scoped(settings);
    // Seeded with a sentinel so the check proves GetUserSidString overwrote it.
    std::u16string sid = u"untouched";
    ASSERT_TRUE(GetUserSidString(&sid));
    EXPECT_EQ(settings.user_sid, sid);
  }
}

}  // namespace
}  // namespace base::win
