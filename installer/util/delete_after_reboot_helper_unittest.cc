#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/win/registry.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;
using namespace std::string_literals;

class DeleteAfterRebootTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    win32::SetCurrentProcessElevatedForTesting(true);
    ASSERT_TRUE(base::CreateDirectory(FilePath(u"C:\\work")));
  }

  static void MakeFile(const char16_t* path) {
    ASSERT_TRUE(base::CreateDirectory(FilePath(path).DirName()));
    ASSERT_TRUE(base::WriteFile(FilePath(path), "x"));
  }

  static std::vector<PendingMove> Pending() {
    std::vector<PendingMove> moves;
    EXPECT_EQ(ReadPendingMoves(&moves), 0);
    return moves;
  }

  // Stores |data| (units, terminators included) as the pending list.
  static void SetPendingValue(const std::u16string& data,
                              win32::DWORD type = win32::REG_MULTI_SZ) {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
                               win32::KEY_SET_VALUE);
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(kPendingFileRenameOps, data.data(),
                             static_cast<win32::DWORD>(data.size() * 2), type),
              0);
  }

  static bool HasPendingValue() {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
                               win32::KEY_QUERY_VALUE);
    return key.HasValue(kPendingFileRenameOps);
  }
};

TEST_F(DeleteAfterRebootTest, SchedulesEntries) {
  test::LogCapture log;
  EXPECT_FALSE(ScheduleEntryForDeletion(FilePath(u"C:\\work\\missing")));
  EXPECT_TRUE(log.Contains("C:\\work\\missing does not exist."));

  MakeFile(u"C:\\work\\file.txt");
  EXPECT_TRUE(ScheduleEntryForDeletion(FilePath(u"C:\\work\\file.txt")));
  EXPECT_TRUE(ScheduleEntryForDeletion(FilePath(u"C:\\work")));
  EXPECT_EQ(Pending(), (std::vector<PendingMove>{
                           {u"\\??\\C:\\work\\file.txt", u""},
                           {u"\\??\\C:\\work", u""},
                       }));

  // Scheduling is refused to a process that is not elevated.
  win32::SetCurrentProcessElevatedForTesting(false);
  EXPECT_FALSE(ScheduleEntryForDeletion(FilePath(u"C:\\work\\file.txt")));
  EXPECT_TRUE(log.Contains("Could not schedule C:\\work\\file.txt"));
}

TEST_F(DeleteAfterRebootTest, SchedulesATreeContentsFirst) {
  MakeFile(u"C:\\work\\tree\\a.txt");
  MakeFile(u"C:\\work\\tree\\sub\\b.txt");
  ASSERT_TRUE(ScheduleDirectoryForDeletion(FilePath(u"C:\\work\\tree")));
  EXPECT_EQ(Pending(), (std::vector<PendingMove>{
                           {u"\\??\\C:\\work\\tree\\a.txt", u""},
                           {u"\\??\\C:\\work\\tree\\sub\\b.txt", u""},
                           {u"\\??\\C:\\work\\tree\\sub", u""},
                           {u"\\??\\C:\\work\\tree", u""},
                       }));
  // Nothing to do for a tree that is gone; a file is not a tree.
  EXPECT_TRUE(ScheduleDirectoryForDeletion(FilePath(u"C:\\work\\gone")));
  EXPECT_FALSE(
      ScheduleDirectoryForDeletion(FilePath(u"C:\\work\\tree\\a.txt")));
}

TEST_F(DeleteAfterRebootTest, RefusesDirectoriesThatNameNoTree) {
  test::LogCapture log;
  for (const char16_t* path :
       {u"", u"C:\\", u"C:", u"c:/", u"\\\\", u"..\\..", u".", u"C:\\..\\."}) {
    SCOPED_TRACE(FilePath(path).AsUTF8Unsafe());
    EXPECT_FALSE(ScheduleDirectoryForDeletion(FilePath(path)));
  }
  EXPECT_EQ(log.Count("Unsafe directory name for deletion: "), 8);
  EXPECT_FALSE(HasPendingValue());
}

