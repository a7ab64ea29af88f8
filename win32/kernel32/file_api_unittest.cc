/*
 * Exercises the emulated CreateFileW and the calls on a file handle on a test machine, checking
 * both results and last errors. SetUp turns elevation off, clears injected faults and creates
 * C:\work, and each test works on files under that folder. Cross-process sharing is tested by
 * spawning a helper binary with posix_spawn and reading its exit status. Named manual-reset events
 * tell a holding child when to go on. Running images are faked by installing a query function that
 * matches one host device and inode.
 */
#include "win32/kernel32/file_api.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/fault_injection.h"
#include "win32/kernel32/file_system.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/running_image.h"
#include "win32/kernel32/synch.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"

// Declared so StartChild can hand this process's environment to posix_spawn, and the child runs
// with the same environment.
extern char** environ;

namespace win32 {
namespace {

using test::kShareAll;
using test::ReadTestFile;
using test::TestPathExists;
using test::WriteTestFile;

// SetUp asserts that this folder can be created, and Path builds every test file name under it.
const std::u16string kDir = u"C:\\work";

class FileApiTest : public test::MachineTest {
 protected:
  void SetUp() override {
    // Elevation starts off, so writes under the system folders are denied unless a test turns it
    // on for a while.
    SetCurrentProcessElevatedForTesting(false);
    // Faults are cleared both here and in TearDown, so an injection left armed by one test cannot
    // fail calls in the next.
    fault::ClearAll();
    ASSERT_TRUE(CreateDirectoryW(kDir.c_str(), nullptr));
  }
  void TearDown() override { fault::ClearAll(); }

  // With an empty name the result keeps the trailing separator, "C:\work\", which only a directory
  // open accepts.
  static std::u16string Path(const char16_t* name) {
    return kDir + u"\\" + name;
  }
  // Opens with no security attributes and no template, and by default with OPEN_EXISTING and no
  // flags or attributes.
  static HANDLE Open(const std::u16string& path, DWORD access, DWORD share,
                     DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, flags,
                       nullptr);
  }
};

TEST_F(FileApiTest, Dispositions) {
  // A null contents_after means the file must not exist after the case; error 0 means the open is
  // expected to succeed.
  struct Case {
    DWORD disposition;
    bool exists;
    DWORD error;       // 0: the open succeeds
    DWORD last_error;  // after a successful open
    const char* contents_after;
  };
  // Each of the five dispositions is tried with the file missing and present. For example,
  // CREATE_ALWAYS on an existing "old" succeeds, sets ERROR_ALREADY_EXISTS and leaves "".
  const Case kCases[] = {
      {CREATE_NEW, false, 0, 0, ""},
      {CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
      {CREATE_ALWAYS, false, 0, 0, ""},
      {CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {OPEN_EXISTING, true, 0, 0, "old"},
      {OPEN_ALWAYS, false, 0, 0, ""},
      {OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
      {TRUNCATE_EXISTING, true, 0, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition
                                    << (c.exists ? " existing" : " missing"));
    const std::u16string path = Path(u"file.txt");
    // The result is ignored: on the first pass or after a missing case there is nothing to delete,
    // and either way the case starts from no file.
    DeleteFileW(path.c_str());
    if (c.exists) {
      ASSERT_TRUE(WriteTestFile(path, "old"));
    }
    // A nonzero last error set beforehand shows that a successful open really writes 0 when the
    // file was not found by CREATE_ALWAYS or OPEN_ALWAYS.
    SetLastError(12345);
    HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    if (c.error) {
      EXPECT_EQ(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), c.last_error);
      CloseHandle(file);
    }
    if (c.contents_after) {
      EXPECT_EQ(ReadTestFile(path), c.contents_after);
    } else {
      EXPECT_FALSE(TestPathExists(path));
    }
  }
  // A missing folder on the way is "path not found", and truncation needs
  // write access.
  EXPECT_EQ(Open(u"C:\\work\\missing\\f.txt", GENERIC_WRITE, 0, CREATE_NEW),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // file.txt still exists here, left empty by the last TRUNCATE_EXISTING case. So this failure
  // comes only from the lack of write access, and the call reports ERROR_INVALID_PARAMETER.
  EXPECT_EQ(Open(Path(u"file.txt"), GENERIC_READ, 0, TRUNCATE_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileApiTest, ReadsWritesAndTheFilePointer) {
  const std::u16string path = Path(u"data.bin");
  ASSERT_TRUE(WriteTestFile(path, "hello world"));
  HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  char buffer[32] = {};
  DWORD count = 0;
  OVERLAPPED at{};
  // "hello world" has 11 bytes, so offset 6 leaves the 5 bytes of "world", although the buffer
  // could take 32.
  at.u.s.Offset = 6;
  ASSERT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count, &at));
  EXPECT_EQ(std::string(buffer, count), "world");
  // The pointer moved past the positioned read: a plain read is at the end.
  EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(count, 0u);
  // Offset 11 equals the file size. A positioned read there fails with ERROR_HANDLE_EOF, while the
  // plain read just above returned 0 bytes and TRUE.
  at.u.s.Offset = 11;
  EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &count, &at));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

  LARGE_INTEGER distance;
  LARGE_INTEGER position;
  // The pointer is at 11, and moving back by 100 would go below zero, so the move is refused with
  // ERROR_NEGATIVE_SEEK.
  distance.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  distance.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  // The pointer is at 5, so the file is cut to "hello".
  ASSERT_TRUE(SetEndOfFile(file));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 5);
  distance.QuadPart = 8;
  // Position 8 lies beyond the new end at 5. The write extends the file and fills bytes 5 to 7
  // with zeros, which is why the expected string is built with an explicit length of 9.
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(file, "!", 1, &count, nullptr));
  EXPECT_TRUE(FlushFileBuffers(file));
  CloseHandle(file);
  EXPECT_EQ(ReadTestFile(path), std::string("hello\0\0\0!", 9));
}

