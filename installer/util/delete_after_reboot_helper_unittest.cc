/*
 * Tests the helpers that schedule deletions at the next restart and edit the system's list of
 * pending file operations. The tests cover scheduling single entries and whole trees, refusing
 * paths that name no tree, converting between REG_MULTI_SZ bytes and pairs, and reading the list.
 * They also cover removing entries at or below a directory, including while other threads append
 * and while another object holds the name of the list's lock. The fixture starts every test
 * elevated with C:\work present. Pending() reads the list back and requires success, and
 * SetPendingValue writes raw units so a test can start from any list.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/win/registry.h"
#include "installer/util/delete_after_reboot_helper.h"
#include "installer/util/test/log_capture.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;
using namespace std::string_literals;

class DeleteAfterRebootTest : public win32::test::MachineTest {
 protected:
  // Scheduling is refused to a process that is not elevated, so each test starts elevated. C:\work
  // is the parent of every file the tests create.
  void SetUp() override {
    win32::SetCurrentProcessElevatedForTesting(true);
    ASSERT_TRUE(base::CreateDirectory(FilePath(u"C:\\work")));
  }

  static void MakeFile(const char16_t* path) {
    // Parents are created first so that a nested path such as tree\sub\b.txt can be made in one
    // call.
    ASSERT_TRUE(base::CreateDirectory(FilePath(path).DirName()));
    ASSERT_TRUE(base::WriteFile(FilePath(path), "x"));
  }

  static std::vector<PendingMove> Pending() {
    std::vector<PendingMove> moves;
    // A missing value returns HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), so tests that call this
    // require the list to exist rather than reading absence as empty.
    EXPECT_EQ(ReadPendingMoves(&moves), 0);
    return moves;
  }

  // Stores |data| (units, terminators included) as the pending list.
  static void SetPendingValue(const std::u16string& data,
                              win32::DWORD type = win32::REG_MULTI_SZ) {
    base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
                               win32::KEY_SET_VALUE);
    ASSERT_TRUE(key.Valid());
    // The byte length is units times two, so u"x\0\0"s has 3 units and 6 bytes. The s-suffixed
    // literals keep embedded NULs that a plain pointer literal would cut at the first one.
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
  // Files come before the directory that holds them, and sub's contents and sub itself come before
  // the root. Restart-time operations run in list order, and a directory cannot be removed while
  // it still holds files.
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
  // Each of these eight paths is refused and logged once, which the count below checks. Because
  // refusal happens before any write, the value never appears.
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
    // The output starts with a leftover pair to show that parsing replaces the vector's contents
    // rather than appending, on failure as well.
    std::vector<PendingMove> moves = {{u"left", u"over"}};
    EXPECT_EQ(ParseMultiSzPairs(c.data.data(), c.data.size() * 2, &moves),
              c.result);
    EXPECT_EQ(moves, c.moves);
  }

  std::vector<char16_t> buffer;
  // No pairs give an empty buffer, not a lone terminator.
  BuildMultiSzFromPairs({}, &buffer);
  EXPECT_TRUE(buffer.empty());
  BuildMultiSzFromPairs({{u"a", u""}, {u"cc", u"d"}}, &buffer);
  // Each string is followed by one NUL and the list by a final NUL. ("a","") gives a\0\0,
  // ("cc","d") gives cc\0d\0, and the closing NUL makes the last double terminator.
  EXPECT_EQ(std::u16string(buffer.begin(), buffer.end()), u"a\0\0cc\0d\0\0"s);
}

TEST_F(DeleteAfterRebootTest, ReadsWhatThePlatformWrote) {
  // The stale entry shows that a missing value also clears the output.
  std::vector<PendingMove> moves = {{u"stale", u""}};
  // No value yet.
  EXPECT_EQ(ReadPendingMoves(&moves),
            win32::HRESULT_FROM_WIN32(win32::ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(moves.empty());

  // A zero-byte value is under 4 bytes, so it reads as success with no pairs.
  SetPendingValue(u"");
  EXPECT_EQ(ReadPendingMoves(&moves), 0);
  EXPECT_TRUE(moves.empty());

  // A value of any type but REG_MULTI_SZ is rejected with E_UNEXPECTED and not parsed.
  SetPendingValue(u"x\0\0"s, win32::REG_SZ);
  EXPECT_EQ(ReadPendingMoves(&moves), win32::E_UNEXPECTED);
}

TEST_F(DeleteAfterRebootTest, RemovesOnlyEntriesAtOrBelowTheDirectory) {
  // With no list, there is nothing to remove.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));

  // The "*1" prefix is stripped before matching. The fifth pair is kept because only its
  // destination lies below the directory, and the last unit closes the list.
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

// Removers and appenders at the same moment: every entry that was not
// removed stays, in the order each appender gave its own.
TEST_F(DeleteAfterRebootTest, ConcurrentRemoversKeepWhatOthersAppend) {
  // Each appender adds 40 deletions under C:\keep through the platform call. Each remover adds one
  // entry under C:\gone and then removes that folder, so removals read, filter and rewrite the
  // list while appends land. The checks below require that no keep entry is lost and that each
  // appender's entries stay in order.
  constexpr int kAppenders = 4;
  constexpr int kRemovers = 2;
  constexpr int kEach = 40;
  auto name = [](const char* folder, int thread, int i) {
    return base::ASCIIToWide(std::string("C:\\") + folder + "\\" +
                             std::to_string(thread) + "_" + std::to_string(i));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(win32::MoveFileExW(name("keep", t, i).c_str(), nullptr,
                                       win32::MOVEFILE_DELAY_UNTIL_REBOOT));
      }
    });
  }
  for (int t = 0; t < kRemovers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(win32::MoveFileExW(name("gone", t, i).c_str(), nullptr,
                                       win32::MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\gone")));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Once all threads have joined, one more removal leaves only keep entries in the list.
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\gone")));

  std::vector<std::vector<std::u16string>> kept(kAppenders);
  for (const PendingMove& move : Pending()) {
    ASSERT_TRUE(move.first.starts_with(u"\\??\\C:\\keep\\"))
        << base::WideToUTF8(move.first);
    const std::u16string entry = move.first.substr(4);
    kept[entry[8] - u'0'].push_back(entry);
  }
  for (int t = 0; t < kAppenders; ++t) {
    std::vector<std::u16string> expected;
    for (int i = 0; i < kEach; ++i) expected.push_back(name("keep", t, i));
    EXPECT_EQ(kept[t], expected) << "appender " << t;
  }
}

// A list whose lock cannot be taken (its name is another object's) is left
// as it is.
TEST_F(DeleteAfterRebootTest, RemovesNothingWithoutTheListsLock) {
  // The list holds one pair whose source lies below C:\dir.
  SetPendingValue(u"\\??\\C:\\dir\\x\0\0\0"s);
  // An event that takes the lock's name makes creating the lock under that name fail. Removal then
  // logs, returns false and leaves the list untouched. Once the event is closed, the same call
  // succeeds and deletes the value, because its only entry went.
  const win32::HANDLE squatter = win32::CreateEventW(
      nullptr, true, false, win32::kPendingFileRenameOperationsMutex);
  ASSERT_TRUE(squatter);
  test::LogCapture log;
  EXPECT_FALSE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));
  EXPECT_TRUE(
      log.Contains("Failed to lock the list of pending file operations"));
  EXPECT_EQ(Pending().size(), 1u);
  win32::CloseHandle(squatter);
  EXPECT_TRUE(RemoveFromMovesPendingReboot(FilePath(u"C:\\dir")));
  EXPECT_FALSE(HasPendingValue());
}

TEST_F(DeleteAfterRebootTest, LeavesAMalformedListAlone) {
  const std::u16string data = u"\\??\\C:\\dir\\x\0X"s;
  // Without the closing double terminator (the unit after the data is not
  // a terminator, so the registry adds none).
  base::win::RegistryKey key(win32::HKEY_LOCAL_MACHINE, kSessionManagerKey,
                             win32::KEY_SET_VALUE | win32::KEY_QUERY_VALUE);
  // Writing one unit fewer than the data leaves out the X, so the value ends after a single NUL.
  // Removal must reject it and keep the value.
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
