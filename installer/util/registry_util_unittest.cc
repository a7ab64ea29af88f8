// Registry helpers, predicates and the key backup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "installer/util/registry_key_backup.h"
#include "installer/util/registry_util.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/test/registry_test_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using test::KeyExists;
using test::ReadRawValue;
using test::WriteRawValue;

// Every test here works under the current user's hive and passes 0 as wow64_access.
const win32::HKEY kRoot = win32::HKEY_CURRENT_USER;

// Builds REG_SZ data from UTF-16 text: the bytes of each code unit in memory order, two per unit,
// then a two-byte null terminator, so Sz(u"x") is four bytes and Sz(u"first") is twelve.
std::string Sz(std::u16string_view text) {
  std::string bytes(reinterpret_cast<const char*>(text.data()),
                    text.size() * 2);
  return bytes + std::string(2, '\0');
}

class RegistryUtilTest : public win32::test::MachineTest {
 protected:
  // Clearing every injected fault here keeps one test's faults from reaching the next, even when
  // an assertion ends the test early.
  void TearDown() override { win32::fault::ClearAll(); }
};

TEST_F(RegistryUtilTest, DeletingWhatIsMissingSucceeds) {
  EXPECT_TRUE(DeleteRegistryKey(kRoot, u"Software\\Missing", 0));
  EXPECT_TRUE(DeleteRegistryValue(kRoot, u"Software\\Missing", 0, u"v"));
  // Writing under T\sub also creates T, so T exists with a sub-key and no value named "absent",
  // and the later deletion must take the sub-key too.
  ASSERT_TRUE(
      WriteRawValue(kRoot, u"Software\\T\\sub", u"v", win32::REG_SZ, Sz(u"x")));
  EXPECT_TRUE(DeleteRegistryValue(kRoot, u"Software\\T", 0, u"absent"));
  EXPECT_TRUE(DeleteRegistryKey(kRoot, u"Software\\T", 0));
  EXPECT_FALSE(KeyExists(kRoot, u"Software\\T"));
}

TEST_F(RegistryUtilTest, DeleteIfMatches) {
  const std::u16string key = u"Software\\T";
  ASSERT_TRUE(WriteRawValue(kRoot, key, u"", win32::REG_SZ, Sz(u"default")));
  ASSERT_TRUE(
      WriteRawValue(kRoot, key, u"n", win32::REG_DWORD, std::string(4, '\0')));
  // A number never matches: it is not read as a string.
  EXPECT_EQ(kNoMatch, DeleteRegistryValueIf(kRoot, key.c_str(), 0, u"n",
                                            ValueEqualsPredicate(u"0")));
  // The comparison keeps case, so "Default" does not match the stored "default" and the value
  // stays.
  EXPECT_EQ(kNoMatch, DeleteRegistryValueIf(kRoot, key.c_str(), 0, nullptr,
                                            ValueEqualsPredicate(u"Default")));
  EXPECT_EQ(kMatchDeleted,
            DeleteRegistryValueIf(kRoot, key.c_str(), 0, nullptr,
                                  ValueEqualsPredicate(u"default")));
  EXPECT_EQ("missing", ReadRawValue(kRoot, key, u""));

  // The tested key lies under the key to delete, so a successful delete takes the tested value
  // with it.
  ASSERT_TRUE(WriteRawValue(kRoot, key + u"\\test", u"cmd", win32::REG_SZ,
                            Sz(u"match")));
  EXPECT_EQ(kNoMatch,
            DeleteRegistryKeyIf(kRoot, key, key + u"\\test", 0, u"cmd",
                                ValueEqualsPredicate(u"other")));
  // Both the single-key and the tree deletion calls fail, so the match is found but the delete
  // cannot happen, whichever call the helper makes.
  win32::fault::Inject("RegDeleteKeyExW", win32::ERROR_ACCESS_DENIED);
  win32::fault::Inject("RegDeleteTreeW", win32::ERROR_ACCESS_DENIED);
  EXPECT_EQ(kMatchDeleteFailed,
            DeleteRegistryKeyIf(kRoot, key, key + u"\\test", 0, u"cmd",
                                ValueEqualsPredicate(u"match")));
  win32::fault::ClearAll();
  // With the faults gone, the same predicate still matches, which shows that the failed attempt
  // left the tested value in place.
  EXPECT_EQ(kMatchDeleted,
            DeleteRegistryKeyIf(kRoot, key, key + u"\\test", 0, u"cmd",
                                ValueEqualsPredicate(u"match")));
  EXPECT_FALSE(KeyExists(kRoot, key));
}