TEST_F(FileApiTest, UnbufferedIoMovesWholeAlignedSectors) {
  const std::u16string path = Path(u"direct.bin");
  HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                     FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The static buffer is aligned to 4096, so sectors + offset has a known alignment. It holds
  // three sectors of 4096 bytes.
  alignas(4096) static char sectors[3 * 4096];
  memset(sectors, 'a', sizeof(sectors));
  struct Case {
    const char* what;
    size_t buffer_offset;
    DWORD count;
    DWORD file_offset;
    bool succeeds;
  } kCases[] = {
      {"whole sectors", 0, 2 * 4096, 0, true},
      {"one logical sector", 512, 512, 512, true},
      {"a short count", 0, 100, 0, false},
      {"an unaligned offset", 0, 512, 100, false},
      {"unaligned memory", 1, 512, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OVERLAPPED at{};
    at.u.s.Offset = c.file_offset;
    DWORD count = 0;
    EXPECT_EQ(c.succeeds, WriteFile(file, sectors + c.buffer_offset, c.count,
                                    &count, &at) != FALSE);
    if (!c.succeeds) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The read goes back over the same place, and it must succeed or fail alike with the write.
    EXPECT_EQ(c.succeeds, ReadFile(file, sectors + c.buffer_offset, c.count,
                                   &count, &at) != FALSE);
    if (!c.succeeds) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }
  CloseHandle(file);
  // The first case wrote 8192 bytes of 'a', the second rewrote 512 of them, and failed calls
  // neither wrote nor extended anything, so the file is exactly two sectors.
  EXPECT_EQ(ReadTestFile(path), std::string(2 * 4096, 'a'));
}

TEST_F(FileApiTest, AppendOnlyHandlesWriteAtTheEnd) {
  const std::u16string path = Path(u"log.txt");
  ASSERT_TRUE(WriteTestFile(path, "one "));
  // OPEN_ALWAYS on the existing file keeps "one ", and the handle has FILE_APPEND_DATA but no
  // FILE_WRITE_DATA.
  HANDLE file = Open(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     OPEN_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER start{};
  // The pointer is moved to 0 (start is zeroed, and new_position may be null), yet the write below
  // still lands after "one ".
  ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(file, "two", 3, &count, nullptr));
  // Reading needs read access.
  char buffer[4];
  EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
  EXPECT_EQ(ReadTestFile(path), "one two");
}

TEST_F(FileApiTest, DeleteOnClose) {
  const std::u16string path = Path(u"temp.tmp");
  // The only sharing granted is deletion, and the flag marks this open for removal when its last
  // handle closes.
  HANDLE file = Open(path, GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                     FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Any further open must share deletion.
  EXPECT_EQ(Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The duplicate refers to the same open, so the file outlives closing the first handle and goes
  // only when the duplicate closes.
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(),
                              &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(file);
  EXPECT_TRUE(TestPathExists(path));
  CloseHandle(duplicate);
  EXPECT_FALSE(TestPathExists(path));

  // The disposition can be set and cleared through the handle.
  ASSERT_TRUE(WriteTestFile(path, "x"));
  file = Open(path, GENERIC_READ | DELETE, kShareAll);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The single field DeleteFile is set to TRUE; this needs the DELETE access asked for in the open
  // above.
  FILE_DISPOSITION_INFO disposition{TRUE};
  ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo,
                                         &disposition, sizeof(disposition)));
  // Clearing the disposition before the close cancels the deletion, as the check after CloseHandle
  // shows.
  disposition.DeleteFile = FALSE;
  ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo,
                                         &disposition, sizeof(disposition)));
  CloseHandle(file);
  EXPECT_TRUE(TestPathExists(path));
  file = Open(path, GENERIC_READ | DELETE, kShareAll);
  disposition.DeleteFile = TRUE;
  ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo,
                                         &disposition, sizeof(disposition)));
  CloseHandle(file);
  EXPECT_FALSE(TestPathExists(path));

  // Without DELETE access the disposition cannot be set.
  ASSERT_TRUE(WriteTestFile(path, "x"));
  // GENERIC_READ does not include DELETE, so setting the disposition is refused even though
  // sharing allows everything.
  file = Open(path, GENERIC_READ, kShareAll);
  EXPECT_FALSE(SetFileInformationByHandle(file, FileDispositionInfo,
                                          &disposition, sizeof(disposition)));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
}