TEST_F(DeleteAfterRebootTest, ParsesAndBuildsTheList) {
  struct Case {
    const char* what;
    std::u16string data;
    win32::HRESULT result;
    std::vector<PendingMove> moves;
  } kCases[] = {
      {"too short", u"a"s, 0, {}},
      // The list's own terminator is read as the destination of a source
      // that has none.
      {"only the terminators", u"\0\0"s, 0, {{u"", u""}}},
      {"no double terminator", u"a\0b\0c"s, win32::E_INVALIDARG, {}},
      {"one pair", u"a\0b\0\0"s, 0, {{u"a", u"b"}}},
      {"a deletion and a move",
       u"a\0\0c\0d\0\0"s,
       0,
       {{u"a", u""}, {u"c", u"d"}}},
      {"a source without a destination",
       u"a\0b\0c\0\0"s,
       0,
       {{u"a", u"b"}, {u"c", u""}}},
      {"a last source that ends the buffer",
       u"a\0b\0\0\0"s,
       0,
       {{u"a", u"b"}, {u"", u""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<PendingMove> moves = {{u"left", u"over"}};
    EXPECT_EQ(ParseMultiSzPairs(c.data.data(), c.data.size() * 2, &moves),
              c.result);
    EXPECT_EQ(moves, c.moves);
  }

  std::vector<char16_t> buffer;
  BuildMultiSzFromPairs({}, &buffer);
  EXPECT_TRUE(buffer.empty());
  BuildMultiSzFromPairs({{u"a", u""}, {u"cc", u"d"}}, &buffer);
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), u"a\0\0cc\0d\0\0"s);
}

TEST_F(DeleteAfterRebootTest, ReadsWhatThePlatformWrote) {
  std::vector<PendingMove> moves = {{u"stale", u""}};
  // No value yet.
  EXPECT_EQ(ReadPendingMoves(&moves),
            win32::HRESULT_FROM_WIN32(win32::ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(moves.empty());

  SetPendingValue(u"");
  EXPECT_EQ(ReadPendingMoves(&moves), 0);
  EXPECT_TRUE(moves.empty());

  SetPendingValue(u"x\0\0"s, win32::REG_SZ);
  EXPECT_EQ(ReadPendingMoves(&moves), win32::E_UNEXPECTED);
}

TEST_F(DeleteAfterRebootTest, RemovesOnlyEntriesAtOrBelowTheDirectory) {
  // With no list, there is nothing to remove.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));

  SetPendingValue(
      u"\\??\\C:\\dir\\x\0\0"                     // below: removed
      u"\\??\\c:\\DIR\\sub\\y\0\0"                // other case: removed
      u"\\??\\C:\\directory\\z\0\0"               // a sibling: kept
      u"*1\\??\\C:\\dir\0\0"                      // the directory itself
      u"\\??\\C:\\other\\w\0!\\??\\C:\\dir\\w\0"  // only the target below
      u"\\??\\C:\\dirt\0\0"                       // a sibling: kept
      u"\0"s);
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));
  EXPECT_EQ(Pending(), (std::vector<PendingMove>{
                           {u"\\??\\C:\\directory\\z", u""},
                           {u"\\??\\C:\\other\\w", u"!\\??\\C:\\dir\\w"},
                           {u"\\??\\C:\\dirt", u""},
                       }));

  // A directory given with its separator matches the same way.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\directory\\")));
  EXPECT_EQ(Pending().size(), 2u);

  // Nothing matches: the list is not written again.
  win32::fault::Inject("RegSetValueExW", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\elsewhere")));
  win32::fault::ClearAll();

  // Everything removed: the value goes.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\")));
  EXPECT_FALSE(HasPendingValue());
}

TEST_F(DeleteAfterRebootTest, LeavesAMalformedListAlone) {
  const std::u16string data = u"\\??\\C:\\dir\\x\0X"s;
  // Without the closing double terminator (the unit after the data is not
  // a terminator, so the registry adds none).
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
                             win32::KEY_SET_VALUE | win32::KEY_QUERY_VALUE);
  ASSERT_EQ(key.WriteValue(kPendingFileRenameOps, data.data(),
                           static_cast<win32::DWORD>((data.size() - 1) * 2),
                           win32::REG_MULTI_SZ),
            0);
  EXPECT_FALSE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));
  EXPECT_TRUE(HasPendingValue());
}

TEST(MatchPendingDeletePathTest, MatchesTheDirectoryAndWhatIsBelowIt) {
  const struct {
    const char16_t* directory;
    const char16_t* source;
    bool matches;
  } kCases[] = {
      {u"C:\\dir", u"C:\\dir", true},
      {u"C:\\dir", u"\\??\\C:\\dir\\file", true},
      {u"C:\\dir", u"*3\\??\\c:\\DIR\\file", true},
      {u"C:\\dir", u"C:\\dir/file", true},
      {u"C:\\dir\\", u"C:\\dir\\file", true},
      {u"C:\\dir", u"C:\\directory\\file", false},
      {u"C:\\dir", u"C:\\dir2", false},
      {u"C:\\dir", u"C:\\di", false},
      {u"C:\\dir", u"*x\\??\\C:\\dir\\file", false},
      {u"C:\\dir", u"\\??\\D:\\dir", false},
      {u"", u"C:\\dir", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(FilePath(c.source).AsUTF8Unsafe());
    EXPECT_EQ(MatchPendingDeletePath(FilePath(c.directory), c.source),
              c.matches);
  }
}

}  // namespace
}  // namespace installer
