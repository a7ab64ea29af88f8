/*
 * Tests the kernel32 file-system calls against Windows error codes and outcomes, each case on a
 * machine from test::MachineTest with an unelevated process, no injected faults and an empty
 * C:\work. Folder, attribute, move, replace and copy cases build files with the test helpers, then
 * check both the failing call's last error and the resulting contents and attributes. The
 * delayed-rename cases read the registry list back through PendingRenames and exercise the named
 * mutex that MoveFileExW and PendingFileRenameOperationsLock share, across threads, suspended
 * children, an abandoned owner and an event squatting on the name. The path test changes the host
 * working directory and restores it with chdir.
 */
#include "win32/kernel32/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/file_api.h"
#include "win32/machine/file_attributes.h"
#include "win32/kernel32/find_files.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/mutex.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/text.h"
#include "win32/advapi32/registry.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/token.h"
#include "win32/kernel32/volumes.h"

namespace win32 {
namespace {

using test::kShareAll;
using test::ReadTestFile;
using test::TestPathExists;
using test::WriteTestFile;

class FileSystemTest : public test::MachineTest {
 protected:
  void SetUp() override {
    // Each test starts unelevated, so delayed renames stay denied until a test elevates itself,
    // and no elevation carries over from an earlier test.
    SetCurrentProcessElevatedForTesting(false);
    // Drops injections an earlier test may have left; TearDown clears again so that none outlives
    // its test.
    fault::ClearAll();
    // Every test works below C:\work; an ASSERT in SetUp ends the test before its body when the
    // folder cannot be made.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\work", nullptr));
  }
  void TearDown() override { fault::ClearAll(); }