TEST_F(FileApiTest, ReadOnlyFilesAreNotWrittenOrDeleted) {
  const std::u16string path = Path(u"locked.txt");
  // FILE_ATTRIBUTE_READONLY is passed in flags_and_attributes; it applies to later opens and not
  // to this one.
  HANDLE file =
      Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD count = 0;
  // The handle that created it may still write.
  EXPECT_TRUE(WriteFile(file, "data", 4, &count, nullptr));
  CloseHandle(file);
  // ARCHIVE is added to the attributes given at creation.
  EXPECT_EQ(GetFileAttributesW(path.c_str()),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

  // Each disposition that would write or truncate is refused, while the read-only open below
  // succeeds.
  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(Open(path, GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  file = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  // After the attribute is reset to NORMAL, it reads back as NORMAL alone and the file can be
  // deleted.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
}

TEST_F(FileApiTest, CreateAlwaysRefusesHiddenFilesUnlessAskedAlike) {
  const std::u16string path = Path(u"hidden.txt");
  HANDLE file = Open(path, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // CREATE_ALWAYS over a hidden file without asking for HIDDEN fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Asking for HIDDEN plus another attribute is enough. The new set replaces the old one and gains
  // ARCHIVE, as checked below.
  file = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS,
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_TEMPORARY |
                                                  FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileApiTest, ShareModesWithinOneProcess) {
  struct Case {
    DWORD first_access;
    DWORD first_share;
    DWORD second_access;
    DWORD second_share;
    bool second_opens;
  };
  // These are short names that keep the table rows on one line.
  constexpr DWORD R = GENERIC_READ;
  constexpr DWORD W = GENERIC_WRITE;
  constexpr DWORD SR = FILE_SHARE_READ;
  constexpr DWORD SW = FILE_SHARE_WRITE;
  constexpr DWORD SD = FILE_SHARE_DELETE;
  // The second open succeeds only when the first's share mode covers the second's access and the
  // second's share mode covers the first's. For example, {W, SR, R, SR|SW}: the read is covered by
  // SR and the earlier write by SW, so it opens. With only SR, the earlier write is not shared and
  // the open fails.
  const Case kCases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // the first does not share writing
      {W, SR, R, SR | SW, true},
      {W, SR, R, SR, false},  // the second does not share writing
      {R, 0, FILE_READ_ATTRIBUTES, 0, true},  // attributes only: no conflict
      {R, SR | SW, DELETE, kShareAll, false},
      {R, kShareAll, DELETE, kShareAll, true},
      {R | W, SR | SW | SD, R | W, SR | SW | SD, true},
  };
  const std::u16string path = Path(u"shared.txt");
  ASSERT_TRUE(WriteTestFile(path, "x"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.first_access << "/" << c.first_share
                 << " then " << c.second_access << "/" << c.second_share);
    // Both handles of the previous case were closed, so this first open meets no conflict.
    HANDLE first = Open(path, c.first_access, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = Open(path, c.second_access, c.second_share);
    if (c.second_opens) {
      EXPECT_NE(second, INVALID_HANDLE_VALUE);
      CloseHandle(second);
    } else {
      EXPECT_EQ(second, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    CloseHandle(first);
    // Once the first is closed the second always opens.
    second = Open(path, c.second_access, c.second_share);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
  }
}

// Runs the file test child with |arguments|; returns its pid (0 on failure).
pid_t StartChild(const std::vector<std::string>& arguments) {
  // WIN32_FILES_CHILD_PATH comes from the build. The vectors are copied because argv needs
  // non-const char pointers that stay valid until posix_spawn returns.
  std::string path = WIN32_FILES_CHILD_PATH;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv = {path.data()};
  for (std::string& argument : copies) argv.push_back(argument.data());
  // posix_spawn requires argv to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) !=
      0) {
    return 0;
  }
  return pid;
}

// Returns the child's exit code, or -1 when it did not exit normally, for example when it was
// killed with SIGKILL.
int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Formats lowercase hex without a prefix, for example GENERIC_READ as "80000000". Sixteen bytes
// hold the eight digits of any DWORD and the terminator.
std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "%x", value);
  return text;
}

TEST_F(FileApiTest, ShareModesAcrossProcesses) {
  const std::u16string path = Path(u"across.txt");
  ASSERT_TRUE(WriteTestFile(path, "x"));
  const std::string utf8 = Utf16ToUtf8(path);

  // This process holds the file without sharing writes.
  HANDLE held = Open(path, GENERIC_READ, FILE_SHARE_READ);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The child's open is expected to exit 0 on success and 100 plus the last error on failure. Here
  // its write conflicts with held, which shares reading only.
  EXPECT_EQ(
      WaitChild(StartChild({"open", utf8, Hex(GENERIC_WRITE), Hex(kShareAll)})),
      100 + ERROR_SHARING_VIOLATION);
  // A read that shares everything fits held: held shares reading, and the child's share mode
  // covers held's read.
  EXPECT_EQ(
      WaitChild(StartChild({"open", utf8, Hex(GENERIC_READ), Hex(kShareAll)})),
      0);
  CloseHandle(held);
  EXPECT_EQ(
      WaitChild(StartChild({"open", utf8, Hex(GENERIC_WRITE), Hex(kShareAll)})),
      0);

  // A child holds it without sharing writes or deletion.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"files-ready");
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"files-release");
  const pid_t child =
      StartChild({"hold", utf8, Hex(GENERIC_READ), Hex(FILE_SHARE_READ),
                  "files-ready", "files-release"});
  ASSERT_NE(child, 0);
  // The 20-second bound makes a child that never signals fail the test instead of hanging it.
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(Open(path, GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The child does not share deletion, so DeleteFileW also meets the sharing violation.
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  SetEvent(release);
  EXPECT_EQ(WaitChild(child), 0);
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  CloseHandle(ready);
  CloseHandle(release);
}

// "0" is the child's share mode, and "orphan-never" is never set, so the child holds the file
// until it is killed.
TEST_F(FileApiTest, SharingRecordsOfDeadProcessesDoNotCount) {
  const std::u16string path = Path(u"orphan.txt");
  ASSERT_TRUE(WriteTestFile(path, "x"));
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"orphan-ready");
  const pid_t child = StartChild({"hold", Utf16ToUtf8(path), Hex(GENERIC_READ),
                                  "0", "orphan-ready", "orphan-never"});
  ASSERT_NE(child, 0);
  ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
  // Any access conflicts with a holder that shares nothing.
  EXPECT_EQ(Open(path, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  // SIGKILL gives the child no chance to close its handle. The exclusive write open below can
  // succeed only if the dead process's sharing record is ignored.
  kill(child, SIGKILL);
  WaitChild(child);
  HANDLE file = Open(path, GENERIC_WRITE, 0);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  CloseHandle(ready);
}

TEST_F(FileApiTest, FoldersOpenOnlyWithBackupSemantics) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory open fails with ERROR_ACCESS_DENIED.
  EXPECT_EQ(Open(kDir, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE dir = Open(kDir, FILE_LIST_DIRECTORY, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(dir, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(dir, &info));
  // The attributes are exactly DIRECTORY, with no ARCHIVE or other bits.
  EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  char byte;
  DWORD count;
  // The handle is a directory, so a read through it fails; the error itself is not checked.
  EXPECT_FALSE(ReadFile(dir, &byte, 1, &count, nullptr));
  CloseHandle(dir);
}

TEST_F(FileApiTest, TimesAttributesAndIdentity) {
  const std::u16string path = Path(u"times.txt");
  ASSERT_TRUE(WriteTestFile(path, "abc"));
  HANDLE file = Open(path, GENERIC_READ | FILE_WRITE_ATTRIBUTES, kShareAll);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 2001-02-03 and 2011-12-13, in FILETIME units.
  const FILETIME created{0x12345600, 0x01C08D9A};
  const FILETIME written{0x76543200, 0x01CCB98B};
  // Last access is passed as null, so it is left as it was.
  ASSERT_TRUE(SetFileTime(file, &created, nullptr, &written));
  FILETIME got_created;
  FILETIME got_written;
  ASSERT_TRUE(GetFileTime(file, &got_created, nullptr, &got_written));
  EXPECT_EQ(got_created.dwLowDateTime, created.dwLowDateTime);
  EXPECT_EQ(got_created.dwHighDateTime, created.dwHighDateTime);
  EXPECT_EQ(got_written.dwLowDateTime, written.dwLowDateTime);
  EXPECT_EQ(got_written.dwHighDateTime, written.dwHighDateTime);

  // Every time field in basic is zero, so only the attributes change, and the creation time
  // checked below still holds the value set above.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
  ASSERT_TRUE(
      SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(data.nFileSizeLow, 3u);
  EXPECT_EQ(data.ftCreationTime.dwHighDateTime, created.dwHighDateTime);

  // Two opens of one file report one identity.
  HANDLE other = Open(path, 0, kShareAll);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  ASSERT_TRUE(GetFileInformationByHandle(file, &a));
  ASSERT_TRUE(GetFileInformationByHandle(other, &b));
  EXPECT_EQ(a.nFileIndexLow, b.nFileIndexLow);
  EXPECT_EQ(a.nFileIndexHigh, b.nFileIndexHigh);
  EXPECT_EQ(a.dwVolumeSerialNumber, b.dwVolumeSerialNumber);
  CloseHandle(other);
  CloseHandle(file);

  // Setting times needs FILE_WRITE_ATTRIBUTES.
  file = Open(path, GENERIC_READ, kShareAll);
  EXPECT_FALSE(SetFileTime(file, &created, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
}

TEST_F(FileApiTest, SymbolicLinksAreReparsePoints) {
  const std::u16string target = Path(u"target");
  const std::u16string link = Path(u"link");
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  ASSERT_TRUE(WriteTestFile(target + u"\\inside.txt", "in"));
  // SetUp left this process unelevated, and without the unprivileged flag the link is refused with
  // ERROR_PRIVILEGE_NOT_HELD.
  EXPECT_FALSE(CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  ASSERT_TRUE(
      CreateSymbolicLinkW(link.c_str(), target.c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY |
                              SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  EXPECT_EQ(GetFileAttributesW(link.c_str()),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  // Paths through the link resolve to the target's contents.
  EXPECT_EQ(ReadTestFile(link + u"\\inside.txt"), "in");

  // Backup semantics are needed because the link is a directory. FILE_FLAG_OPEN_REPARSE_POINT
  // opens the link itself, so the tag read back is the link's.
  HANDLE handle =
      Open(link, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  ASSERT_TRUE(GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                           sizeof(tag)));
  EXPECT_EQ(tag.ReparseTag, IO_REPARSE_TAG_SYMLINK);
  EXPECT_TRUE(tag.ReparseTag & 0x20000000);  // a name surrogate
  CloseHandle(handle);

  // Removing the link leaves the target and its contents.
  ASSERT_TRUE(RemoveDirectoryW(link.c_str()));
  EXPECT_EQ(ReadTestFile(target + u"\\inside.txt"), "in");

  // A reparse point that is no link carries its own tag.
  ASSERT_TRUE(SetReparseTagForTesting(target.c_str(), IO_REPARSE_TAG_CLOUD));
  EXPECT_EQ(GetFileAttributesW(target.c_str()),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  handle = Open(target, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_TRUE(GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag,
                                           sizeof(tag)));
  EXPECT_EQ(tag.ReparseTag, IO_REPARSE_TAG_CLOUD);
  EXPECT_FALSE(tag.ReparseTag & 0x20000000);
  CloseHandle(handle);
}

// FakeRunningImage is installed as a plain function pointer with no context, so the identity it
// matches is kept in globals.
dev_t g_image_device;
ino_t g_image_inode;
bool FakeRunningImage(dev_t device, ino_t inode) {
  return device == g_image_device && inode == g_image_inode;
}

TEST_F(FileApiTest, RunningImagesCanBeRenamedButNotDeletedOrOverwritten) {
  const std::u16string image = Path(u"setup.exe");
  const std::u16string renamed = Path(u"old_setup.exe");
  ASSERT_TRUE(WriteTestFile(image, "program"));
  std::string host;
  // stat needs the host path; the device and inode it gives are what the running-image query is
  // asked about.
  ASSERT_TRUE(ToHostPath(image, &host));
  struct stat st;
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  g_image_device = st.st_dev;
  g_image_inode = st.st_ino;
  // From here until the query is reset, the file with this device and inode counts as running.
  SetRunningImageQuery(&FakeRunningImage);

  EXPECT_FALSE(DeleteFileW(image.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open(image, GENERIC_WRITE, kShareAll, CREATE_ALWAYS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The running image is open for reading and sharing no writes.
  EXPECT_EQ(Open(image, GENERIC_WRITE, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // Sharing only deletion conflicts with the image's open for reading, so even a read fails.
  EXPECT_EQ(Open(image, GENERIC_READ, FILE_SHARE_DELETE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  HANDLE reader = Open(image, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);

  // Renaming is allowed. The inode moves with the name, so old_setup.exe is still a running image
  // and still cannot be deleted.
  EXPECT_TRUE(MoveFileExW(image.c_str(), renamed.c_str(), 0));
  EXPECT_FALSE(DeleteFileW(renamed.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The new file at the old name has another inode. Moving it over the renamed image would remove
  // the running image, so MoveFileExW fails with ERROR_ACCESS_DENIED.
  ASSERT_TRUE(WriteTestFile(image, "new program"));
  EXPECT_FALSE(
      MoveFileExW(image.c_str(), renamed.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Resetting the query leaves no file counted as running, and the deletion that was refused above
  // now succeeds.
  SetRunningImageQuery(nullptr);
  EXPECT_TRUE(DeleteFileW(renamed.c_str()));
}

TEST_F(FileApiTest, InjectedFaultsFailWithoutEffect) {
  const std::u16string path = Path(u"full.bin");
  HANDLE file = Open(path, GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  fault::Inject("WriteFile", ERROR_DISK_FULL, u"full.bin");
  // count starts nonzero to show that a failed write sets it to 0.
  DWORD count = 7;
  EXPECT_FALSE(WriteFile(file, "abc", 3, &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(count, 0u);
  CloseHandle(file);
  // The failed write left the file empty.
  EXPECT_EQ(ReadTestFile(path), "");

  // As the next two opens show, this injection fails one open only, and the following open of the
  // same path succeeds.
  fault::Inject("CreateFileW", ERROR_SHARING_VIOLATION, u"full.bin", 1);
  EXPECT_EQ(Open(path, GENERIC_READ, kShareAll), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  file = Open(path, GENERIC_READ, kShareAll);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(FileApiTest, SystemFoldersChangeOnlyWhenElevated) {
  const std::u16string path = u"C:\\Program Files\\Quisk\\app.exe";
  const std::u16string folder = u"C:\\Program Files\\Quisk";
  // Unelevated, even creating a folder under Program Files is refused.
  EXPECT_FALSE(CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Elevation is turned on only long enough to create the folder and file, then turned off again.
  SetCurrentProcessElevatedForTesting(true);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(WriteTestFile(path, "app"));
  SetCurrentProcessElevatedForTesting(false);
  // Reading is allowed, changing is not.
  EXPECT_EQ(ReadTestFile(path), "app");
  // Rewriting the file fails, and WriteTestFile leaves ERROR_ACCESS_DENIED as the last error.
  EXPECT_FALSE(WriteTestFile(path, "other"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A folder opened to add files counts as a change.
  EXPECT_EQ(Open(folder, FILE_ADD_FILE, kShareAll, OPEN_EXISTING,
                 FILE_FLAG_BACKUP_SEMANTICS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // "C:\work\" is outside the system folders, so an unelevated open of it for adding files
  // succeeds.
  HANDLE dir = Open(Path(u""), FILE_ADD_FILE, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(dir, INVALID_HANDLE_VALUE);
  CloseHandle(dir);
}

}  // namespace
}  // namespace win32
