// Deleting files, trees and wildcard matches, now or at the next restart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/advapi32/registry.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using win32::test::TestPathExists;

// Each test builds its entries under C:\deltest, which SetUp creates. TearDown clears injected
// faults and drops test elevation, so neither carries into the next test.
class DeleteTest : public win32::test::MachineTest {
 protected:
  void SetUp() override { MakeDir(u""); }
  void TearDown() override {
    win32::fault::ClearAll();
    win32::SetCurrentProcessElevatedForTesting(false);
  }

  // An empty name stands for the test directory itself, as in Exists(u"") and in SetUp.
  FilePath Path(std::u16string_view name) const {
    return name.empty() ? dir_ : dir_.Append(name);
  }
  // Every file holds "x". The read-only attribute is set only after the write.
  void MakeFile(std::u16string_view name, bool read_only = false) {
    ASSERT_TRUE(win32::test::WriteTestFile(Path(name).value(), "x"));
    if (read_only) SetReadOnly(name);
  }
  void MakeDir(std::u16string_view name) {
    ASSERT_TRUE(win32::CreateDirectoryW(Path(name).value().c_str(), nullptr));
  }
  // The read-only bit is added to the current attributes, so a directory keeps
  // FILE_ATTRIBUTE_DIRECTORY.
  void SetReadOnly(std::u16string_view name) {
    const win32::DWORD attributes =
        win32::GetFileAttributesW(Path(name).value().c_str());
    ASSERT_TRUE(
        win32::SetFileAttributesW(Path(name).value().c_str(),
                                  attributes | win32::FILE_ATTRIBUTE_READONLY));
  }
  bool Exists(std::u16string_view name) const {
    return TestPathExists(Path(name).value());
  }

  const FilePath dir_{u"C:\\deltest"};
};

// Each case must return true even though nothing is there: an empty path, a missing leaf, a leaf
// below a missing parent, and a wildcard in a missing directory.
TEST_F(DeleteTest, MissingPathsCountAsDeleted) {
  const struct {
    std::u16string path;
    bool recursive;
  } cases[] = {
      {u"", false},
      {u"C:\\deltest\\missing", false},
      {u"C:\\deltest\\missing", true},
      {u"C:\\deltest\\missing\\below", true},
      {u"C:\\deltest\\missing\\*.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_TRUE(DoDeleteFile(FilePath(c.path), c.recursive));
  }
}

TEST_F(DeleteTest, PathLengthLimit) {
  // 259 characters may be deleted; 260 are refused before any call.
  const std::u16string base = dir_.value() + u"\\";
  // base is "C:\deltest\", which is 11 characters, so 248 'a's give a 259-character path and 249
  // give a 260-character one.
  const FilePath longest(base + std::u16string(259 - base.size(), u'a'));
  const FilePath too_long(base + std::u16string(260 - base.size(), u'a'));
  ASSERT_TRUE(win32::test::WriteTestFile(longest.value(), "x"));
  EXPECT_TRUE(DeleteFile(longest));
  EXPECT_FALSE(TestPathExists(longest.value()));

  // The error is cleared first so that the expected error must come from DeletePathRecursively
  // itself.
  win32::SetLastError(0);
  EXPECT_FALSE(DeletePathRecursively(too_long));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_BAD_PATHNAME);
}

TEST_F(DeleteTest, ReadOnlyFilesAndTrees) {
  MakeFile(u"readonly", true);
  EXPECT_TRUE(DeleteFile(Path(u"readonly")));
  EXPECT_FALSE(Exists(u"readonly"));

  // Read-only files at two depths and a read-only subdirectory, so recursion has to clear the
  // attribute at each level.
  MakeDir(u"tree");
  MakeFile(u"tree\\a", true);
  MakeDir(u"tree\\sub");
  MakeFile(u"tree\\sub\\b", true);
  MakeDir(u"tree\\sub\\empty");
  SetReadOnly(u"tree\\sub");

  // Not recursive: a directory with entries stays.
  EXPECT_FALSE(DeleteFile(Path(u"tree")));
  // RemoveDirectoryW fails on the non-empty directory, and that error reaches the caller
  // unchanged.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(Exists(u"tree\\a"));

  EXPECT_TRUE(DeletePathRecursively(Path(u"tree")));
  EXPECT_FALSE(Exists(u"tree"));

  // An empty directory goes without recursion, even when read-only.
  MakeDir(u"empty");
  SetReadOnly(u"empty");
  EXPECT_TRUE(DeleteFile(Path(u"empty")));
  EXPECT_FALSE(Exists(u"empty"));
}