  // Fails the test unless the call failed with |error|.
  static void ExpectError(BOOL result, DWORD error) {
    EXPECT_FALSE(result);
    // Both arguments are evaluated before the body runs, so this is the error the call set;
    // checking the result first matters because a success can leave an older last error in place.
    EXPECT_EQ(GetLastError(), error);
  }
};

TEST_F(FileSystemTest, FoldersAreCreatedAndRemovedWithWindowsErrors) {
  ExpectError(CreateDirectoryW(u"C:\\work", nullptr), ERROR_ALREADY_EXISTS);
  // Only the last missing level may be created: the parent C:\work\a is missing, so nothing is
  // made.
  ExpectError(CreateDirectoryW(u"C:\\work\\a\\b", nullptr),
              ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\a", nullptr));
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\a\\f.txt", "x"));
  // An existing file blocks the name just as a folder does.
  ExpectError(CreateDirectoryW(u"C:\\work\\a\\f.txt", nullptr),
              ERROR_ALREADY_EXISTS);
  ExpectError(RemoveDirectoryW(u"C:\\work\\a"), ERROR_DIR_NOT_EMPTY);
  // A file passed as a folder gives ERROR_DIRECTORY rather than a not-found error.
  ExpectError(RemoveDirectoryW(u"C:\\work\\a\\f.txt"), ERROR_DIRECTORY);
  ExpectError(RemoveDirectoryW(u"C:\\work\\missing"), ERROR_FILE_NOT_FOUND);
  // A missing last component gives ERROR_FILE_NOT_FOUND, a missing folder before it
  // ERROR_PATH_NOT_FOUND; the delete cases below follow the same split.
  ExpectError(RemoveDirectoryW(u"C:\\work\\missing\\x"), ERROR_PATH_NOT_FOUND);
  // DeleteFileW refuses a folder with ERROR_ACCESS_DENIED, not ERROR_DIRECTORY.
  ExpectError(DeleteFileW(u"C:\\work\\a"), ERROR_ACCESS_DENIED);
  ExpectError(DeleteFileW(u"C:\\work\\a\\missing.txt"), ERROR_FILE_NOT_FOUND);
  ExpectError(DeleteFileW(u"C:\\work\\b\\missing.txt"), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(DeleteFileW(u"C:\\WORK\\A\\F.TXT"));  // names ignore case

  // A read-only folder reads back with DIRECTORY added and cannot be removed until
  // FILE_ATTRIBUTE_NORMAL clears the bit.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\a", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\work\\a"),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  ExpectError(RemoveDirectoryW(u"C:\\work\\a"), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\a", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\work\\a"));

  // An open folder that does not share deletion stays.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\held", nullptr));
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; sharing only reading,
  // without FILE_SHARE_DELETE, is what blocks the removal.
  HANDLE held =
      CreateFileW(u"C:\\work\\held", FILE_LIST_DIRECTORY, FILE_SHARE_READ,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ExpectError(RemoveDirectoryW(u"C:\\work\\held"), ERROR_SHARING_VIOLATION);
  CloseHandle(held);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\work\\held"));
}

TEST_F(FileSystemTest, AttributesOfRootsAndMissingDrives) {
  EXPECT_EQ(GetFileAttributesW(u"C:\\"), FILE_ATTRIBUTE_DIRECTORY |
                                             FILE_ATTRIBUTE_HIDDEN |
                                             FILE_ATTRIBUTE_SYSTEM);
  // Q: has no volume configured, so even its root has no attributes.
  EXPECT_EQ(GetFileAttributesW(u"Q:\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"Q:\\a\\b"), INVALID_FILE_ATTRIBUTES);
  // A path below the missing drive reports ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(u"C:\\work\\*.txt"), INVALID_FILE_ATTRIBUTES);
  // A wildcard in the name is rejected as ERROR_INVALID_NAME rather than looked up.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\plain.txt", ""));
  // The helper sets no attributes, so the empty file reads as FILE_ATTRIBUTE_ARCHIVE.
  EXPECT_EQ(GetFileAttributesW(u"C:\\work\\plain.txt"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileSystemTest, AttributesLiveInTheSideStoreWithoutExtendedAttributes) {
  // Keeps attributes in the side store alone for this test; the flag is set back at its end.
  files::UseSideStoreOnlyForTesting(true);
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\side.txt", "x"));
  ASSERT_TRUE(SetFileAttributesW(
      u"C:\\work\\side.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"C:\\work\\side.txt"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  ExpectError(DeleteFileW(u"C:\\work\\side.txt"), ERROR_ACCESS_DENIED);
  // A read-only file may be renamed; the rename must carry the side-store attributes to the new
  // name.
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\side.txt", u"C:\\work\\moved.txt", 0));
  EXPECT_EQ(GetFileAttributesW(u"C:\\work\\moved.txt"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
  // Zero clears both bits, so the delete refused above now succeeds.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\moved.txt", 0));
  ASSERT_TRUE(DeleteFileW(u"C:\\work\\moved.txt"));
  files::UseSideStoreOnlyForTesting(false);
}

TEST_F(FileSystemTest, MovesWithinADrive) {
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\a.txt", "a"));
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\b.txt", "b"));
  ExpectError(MoveFileExW(u"C:\\work\\a.txt", u"C:\\work\\b.txt", 0),
              ERROR_ALREADY_EXISTS);
  ExpectError(MoveFileExW(u"C:\\work\\none.txt", u"C:\\work\\c.txt", 0),
              ERROR_FILE_NOT_FOUND);
  ExpectError(MoveFileExW(u"C:\\work\\a.txt", u"C:\\nowhere\\a.txt", 0),
              ERROR_PATH_NOT_FOUND);
  // MOVEFILE_WRITE_THROUGH is accepted with REPLACE_EXISTING; the source's contents end under the
  // target name and the source name is gone.
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\a.txt", u"C:\\work\\b.txt",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(ReadTestFile(u"C:\\work\\b.txt"), "a");
  EXPECT_FALSE(TestPathExists(u"C:\\work\\a.txt"));

  // A change of case renames the entry.
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\b.txt", u"C:\\work\\B.TXT", 0));
  WIN32_FIND_DATAW data;
  // The lower-case search still finds the entry, and cFileName reports the case the move stored.
  HANDLE find = FindFirstFileW(u"C:\\work\\b.txt", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), u"B.TXT");
  FindClose(find);

  // Targets that cannot be replaced.
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\c.txt", "c"));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\c.txt", FILE_ATTRIBUTE_READONLY));
  // B.TXT cannot replace the read-only c.txt, nor the folder C:\work itself, even with
  // REPLACE_EXISTING.
  ExpectError(MoveFileExW(u"C:\\work\\B.TXT", u"C:\\work\\c.txt",
                          MOVEFILE_REPLACE_EXISTING),
              ERROR_ACCESS_DENIED);
  ExpectError(
      MoveFileExW(u"C:\\work\\B.TXT", u"C:\\work", MOVEFILE_REPLACE_EXISTING),
      ERROR_ACCESS_DENIED);

  // A source open without delete sharing does not move.
  HANDLE open = CreateFileW(u"C:\\work\\B.TXT", GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  // The handle shares only reading, not deletion, so the rename meets ERROR_SHARING_VIOLATION.
  ExpectError(MoveFileExW(u"C:\\work\\B.TXT", u"C:\\work\\d.txt", 0),
              ERROR_SHARING_VIOLATION);
  CloseHandle(open);

  // Nor does a folder with an open file below it.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\dir", nullptr));
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\dir\\in.txt", "in"));
  // Even with kShareAll on the inner file, the folder above it cannot move, and the error is
  // ERROR_ACCESS_DENIED; once the handle closes the move succeeds with the contents intact.
  open = CreateFileW(u"C:\\work\\dir\\in.txt", GENERIC_READ, kShareAll, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ExpectError(MoveFileExW(u"C:\\work\\dir", u"C:\\work\\dir2", 0),
              ERROR_ACCESS_DENIED);
  CloseHandle(open);
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\dir", u"C:\\work\\dir2", 0));
  EXPECT_EQ(ReadTestFile(u"C:\\work\\dir2\\in.txt"), "in");
}

TEST_F(FileSystemTest, MovesAcrossDrives) {
  // D: is a volume of its own, so moves from C: count as moves to another device.
  ASSERT_TRUE(ConfigureDriveForTesting(u'D', VolumeConfig()));
  ASSERT_TRUE(CreateDirectoryW(u"D:\\target", nullptr));
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\f.txt", "payload"));
  ASSERT_TRUE(SetFileAttributesW(u"C:\\work\\f.txt", FILE_ATTRIBUTE_HIDDEN));
  // Without MOVEFILE_COPY_ALLOWED a move between drives is refused outright.
  ExpectError(MoveFileExW(u"C:\\work\\f.txt", u"D:\\target\\f.txt", 0),
              ERROR_NOT_SAME_DEVICE);
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\f.txt", u"D:\\target\\f.txt",
                          MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(TestPathExists(u"C:\\work\\f.txt"));
  EXPECT_EQ(ReadTestFile(u"D:\\target\\f.txt"), "payload");
  // The copy keeps HIDDEN and adds ARCHIVE, as CopyFileW does.
  EXPECT_EQ(GetFileAttributesW(u"D:\\target\\f.txt"),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  // Folders never move across drives.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\dir", nullptr));
  ExpectError(MoveFileExW(u"C:\\work\\dir", u"D:\\dir", MOVEFILE_COPY_ALLOWED),
              ERROR_NOT_SAME_DEVICE);

  // A copied source that cannot be deleted stays, and the move succeeds.
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\kept.txt", "kept"));
  ASSERT_TRUE(
      SetFileAttributesW(u"C:\\work\\kept.txt", FILE_ATTRIBUTE_READONLY));
  // MoveFileW adds MOVEFILE_COPY_ALLOWED; the read-only source is copied but cannot be deleted,
  // and the call still returns success with both copies present.
  ASSERT_TRUE(MoveFileW(u"C:\\work\\kept.txt", u"D:\\kept.txt"));
  EXPECT_EQ(ReadTestFile(u"C:\\work\\kept.txt"), "kept");
  EXPECT_EQ(ReadTestFile(u"D:\\kept.txt"), "kept");
}

TEST_F(FileSystemTest, ReplaceFile) {
  const char16_t kTarget[] = u"C:\\work\\target.txt";
  const char16_t kNew[] = u"C:\\work\\new.txt";
  const char16_t kBackup[] = u"C:\\work\\backup.tmp";
  // Neither file exists yet.
  ExpectError(ReplaceFileW(kTarget, kNew, nullptr, 0, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(WriteTestFile(kTarget, "old"));
  ASSERT_TRUE(WriteTestFile(kNew, "new"));
  // HIDDEN on the target lets the test see later that the replacement takes the replaced file's
  // attributes.
  ASSERT_TRUE(SetFileAttributesW(kTarget, FILE_ATTRIBUTE_HIDDEN));

  // The replaced file in use without delete sharing: both keep their names.
  HANDLE open = CreateFileW(kTarget, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // The replaced file is open without delete sharing: error 1175 and no file changes its name.
  ExpectError(ReplaceFileW(kTarget, kNew, kBackup, 0, nullptr, nullptr),
              ERROR_UNABLE_TO_REMOVE_REPLACED);
  CloseHandle(open);
  // Now the replacement is held the same way: error 1176, again with both names kept and no backup
  // made.
  open = CreateFileW(kNew, GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ExpectError(ReplaceFileW(kTarget, kNew, kBackup, 0, nullptr, nullptr),
              ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  CloseHandle(open);
  EXPECT_EQ(ReadTestFile(kTarget), "old");
  EXPECT_EQ(ReadTestFile(kNew), "new");
  EXPECT_FALSE(TestPathExists(kBackup));

  // REPLACEFILE_IGNORE_MERGE_ERRORS is accepted; target gets the new contents, the old ones go to
  // the backup name and new.txt is gone.
  ASSERT_TRUE(ReplaceFileW(kTarget, kNew, kBackup,
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr));
  EXPECT_EQ(ReadTestFile(kTarget), "new");
  EXPECT_EQ(ReadTestFile(kBackup), "old");
  EXPECT_FALSE(TestPathExists(kNew));
  // The replacement took over the replaced file's attributes.
  EXPECT_EQ(GetFileAttributesW(kTarget), FILE_ATTRIBUTE_HIDDEN);

  // Another drive cannot take the replacement's place.
  ASSERT_TRUE(ConfigureDriveForTesting(u'E', VolumeConfig()));
  ASSERT_TRUE(WriteTestFile(u"E:\\other.txt", "other"));
  // With no backup name, a replacement on E: cannot take the place of a file on C:, giving 1176.
  ExpectError(
      ReplaceFileW(kTarget, u"E:\\other.txt", nullptr, 0, nullptr, nullptr),
      ERROR_UNABLE_TO_MOVE_REPLACEMENT);

  // An injected 1177 leaves the replaced file at the backup name.
  ASSERT_TRUE(WriteTestFile(kNew, "newer"));
  // Clears the backup left by the successful replace; the result is not checked.
  DeleteFileW(kBackup);
  // Injects 1177 into ReplaceFileW keyed on target.txt, the case the header says leaves the
  // replaced file at the backup name.
  fault::Inject("ReplaceFileW", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
                u"target.txt", 1);
  ExpectError(ReplaceFileW(kTarget, kNew, kBackup, 0, nullptr, nullptr),
              ERROR_UNABLE_TO_MOVE_REPLACEMENT_2);
  // The target name is empty, the backup holds its former contents "new", and the replacement was
  // not moved.
  EXPECT_FALSE(TestPathExists(kTarget));
  EXPECT_EQ(ReadTestFile(kBackup), "new");
  EXPECT_EQ(ReadTestFile(kNew), "newer");
}

TEST_F(FileSystemTest, CopyFile) {
  const char16_t kSource[] = u"C:\\work\\source.txt";
  const char16_t kCopy[] = u"C:\\work\\copy.txt";
  ExpectError(CopyFileW(kSource, kCopy, FALSE), ERROR_FILE_NOT_FOUND);
  // A folder cannot be a copy source.
  ExpectError(CopyFileW(u"C:\\work", kCopy, FALSE), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(WriteTestFile(kSource, "contents"));
  // Read-only on the source shows that attributes are copied; its last-write time is read for the
  // comparison below.
  ASSERT_TRUE(SetFileAttributesW(kSource, FILE_ATTRIBUTE_READONLY));
  HANDLE file = CreateFileW(kSource, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  FILETIME source_written;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &source_written));
  CloseHandle(file);

  // TRUE fails only when the target exists, which it does not yet.
  ASSERT_TRUE(CopyFileW(kSource, kCopy, TRUE));
  EXPECT_EQ(ReadTestFile(kCopy), "contents");
  // The copy keeps READONLY and adds ARCHIVE.
  EXPECT_EQ(GetFileAttributesW(kCopy),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  file = CreateFileW(kCopy, GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  FILETIME copy_written;
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &copy_written));
  CloseHandle(file);
  EXPECT_EQ(copy_written.dwLowDateTime, source_written.dwLowDateTime);
  EXPECT_EQ(copy_written.dwHighDateTime, source_written.dwHighDateTime);

  // Now the target exists; without fail_if_exists the read-only copy still cannot be overwritten
  // until its attribute is cleared.
  ExpectError(CopyFileW(kSource, kCopy, TRUE), ERROR_FILE_EXISTS);
  ExpectError(CopyFileW(kSource, kCopy, FALSE), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(SetFileAttributesW(kCopy, FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(CopyFileW(kSource, kCopy, FALSE));

  // A target open without write sharing is not overwritten.
  ASSERT_TRUE(SetFileAttributesW(kCopy, FILE_ATTRIBUTE_NORMAL));
  // The copy above made kCopy read-only again, so its attributes were cleared first; this handle
  // shares only reading, so the overwrite meets ERROR_SHARING_VIOLATION, not ERROR_ACCESS_DENIED.
  file = CreateFileW(kCopy, GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  ExpectError(CopyFileW(kSource, kCopy, FALSE), ERROR_SHARING_VIOLATION);
  CloseHandle(file);
}

// The strings of the pending-rename list, empty ones included.
std::vector<std::u16string> PendingRenames() {
  HKEY key;
  std::vector<std::u16string> entries;
  // A missing key gives an empty list.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                    KEY_QUERY_VALUE, &key) != 0) {
    return entries;
  }
  // 8192 char16_t is 16384 bytes; a longer value makes the query fail, and the result stays empty.
  char16_t data[8192];
  DWORD size = sizeof(data);
  DWORD type = 0;
  if (RegQueryValueExW(key, u"PendingFileRenameOperations", nullptr, &type,
                       reinterpret_cast<BYTE*>(data), &size) == 0) {
    EXPECT_EQ(type, REG_MULTI_SZ);
    // size is in bytes, so halving it gives the count of char16_t.
    std::u16string all(data, size / sizeof(char16_t));
    // The list ends with an extra terminator.
    EXPECT_GE(all.size(), 2u);
    // For a deletion the stored value is "p\0\0\0"; after dropping the last terminator "p\0\0"
    // splits into "p" (end 1) and then "" (end 2), which is why empty entries come back.
    all.pop_back();
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find(u'\0', start);
      entries.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  RegCloseKey(key);
  return entries;
}

TEST_F(FileSystemTest, RenamesAfterRebootNeedElevation) {
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\a.txt", "a"));
  // An unelevated process is refused and the list stays empty.
  ExpectError(
      MoveFileExW(u"C:\\work\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT),
      ERROR_ACCESS_DENIED);
  EXPECT_TRUE(PendingRenames().empty());

  SetCurrentProcessElevatedForTesting(true);
  // A delayed move cannot also allow a copy.
  ExpectError(MoveFileExW(u"C:\\work\\a.txt", u"C:\\work\\b.txt",
                          MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED),
              ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(
      MoveFileExW(u"C:\\work\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Neither b.txt nor d.txt exists: delayed renames are recorded without checking the source, and
  // the lower-case drive letter is stored as C:.
  ASSERT_TRUE(
      MoveFileExW(u"c:\\work\\b.txt", u"C:\\work\\c.txt",
                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  ASSERT_TRUE(MoveFileExW(u"C:\\work\\d.txt", u"C:\\work\\e.txt",
                          MOVEFILE_DELAY_UNTIL_REBOOT));
  // Each call adds one pair: a deletion has an empty target, and REPLACE_EXISTING puts "!" before
  // its target.
  const std::vector<std::u16string> expected = {
      u"\\??\\C:\\work\\a.txt", u"",
      u"\\??\\C:\\work\\b.txt", u"!\\??\\C:\\work\\c.txt",
      u"\\??\\C:\\work\\d.txt", u"\\??\\C:\\work\\e.txt"};
  EXPECT_EQ(PendingRenames(), expected);
  // Nothing moves now.
  EXPECT_EQ(ReadTestFile(u"C:\\work\\a.txt"), "a");
}

// Another process may grow the list between the size query and the read,
// and a read may fail outright: either way the entries already listed stay.
TEST_F(FileSystemTest, RenamesAfterRebootKeepTheEntriesOfOthers) {
  SetCurrentProcessElevatedForTesting(true);
  struct Case {
    // Per the field comment, the injected error meets the read after the size query.
    DWORD read_error;  // What the read after the size query meets.
    bool appended;
  };
  // ERROR_MORE_DATA stands for a list that grew in between, after which the append still happens;
  // ERROR_ACCESS_DENIED fails the call with that error.
  const Case kCases[] = {{ERROR_MORE_DATA, true}, {ERROR_ACCESS_DENIED, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.read_error);
    HKEY key;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                        0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        0);
    // sizeof counts the literal's own terminator too, so the value ends in three zeros and reads
    // back as the other entry plus one empty target.
    static const char16_t kOther[] = u"\\??\\C:\\other.txt\0\0";
    ASSERT_EQ(
        RegSetValueExW(key, u"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                       reinterpret_cast<const BYTE*>(kOther), sizeof(kOther)),
        0);
    RegCloseKey(key);

    // Keyed on the value name, with a count of 2, for the read that follows the size query.
    fault::Inject("RegQueryValueExW", c.read_error,
                  u"PendingFileRenameOperations", 2);
    const BOOL moved = MoveFileExW(u"C:\\work\\mine.txt", nullptr,
                                   MOVEFILE_DELAY_UNTIL_REBOOT);
    // Cleared before PendingRenames, so its own query is not hit.
    fault::ClearAll();
    std::vector<std::u16string> expected = {u"\\??\\C:\\other.txt", u""};
    if (c.appended) {
      EXPECT_TRUE(moved);
      expected.insert(expected.end(), {u"\\??\\C:\\work\\mine.txt", u""});
    } else {
      // On failure nothing is appended, yet the other process's pair survives.
      ExpectError(moved, c.read_error);
    }
    EXPECT_EQ(PendingRenames(), expected);
  }
}

// Callers that append at the same moment each keep their entry: the list's
// read and write-back are one step for each of them.
TEST_F(FileSystemTest, RenamesAfterRebootScheduledAtOnceAreAllKept) {
  SetCurrentProcessElevatedForTesting(true);
  // 8 threads with 25 names each give 200 deletions, 400 strings in the list.
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // t * kEach + i makes every name unique across threads, from 0 to 199.
        const std::string number = std::to_string(t * kEach + i);
        const std::u16string name =
            u"C:\\work\\" + std::u16string(number.begin(), number.end());
        EXPECT_TRUE(
            MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Two strings per deletion; any lost append shows as a shorter list.
  EXPECT_EQ(PendingRenames().size(), 2u * kThreads * kEach);
}

// A child started suspended while another thread was scheduling a rename
// holds nothing of the list's lock: renames go on while it stays suspended.
// Children are started while renames are scheduled, many times over, so
// that some start while the lock is held; and once with the lock taken
// outright, as a program that changes the list itself takes it.
TEST_F(FileSystemTest, RenamesAfterRebootGoOnWhileChildrenStaySuspended) {
  SetCurrentProcessElevatedForTesting(true);
  std::vector<PROCESS_INFORMATION> children;
  auto start_suspended = [&] {
    // CreateProcessW takes a writable command line, hence the local string.
    std::u16string command_line = u"C:\\Windows\\System32\\rundll32.exe";
    STARTUPINFOW startup = {};
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                               FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                               &startup, &info))
        << GetLastError();
    children.push_back(info);
  };
  // The first child starts while this thread owns the mutex outright; it is released before any
  // rename is scheduled.
  HANDLE lock = CreateMutexW(nullptr, FALSE, kPendingFileRenameOperationsMutex);
  ASSERT_TRUE(lock);
  // A zero timeout takes the mutex at once when nobody else holds it.
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  start_suspended();
  ASSERT_TRUE(ReleaseMutex(lock));
  CloseHandle(lock);

  constexpr int kRenames = 60;
  std::atomic<int> scheduled{0};
  std::thread scheduler([&] {
    for (int i = 0; i < kRenames; ++i) {
      const std::u16string name =
          u"C:\\work\\busy" + Utf8ToUtf16(std::to_string(i));
      EXPECT_TRUE(
          MoveFileExW(name.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
      scheduled = i + 1;
    }
  });
  while (scheduled < kRenames && children.size() < 40) start_suspended();

  // One more rename, from a thread of its own so that a test of a lock
  // that stays held ends: the children are ended after the deadline.
  std::atomic<bool> done{false};
  // If a child held the lock this thread would block, and the join below comes only after the
  // children are ended.
  std::thread last([&] {
    EXPECT_TRUE(
        MoveFileExW(u"C:\\work\\last", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    done = true;
  });
  // Polls every 10 ms for at most 10000 ms.
  for (int waited = 0; waited < 10000 && !done; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(done) << "the rename waits for a suspended child; " << scheduled
                    << " of " << kRenames << " scheduled before";
  // Ending the children frees anything they might hold, so both joins return even after a failure.
  for (const PROCESS_INFORMATION& info : children) {
    TerminateProcess(info.hProcess, 0);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  scheduler.join();
  last.join();
  // 60 scheduled renames plus the last one, two strings each.
  EXPECT_EQ(PendingRenames().size(), 2u * (kRenames + 1));
}

// The lock that cannot be taken (its name is another object's) fails the
// call with that error, and nothing is appended unguarded.
TEST_F(FileSystemTest, RenamesAfterRebootNeedTheListsLock) {
  SetCurrentProcessElevatedForTesting(true);
  // An event takes the mutex's name, so the lock cannot be created as a mutex and the call fails
  // with ERROR_INVALID_HANDLE.
  HANDLE squatter =
      CreateEventW(nullptr, TRUE, FALSE, kPendingFileRenameOperationsMutex);
  ASSERT_TRUE(squatter);
  ExpectError(
      MoveFileExW(u"C:\\work\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT),
      ERROR_INVALID_HANDLE);
  EXPECT_TRUE(PendingRenames().empty());
  // Closing the event frees the name; the next call takes the lock and appends one pair.
  CloseHandle(squatter);
  EXPECT_TRUE(
      MoveFileExW(u"C:\\work\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(PendingRenames().size(), 2u);
}

// The list's lock as a program that rewrites the list takes it: a name
// that is another object's gives no lock and says why; while the lock is
// held no rename is appended; a lock whose owner ended holding it is
// taken; ending the lock keeps the caller's last error.
TEST_F(FileSystemTest, TheListsLockKeepsRenamesOutWhileHeld) {
  SetCurrentProcessElevatedForTesting(true);
  HANDLE squatter =
      CreateEventW(nullptr, TRUE, FALSE, kPendingFileRenameOperationsMutex);
  ASSERT_TRUE(squatter);
  {
    // The lock reports why it could not be taken; SetLastError inside the scope shows that its end
    // keeps the caller's last error.
    const PendingFileRenameOperationsLock lock;
    EXPECT_EQ(lock.error(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_FILE_EXISTS);
  }
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  CloseHandle(squatter);

  std::atomic<bool> appended{false};
  std::thread appender;
  {
    // While this lock is held the appender waits inside MoveFileExW.
    const PendingFileRenameOperationsLock lock;
    ASSERT_EQ(lock.error(), 0u);
    appender = std::thread([&] {
      EXPECT_TRUE(
          MoveFileExW(u"C:\\work\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
      appended = true;
    });
    // 200 ms lets the appender reach the lock; it must neither return nor have written the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(appended);
    EXPECT_TRUE(PendingRenames().empty());
    SetLastError(ERROR_FILE_EXISTS);
  }
  // Leaving the scope releases the mutex, the appender goes on, and the last error set inside
  // stays.
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  appender.join();
  EXPECT_EQ(PendingRenames().size(), 2u);

  HANDLE abandoned = nullptr;
  // The thread creates the mutex owned and ends without releasing it, leaving it abandoned.
  std::thread([&] {
    abandoned = CreateMutexW(nullptr, TRUE, kPendingFileRenameOperationsMutex);
  }).join();
  ASSERT_TRUE(abandoned);
  {
    // The abandoned mutex is taken with error 0.
    const PendingFileRenameOperationsLock lock;
    EXPECT_EQ(lock.error(), 0u);
  }
  CloseHandle(abandoned);
  // After the test's handle closes, a further deletion appends, giving 4 strings.
  EXPECT_TRUE(
      MoveFileExW(u"C:\\work\\b", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(PendingRenames().size(), 4u);
}

TEST_F(FileSystemTest, PathFormsAndTheCurrentDirectory) {
  // SetCurrentDirectoryW changes the host working directory, which is saved here and restored with
  // chdir at the end.
  char saved[4096];
  ASSERT_TRUE(getcwd(saved, sizeof(saved)));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\work\\sub", nullptr));
  // A missing folder gives ERROR_FILE_NOT_FOUND, a file ERROR_DIRECTORY.
  ExpectError(SetCurrentDirectoryW(u"C:\\work\\none"), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(WriteTestFile(u"C:\\work\\file.txt", ""));
  ExpectError(SetCurrentDirectoryW(u"C:\\work\\file.txt"), ERROR_DIRECTORY);
  // Names ignore case; the stored case "C:\work\sub" is what the current directory reads back.
  ASSERT_TRUE(SetCurrentDirectoryW(u"c:\\WORK\\sub"));
  char16_t buffer[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\work\\sub");
  // "C:\work\sub" has 11 characters, so a 3-char buffer gets 12, the size with the terminator.
  EXPECT_EQ(GetCurrentDirectoryW(3, buffer), length + 1);

  LPWSTR file_part = nullptr;
  // ".." from C:\work\sub gives C:\work; neither x nor the wildcard is checked, and the file part
  // points at "*.txt".
  DWORD full = GetFullPathNameW(u"..\\x\\*.txt", MAX_PATH, buffer, &file_part);
  EXPECT_EQ(std::u16string(buffer, full), u"C:\\work\\x\\*.txt");
  EXPECT_EQ(std::u16string(file_part), u"*.txt");
  // Forward slashes become backslashes and "." is dropped; the trailing separator stays, so there
  // is no file part.
  full = GetFullPathNameW(u"C:/a/./b/", MAX_PATH, buffer, &file_part);
  EXPECT_EQ(std::u16string(buffer, full), u"C:\\a\\b\\");
  EXPECT_EQ(file_part, nullptr);
  // "C:\abc" has 6 characters; the 4-char buffer is too small, so the size needed, 7, is returned.
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc", 4, buffer, nullptr), 7u);
  // A last name of dots names the folder itself: no file part.
  file_part = buffer;
  full = GetFullPathNameW(u"...", MAX_PATH, buffer, &file_part);
  EXPECT_EQ(std::u16string(buffer, full), u"C:\\work\\sub\\");
  EXPECT_EQ(file_part, nullptr);

  // No short names here: the long form is the name as given, once it exists.
  EXPECT_EQ(GetLongPathNameW(u"C:\\work\\none", nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  const DWORD needed = GetLongPathNameW(u"C:\\WORK\\file.txt", nullptr, 0);
  // "C:\WORK\file.txt" has 16 characters, 17 with the terminator; the path comes back as given,
  // WORK still in upper case.
  EXPECT_EQ(needed, 17u);
  EXPECT_EQ(GetLongPathNameW(u"C:\\WORK\\file.txt", buffer, needed), 16u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\WORK\\file.txt");
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
}  // namespace win32