TEST_F(RegistryUtilTest, ProgramPathPredicate) {
  const base::FilePath program(u"C:\\Apps\\Quisk\\quisk.exe");
  ASSERT_TRUE(base::CreateDirectory(program.DirName()));
  ASSERT_TRUE(base::WriteFile(program, "exe"));
  ASSERT_TRUE(base::WriteFile(base::FilePath(u"C:\\other.exe"), "exe"));
  // The predicate is built while the program exists, so it can hold the file's identity; the link
  // is made afterwards and still matches.
  const ProgramPathPredicate predicate(program);
  // The same file under another name matches by identity.
  ASSERT_TRUE(win32::CreateSymbolicLinkW(
      u"C:\\Apps\\link.exe", program.value().c_str(),
      win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  // Kept in a named string because the case table stores only a pointer into it.
  const std::u16string by_identity = u"C:\\Apps\\link.exe -x";
  const struct {
    const char16_t* command_line;
    bool matches;
  } kCases[] = {
      {u"\"c:\\apps\\QUISK\\quisk.exe\" --flag=1 \"%1\"", true},
      // Another spelling of the same file matches by identity.
      {by_identity.c_str(), true},
      {u"C:\\other.exe --flag", false},
      {u"", false},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(base::FilePath(test_case.command_line).AsUTF8Unsafe());
    EXPECT_EQ(test_case.matches, predicate.Evaluate(test_case.command_line));
  }

  // A path that does not exist matches only by its text.
  const ProgramPathPredicate missing(base::FilePath(u"C:\\gone\\app.exe"));
  EXPECT_TRUE(missing.IsSameFile(base::FilePath(u"c:\\GONE\\app.exe")));
  // Forward slashes make the text differ, and with no file to compare by identity the match fails.
  EXPECT_FALSE(missing.IsSameFile(base::FilePath(u"C:/gone/app.exe")));
}

TEST_F(RegistryUtilTest, BackupOfAMissingKeyWritesNothing) {
  RegistryKeyBackup backup;
  // Initializing from a missing key succeeds, and WriteTo then creates no key.
  ASSERT_TRUE(backup.Initialize(kRoot, u"Software\\Missing", 0));
  ASSERT_TRUE(backup.WriteTo(kRoot, u"Software\\Missing", 0));
  EXPECT_FALSE(KeyExists(kRoot, u"Software\\Missing"));
}

TEST_F(RegistryUtilTest, BackupCopiesATreeElsewhere) {
  // Src itself exists only through an empty REG_NONE default value; the other values cover a zero
  // byte in binary data, a multi-string two levels down and an empty REG_SZ.
  ASSERT_TRUE(WriteRawValue(kRoot, u"Software\\Src", u"", win32::REG_NONE, ""));
  ASSERT_TRUE(WriteRawValue(kRoot, u"Software\\Src\\B", u"x", win32::REG_BINARY,
                            std::string("\0\1", 2)));
  ASSERT_TRUE(WriteRawValue(kRoot, u"Software\\Src\\a\\deep", u"s",
                            win32::REG_MULTI_SZ,
                            std::string("a\0\0\0b\0\0\0\0\0", 10)));
  ASSERT_TRUE(
      WriteRawValue(kRoot, u"Software\\Src\\empty", u"", win32::REG_SZ, ""));
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(kRoot, u"Software\\Src", 0));
  ASSERT_TRUE(backup.WriteTo(kRoot, u"Software\\Copy", 0));
  std::vector<std::string> source =
      test::TakeSnapshot({{}, {{kRoot, u"Software\\Src"}}});
  std::vector<std::string> copy =
      test::TakeSnapshot({{}, {{kRoot, u"Software\\Copy"}}});
  // Snapshot lines name the full key path, so the first "Software\Copy" (13 characters) in each
  // copied line is rewritten to the source path before the comparison.
  for (std::string& line : copy) {
    line.replace(line.find("Software\\Copy"), 13, "Software\\Src");
  }
  EXPECT_EQ(source, copy);
}

TEST_F(RegistryUtilTest, FailedBackupKeepsThePreviousCopy) {
  ASSERT_TRUE(WriteRawValue(kRoot, u"Software\\Src\\sub", u"v", win32::REG_SZ,
                            Sz(u"first")));
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(kRoot, u"Software\\Src", 0));
  ASSERT_TRUE(WriteRawValue(kRoot, u"Software\\Src\\sub", u"v", win32::REG_SZ,
                            Sz(u"second")));
  // The fault targets the open of Src\sub, so the second Initialize fails on the sub-key after its
  // value became "second".
  win32::fault::Inject("RegOpenKeyExW", win32::ERROR_ACCESS_DENIED,
                       u"Src\\sub");
  EXPECT_FALSE(backup.Initialize(kRoot, u"Software\\Src", 0));
  win32::fault::ClearAll();
  // The failed Initialize left the first capture in the backup, so the copy holds "first"; "1:" is
  // REG_SZ's type number.
  ASSERT_TRUE(backup.WriteTo(kRoot, u"Software\\Copy", 0));
  EXPECT_EQ("1:" + Sz(u"first"),
            ReadRawValue(kRoot, u"Software\\Copy\\sub", u"v"));
}

}  // namespace
}  // namespace installer