TEST_F(DeleteTest, WildcardDeletesOnlyMatchingEntries) {
  // Entries of the directory (a trailing '\\' makes a directory; b.txt is
  // read-only), and whether each remains after deleting "*.txt" without
  // and then with recursion.
  const struct {
    // The entry's path relative to C:\deltest.
    std::u16string_view entry;
    // Whether the entry still exists after the non-recursive "*.txt" delete.
    bool after_flat;
    // Whether the entry still exists after the recursive "*.txt" delete.
    bool after_recursive;
  } layout[] = {
      {u"a.txt", false, false},
      {u"b.txt", false, false},
      {u"keep.log", true, true},
      // Directories stay without recursion. With it, matching ones lose
      // their matching entries and go when that empties them.
      {u"dir.txt\\", true, true},
      {u"dir.txt\\x.txt", true, false},
      {u"dir.txt\\y.log", true, true},
      {u"only.txt\\", true, false},
      {u"only.txt\\z.txt", true, false},
      {u"other\\", true, true},
      {u"other\\o.txt", true, true},
  };
  for (const auto& l : layout) {
    // A trailing backslash marks a directory, and it is dropped before the directory is created.
    if (l.entry.ends_with(u'\\')) {
      MakeDir(l.entry.substr(0, l.entry.size() - 1));
    } else {
      MakeFile(l.entry, l.entry == u"b.txt");
    }
  }

  // Without recursion, the matching directories dir.txt and only.txt are skipped, and keep.log
  // does not match.
  EXPECT_TRUE(DeleteFile(Path(u"*.txt")));
  for (const auto& l : layout) EXPECT_EQ(Exists(l.entry), l.after_flat);

  // A matching directory that keeps entries is an error.
  EXPECT_FALSE(DeletePathRecursively(Path(u"*.txt")));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_DIR_NOT_EMPTY);
  // only.txt loses z.txt and is removed; dir.txt keeps y.log, so its removal fails while the
  // remaining entries are still processed.
  for (const auto& l : layout) EXPECT_EQ(Exists(l.entry), l.after_recursive);

  // Never the directory itself.
  EXPECT_TRUE(DeletePathRecursively(Path(u"*")));
  EXPECT_TRUE(Exists(u""));
  EXPECT_TRUE(IsDirectoryEmpty(dir_));
}

// One directory link sits inside a tree and another is deleted directly. Both links must go while
// the file in C:\target remains.
TEST_F(DeleteTest, LinksAreRemovedNotFollowed) {
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\target", nullptr));
  ASSERT_TRUE(win32::test::WriteTestFile(u"C:\\target\\precious", "x"));
  MakeDir(u"tree");
  const win32::DWORD flags =
      win32::SYMBOLIC_LINK_FLAG_DIRECTORY |
      win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE lets the link be made without elevation.
  ASSERT_TRUE(win32::CreateSymbolicLinkW(Path(u"tree\\link").value().c_str(),
                                         u"C:\\target", flags));
  ASSERT_TRUE(win32::CreateSymbolicLinkW(Path(u"link").value().c_str(),
                                         u"C:\\target", flags));

  EXPECT_TRUE(DeletePathRecursively(Path(u"tree")));
  EXPECT_FALSE(Exists(u"tree"));
  EXPECT_TRUE(DeletePathRecursively(Path(u"link")));
  EXPECT_FALSE(Exists(u"link"));
  EXPECT_TRUE(TestPathExists(u"C:\\target\\precious"));
}

TEST_F(DeleteTest, FailuresKeepTheirErrorAndTheWalkGoesOn) {
  MakeDir(u"tree");
  MakeFile(u"tree\\a");
  MakeFile(u"tree\\locked");
  MakeFile(u"tree\\z");
  // Only the delete of locked fails, with ERROR_SHARING_VIOLATION.
  win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                       u"locked");
  // The walk goes on past the failure: a and z are deleted, and locked's error is the result.
  EXPECT_EQ(DeleteDirectoryContents(Path(u"tree"), u"*", true),
            win32::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(Exists(u"tree\\a"));
  EXPECT_TRUE(Exists(u"tree\\locked"));
  EXPECT_FALSE(Exists(u"tree\\z"));

  // The contents step fails first, so its sharing violation is reported, not ERROR_DIR_NOT_EMPTY
  // from removing the directory.
  EXPECT_FALSE(DeletePathRecursively(Path(u"tree")));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFile(Path(u"tree\\locked")));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_SHARING_VIOLATION);

  // A file that vanished meanwhile is as good as deleted.
  win32::fault::ClearAll();
  // ERROR_FILE_NOT_FOUND from the delete call itself is mapped to success.
  win32::fault::Inject("DeleteFileW", win32::ERROR_FILE_NOT_FOUND, u"locked");
  EXPECT_TRUE(DeleteFile(Path(u"tree\\locked")));
}

// Returns the PendingFileRenameOperations value, up to 1024 UTF-16 units. It is empty when the key
// cannot be opened or the read fails.
std::u16string PendingRenames() {
  win32::HKEY key = nullptr;
  if (win32::RegOpenKeyExW(
          win32::HKEY_LOCAL_MACHINE,
          u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
          win32::KEY_QUERY_VALUE, &key) != 0) {
    return u"";
  }
  std::u16string value(1024, u'\0');
  // The buffer size in bytes, two per char16_t.
  win32::DWORD bytes = static_cast<win32::DWORD>(value.size() * 2);
  const bool read =
      win32::RegQueryValueExW(
          key, u"PendingFileRenameOperations", nullptr, nullptr,
          reinterpret_cast<win32::BYTE*>(value.data()), &bytes) == 0;
  win32::RegCloseKey(key);
  // Shrinks to the units actually read, or to empty after a failed read.
  value.resize(read ? bytes / 2 : 0);
  return value;
}

TEST_F(DeleteTest, DeleteFileAfterReboot) {
  MakeFile(u"stale.exe");
  const FilePath stale = Path(u"stale.exe");

  // Only an elevated process may schedule.
  EXPECT_FALSE(DeleteFileAfterReboot(stale));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);

  // TearDown resets this flag.
  win32::SetCurrentProcessElevatedForTesting(true);
  EXPECT_TRUE(DeleteFileAfterReboot(stale));
  EXPECT_TRUE(Exists(u"stale.exe"));
  // The source, an empty target (a deletion), the list's end.
  using namespace std::string_literals;
  EXPECT_EQ(PendingRenames(), u"\\??\\C:\\deltest\\stale.exe\0\0\0"s);

  const std::u16string base = dir_.value() + u"\\";
  // A 260-character path is refused just as in the delete functions.
  EXPECT_FALSE(DeleteFileAfterReboot(
      FilePath(base + std::u16string(260 - base.size(), u'a'))));
}

}  // namespace
}  // namespace base
