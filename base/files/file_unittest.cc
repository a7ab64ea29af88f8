/*
 * Tests base::File inside the win32 test machine fixture. Each FileTest case gets a fresh
 * C:\filetest directory from SetUp and opens files there with combinations of FLAG_ values. It
 * checks the results both through File's own accessors and through helpers that read, write and
 * probe paths directly. The cases cover open dispositions, offset and seek arithmetic, span forms,
 * append, access and sharing (also against a spawned child process), handle ownership across move,
 * Duplicate and Initialize, delete-on-close, error mapping and tracing. TearDown clears injected
 * platform failures so that one test's injections cannot reach the next.
 */
#include "base/files/file.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/trace_event/trace_event.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

// Declared so that StartChild can hand this process's environment to posix_spawn.
extern char** environ;

namespace base {
namespace {

using win32::test::ReadTestFile;
using win32::test::TestPathExists;
using win32::test::WriteTestFile;

class FileTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // Asserted so that a test stops before any File open when its working directory could not be
    // made; every path from Path() lies below it.
    ASSERT_TRUE(win32::CreateDirectoryW(dir_.value().c_str(), nullptr));
  }
  // Removes every failure added with win32::fault::Inject, such as those in
  // PlatformFailuresComeBackAsFileErrors.
  void TearDown() override { win32::fault::ClearAll(); }

  FilePath Path(std::u16string_view name) const { return dir_.Append(name); }

  const FilePath dir_{u"C:\\filetest"};
};

// Views the bytes of |text| without copying, so the span is only usable while |text|'s storage
// lives; the string literals used here last for the whole program.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST_F(FileTest, DispositionsAgainstExistingAndMissingFiles) {
  constexpr uint32_t kWrite = File::FLAG_WRITE;
  // Each row opens a fresh file, first created holding "old" when |exists| is set, and checks the
  // error, validity, created() and the contents afterwards. For example, CREATE_ALWAYS on an
  // existing file reports created and leaves it empty, while OPEN_TRUNCATED empties it but reports
  // not created.
  struct Case {
    uint32_t flags;
    bool exists;
    File::Error error;
    bool created;
    const char* contents_after;  // null: no file afterwards
  } cases[] = {
      {File::FLAG_OPEN_EXISTING | kWrite, false, File::FILE_ERROR_NOT_FOUND,
       false, nullptr},
      {File::FLAG_OPEN_EXISTING | kWrite, true, File::FILE_OK, false, "old"},
      {File::FLAG_CREATE_NEW | kWrite, false, File::FILE_OK, true, ""},
      {File::FLAG_CREATE_NEW | kWrite, true, File::FILE_ERROR_EXISTS, false,
       "old"},
      {File::FLAG_OPEN_ALWAYS | kWrite, false, File::FILE_OK, true, ""},
      {File::FLAG_OPEN_ALWAYS | kWrite, true, File::FILE_OK, false, "old"},
      {File::FLAG_CREATE_ALWAYS | kWrite, false, File::FILE_OK, true, ""},
      {File::FLAG_CREATE_ALWAYS | kWrite, true, File::FILE_OK, true, ""},
      {File::FLAG_OPEN_TRUNCATED | kWrite, false, File::FILE_ERROR_NOT_FOUND,
       false, nullptr},
      {File::FLAG_OPEN_TRUNCATED | kWrite, true, File::FILE_OK, false, ""},
      // The higher disposition wins; created still follows OPEN_ALWAYS.
      {File::FLAG_OPEN_ALWAYS | File::FLAG_CREATE_ALWAYS | kWrite, true,
       File::FILE_OK, false, ""},
      {File::FLAG_OPEN_ALWAYS | File::FLAG_CREATE_ALWAYS | kWrite, false,
       File::FILE_OK, true, ""},
      {File::FLAG_OPEN_EXISTING | File::FLAG_OPEN_TRUNCATED | kWrite, true,
       File::FILE_OK, false, ""},
  };
  // |index| is read by SCOPED_TRACE before the path expression increments it, so the trace number
  // matches the case0, case1, ... file name of the same row.
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    const FilePath path = Path(u"case" + win32::Utf8ToUtf16(
                                             std::to_string(index++)));
    if (c.exists) {
      ASSERT_TRUE(WriteTestFile(path.value(), "old"));
    }
    File file(path, c.flags);
    EXPECT_EQ(file.error_details(), c.error);
    // Only rows expecting FILE_OK may yield a usable handle; every error row must also leave the
    // File invalid.
    EXPECT_EQ(file.IsValid(), c.error == File::FILE_OK);
    EXPECT_EQ(file.created(), c.created);
    // Closed before the contents are read back, so the check sees the file with no handle of this
    // test still open on it.
    file.Close();
    if (c.contents_after) {
      EXPECT_EQ(ReadTestFile(path.value()), c.contents_after);
    } else {
      // Rows with null contents_after are failed opens, which must not have created the file as a
      // side effect.
      EXPECT_FALSE(TestPathExists(path.value()));
    }
  }
}

TEST_F(FileTest, ParentReferenceIsRefusedWithoutTouchingTheFile) {
  const FilePath path(u"C:\\filetest\\sub\\..\\made.txt");
  // Cleared first so that the later check proves File itself left ERROR_ACCESS_DENIED, not an
  // earlier call.
  win32::SetLastError(0);
  File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_ACCESS_DENIED);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  // The ".." form would resolve to made.txt in dir_; its absence shows the refusal came before
  // anything was created.
  EXPECT_FALSE(TestPathExists(Path(u"made.txt").value()));
}

TEST_F(FileTest, DefaultAndErrorConstructedFilesAreInvalid) {
  File none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.error_details(), File::FILE_ERROR_FAILED);
  File carried(File::FILE_ERROR_NO_SPACE);
  EXPECT_FALSE(carried.IsValid());
  EXPECT_EQ(carried.error_details(), File::FILE_ERROR_NO_SPACE);
  // Operations on an invalid File fail instead of crashing.
  char byte = 0;
  // -1 is the failure value of the int-returning calls; Flush reports false.
  EXPECT_EQ(none.Read(0, &byte, 1), -1);
  EXPECT_EQ(none.GetLength(), -1);
  EXPECT_FALSE(none.Flush());
}

TEST_F(FileTest, ReadsWritesAndSeeks) {
  File file(Path(u"rw.bin"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ |
                                 File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.Write(0, "hello", 5), 5);
  // Writing 5 bytes at offset 10 into a 5-byte file extends it to 15, with offsets 5 to 9 reading
  // back as zeros.
  EXPECT_EQ(file.Write(10, "world", 5), 5);  // leaves a gap of zeros
  EXPECT_EQ(file.GetLength(), 15);

  char buffer[32] = {};
  // Asking for 32 bytes returns only the 15 that exist.
  EXPECT_EQ(file.Read(0, buffer, 32), 15);
  EXPECT_EQ(std::string(buffer, 15), std::string("hello\0\0\0\0\0world", 15));
  EXPECT_EQ(file.Read(3, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "lo");
  // At and past the end: 0, not -1.
  EXPECT_EQ(file.Read(15, buffer, 4), 0);
  EXPECT_EQ(file.Read(100, buffer, 4), 0);
  // A zero size reads nothing; negative sizes and offsets fail at once.
  EXPECT_EQ(file.Read(0, buffer, 0), 0);
  EXPECT_EQ(file.Read(0, buffer, -1), -1);
  EXPECT_EQ(file.Read(-1, buffer, 1), -1);
  EXPECT_EQ(file.Write(-1, "x", 1), -1);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, -1), -1);
  EXPECT_EQ(file.WriteAtCurrentPos("x", -1), -1);

  // Position trace: 2, then 5 after reading 3, then 4, then 15 - 5 = 10 from the end. Writing 6
  // bytes at 10 replaces "world" and grows the file to 16, leaving the position at the end so the
  // next read returns 0.
  EXPECT_EQ(file.Seek(File::FROM_BEGIN, 2), 2);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  EXPECT_EQ(file.Seek(File::FROM_CURRENT, 0), 5);
  EXPECT_EQ(file.Seek(File::FROM_CURRENT, -1), 4);
  EXPECT_EQ(file.Seek(File::FROM_END, -5), 10);
  EXPECT_EQ(file.WriteAtCurrentPos("WORLD!", 6), 6);
  EXPECT_EQ(file.GetLength(), 16);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, 4), 0);
  // A seek that would land before the start fails with -1.
  EXPECT_EQ(file.Seek(File::FROM_BEGIN, -1), -1);
  EXPECT_TRUE(file.Flush());
  file.Close();
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(ReadTestFile(Path(u"rw.bin").value()),
            std::string("hello\0\0\0\0\0WORLD!", 16));
}

TEST_F(FileTest, SpanFormsReportCountsAndShortTransfers) {
  File file(Path(u"span.bin"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ |
                                   File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  // The expected "ghij" at offset 6 requires the current-position write of "ij" to land at 8, just
  // after the positional write of "gh", giving the 10 bytes "abcdefghij".
  EXPECT_TRUE(file.WriteAtCurrentPosAndCheck(Bytes("abcdef")));
  EXPECT_EQ(file.WriteSpan(6, Bytes("gh")), 2u);
  EXPECT_EQ(file.WriteAtCurrentPosToSpan(Bytes("ij")), 2u);

  std::vector<uint8_t> buffer(4);
  EXPECT_EQ(file.ReadToSpan(2, buffer), 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "cdef");
  EXPECT_TRUE(file.ReadAndCheck(6, buffer));
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "ghij");
  // The file is 10 bytes long, so a 4-byte read at 8 gets only 2, and ReadAndCheck, which requires
  // a full buffer, fails.
  EXPECT_FALSE(file.ReadAndCheck(8, buffer));  // only two bytes left
  // An empty span is satisfied without reading anything, even at an offset near the end.
  EXPECT_TRUE(file.ReadAndCheck(8, std::span<uint8_t>()));
  EXPECT_EQ(file.Seek(File::FROM_BEGIN, 0), 0);
  EXPECT_EQ(file.ReadAtCurrentPosToSpan(buffer), 4u);
  // The span forms report failure as nullopt where the pointer forms return -1.
  EXPECT_EQ(file.ReadToSpan(-1, buffer), std::nullopt);
}

TEST_F(FileTest, AppendWritesAtTheEndWhateverThePosition) {
  ASSERT_TRUE(WriteTestFile(Path(u"log.txt").value(), "one"));
  File file(Path(u"log.txt"),
            File::FLAG_OPEN_EXISTING | File::FLAG_WRITE | File::FLAG_APPEND);
  ASSERT_TRUE(file.IsValid());
  // Moving to the start has no effect on where the append-mode write lands: "two" follows "one".
  EXPECT_EQ(file.Seek(File::FROM_BEGIN, 0), 0);
  EXPECT_EQ(file.WriteAtCurrentPos("two", 3), 3);
  file.Close();
  EXPECT_EQ(ReadTestFile(Path(u"log.txt").value()), "onetwo");
}

TEST_F(FileTest, AccessFollowsTheFlags) {
  ASSERT_TRUE(WriteTestFile(Path(u"data").value(), "abc"));
  char byte = 0;
  File reader(Path(u"data"), File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  ASSERT_TRUE(reader.IsValid());
  // A handle opened for reading only refuses writes; GetLastFileError converts the resulting Win32
  // error.
  EXPECT_EQ(reader.WriteAtCurrentPos("x", 1), -1);
  EXPECT_EQ(File::GetLastFileError(), File::FILE_ERROR_ACCESS_DENIED);
  // The reader above was opened without exclusive flags, so a second handle for writing may open
  // alongside it.
  File writer(Path(u"data"), File::FLAG_OPEN_EXISTING | File::FLAG_WRITE);
  ASSERT_TRUE(writer.IsValid());
  EXPECT_EQ(writer.ReadAtCurrentPos(&byte, 1), -1);
}

TEST_F(FileTest, SetLengthKeepsThePositionEvenPastTheNewEnd) {
  File file(Path(u"len.bin"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ |
                                  File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("0123456789", 10), 10);
  // Truncating to 4 bytes leaves the current position at 10, past the new end.
  EXPECT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.GetLength(), 4);
  EXPECT_EQ(file.Seek(File::FROM_CURRENT, 0), 10);
  EXPECT_TRUE(file.SetLength(20));
  EXPECT_EQ(file.GetLength(), 20);
  char buffer[20];
  EXPECT_EQ(file.Read(0, buffer, 20), 20);
  // Growing back to 20 fills with zeros: the old bytes "45" at offsets 4 and 5 do not return.
  EXPECT_EQ(std::string(buffer, 6), std::string("0123\0\0", 6));
}

TEST_F(FileTest, InitializeReplacesTheHeldHandle) {
  ASSERT_TRUE(WriteTestFile(Path(u"a").value(), "a"));
  ASSERT_TRUE(WriteTestFile(Path(u"b").value(), "bb"));
  // Baseline taken before any File opens, so each later count shows how many handles the File
  // holds.
  const size_t handles = win32::OpenHandleCountForTesting();
  File file(Path(u"a"), File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  file.Initialize(Path(u"b"), File::FLAG_OPEN_EXISTING | File::FLAG_READ);
  EXPECT_EQ(file.GetLength(), 2);
  // One handle above the baseline means Initialize closed the handle on "a" before keeping the one
  // on "b".
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles + 1);
  // A failed open leaves no handle behind.
  file.Initialize(Path(u"missing"), File::FLAG_OPEN_EXISTING);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::FILE_ERROR_NOT_FOUND);
  // Back at the baseline: the failed open also closed the handle on "b".
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles);
}

TEST_F(FileTest, MovingTransfersEverything) {
  File file(Path(u"m"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                            File::FLAG_ASYNC);
  ASSERT_TRUE(file.IsValid());
  File moved(std::move(file));
  EXPECT_FALSE(file.IsValid());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.IsValid());
  EXPECT_TRUE(moved.created());
  EXPECT_TRUE(moved.async());
  File target(Path(u"n"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  // Counted with both handles open; the move assignment must close |target|'s own handle, so the
  // count drops by one.
  const size_t handles = win32::OpenHandleCountForTesting();
  target = std::move(moved);
  // The target's own handle was closed.
  EXPECT_EQ(win32::OpenHandleCountForTesting(), handles - 1);
  EXPECT_TRUE(target.async());
  // TakePlatformFile hands ownership of the raw handle to the caller and leaves |target| invalid;
  // |adopted| then owns it.
  win32::HANDLE raw = target.TakePlatformFile();
  EXPECT_FALSE(target.IsValid());
  File adopted(raw);
  EXPECT_TRUE(adopted.IsValid());
  EXPECT_EQ(adopted.error_details(), File::FILE_OK);
  // A File built from a bare handle is expected to report not async, even though this handle was
  // opened with FLAG_ASYNC.
  EXPECT_FALSE(adopted.async());
  File invalid(win32::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(invalid.IsValid());
}

TEST_F(FileTest, DuplicateSharesTheOpenFile) {
  // Duplicating an invalid File gives another invalid File carrying FILE_ERROR_FAILED.
  EXPECT_EQ(File().Duplicate().error_details(), File::FILE_ERROR_FAILED);
  EXPECT_FALSE(File().Duplicate().IsValid());

  File file(Path(u"dup"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ |
                              File::FLAG_WRITE | File::FLAG_ASYNC);
  ASSERT_TRUE(file.IsValid());
  File copy = file.Duplicate();
  ASSERT_TRUE(copy.IsValid());
  EXPECT_TRUE(copy.async());
  // The copy keeps async() from the original but reports created() as false and FILE_OK as its
  // error.
  EXPECT_FALSE(copy.created());
  EXPECT_EQ(copy.error_details(), File::FILE_OK);
  EXPECT_EQ(copy.Write(0, "shared", 6), 6);
  file.Close();
  char buffer[6];
  // After the original is closed, the copy still reads what it wrote, so the two handles are
  // independent of each other.
  EXPECT_EQ(copy.Read(0, buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "shared");
}

TEST_F(FileTest, DeleteOnClose) {
  // Set by the open flag.
  {
    File file(Path(u"t1"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                               File::FLAG_DELETE_ON_CLOSE |
                               File::FLAG_CAN_DELETE_ON_CLOSE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_TRUE(TestPathExists(Path(u"t1").value()));
  }
  // Leaving the block destroys the File, which closes the handle and so deletes the file.
  EXPECT_FALSE(TestPathExists(Path(u"t1").value()));
  // Set, or set and cleared again, later.
  {
    File gone(Path(u"t2"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                               File::FLAG_CAN_DELETE_ON_CLOSE);
    File kept(Path(u"t3"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                               File::FLAG_CAN_DELETE_ON_CLOSE);
    // Both handles hold delete access through FLAG_CAN_DELETE_ON_CLOSE. The last DeleteOnClose
    // call on |kept| cancels its request, so only t2 disappears at the end of the block.
    EXPECT_TRUE(gone.DeleteOnClose(true));
    EXPECT_TRUE(kept.DeleteOnClose(true));
    EXPECT_TRUE(kept.DeleteOnClose(false));
  }
  EXPECT_FALSE(TestPathExists(Path(u"t2").value()));
  EXPECT_TRUE(TestPathExists(Path(u"t3").value()));
  // Without the right to delete it fails.
  File plain(Path(u"t4"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  // Without FLAG_CAN_DELETE_ON_CLOSE the handle lacks delete access, so the request fails with an
  // access-denied error.
  EXPECT_FALSE(plain.DeleteOnClose(true));
  EXPECT_EQ(File::GetLastFileError(), File::FILE_ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, AttributeFlags) {
  File file(Path(u"hidden"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE |
                                 File::FLAG_HIDDEN | File::FLAG_TEMPORARY);
  ASSERT_TRUE(file.IsValid());
  // Read back through the platform rather than through File, so the flags are checked as the file
  // system stored them.
  const win32::DWORD attributes =
      win32::GetFileAttributesW(Path(u"hidden").value().c_str());
  EXPECT_TRUE(attributes & win32::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(attributes & win32::FILE_ATTRIBUTE_TEMPORARY);
}

TEST_F(FileTest, ExclusiveFlagsWithholdSharing) {
  ASSERT_TRUE(WriteTestFile(Path(u"shared").value(), "x"));
  const FilePath path = Path(u"shared");
  // |first| stays open while |second| tries to open. For example, FLAG_EXCLUSIVE_WRITE on the
  // first handle refuses a second writer but admits a second reader, and the delete-capable open
  // succeeds only when the first handle shares delete.
  struct Case {
    uint32_t first;
    uint32_t second;
    bool second_opens;
  } cases[] = {
      {File::FLAG_READ, File::FLAG_WRITE, true},
      {File::FLAG_READ | File::FLAG_EXCLUSIVE_WRITE, File::FLAG_WRITE, false},
      {File::FLAG_READ | File::FLAG_EXCLUSIVE_WRITE, File::FLAG_READ, true},
      {File::FLAG_WRITE | File::FLAG_EXCLUSIVE_READ, File::FLAG_READ, false},
      {File::FLAG_READ, File::FLAG_CAN_DELETE_ON_CLOSE, false},
      {File::FLAG_READ | File::FLAG_SHARE_DELETE,
       File::FLAG_CAN_DELETE_ON_CLOSE, true},
  };
  for (const Case& c : cases) {
    // Declared in the loop body, so it closes at the end of each row, and rows do not affect each
    // other.
    File first(path, File::FLAG_OPEN_EXISTING | c.first);
    ASSERT_TRUE(first.IsValid());
    File second(path, File::FLAG_OPEN_EXISTING | c.second);
    EXPECT_EQ(second.IsValid(), c.second_opens) << c.first << " " << c.second;
    if (!c.second_opens) {
      // Opens refused by sharing must report FILE_ERROR_IN_USE.
      EXPECT_EQ(second.error_details(), File::FILE_ERROR_IN_USE);
    }
  }
}

// Runs the File child with |arguments| and returns its pid, or 0.
pid_t StartChild(std::vector<std::string> arguments) {
  // BASE_FILE_CHILD_PATH comes from the build. |program| and |arguments| own the strings that
  // |argv| points into, and both outlive the posix_spawn call.
  std::string program = BASE_FILE_CHILD_PATH;
  std::vector<char*> argv = {program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // posix_spawn requires argv to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(),
                  environ) != 0) {
    // 0 stands for "no child"; WaitChild turns it into -1 without waiting.
    return 0;
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  if (pid == 0 || waitpid(pid, &status, 0) != pid) return -1;
  // Returns -1 when there is no child, when waitpid fails, or when the child did not exit normally
  // (for example, it was killed by a signal).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Formats the flags as lowercase hex for the child's command line; 16 bytes hold the 8 digits of
// any uint32_t plus the terminator.
std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "%x", value);
  return text;
}

TEST_F(FileTest, SharingHoldsAcrossProcesses) {
  const FilePath path = Path(u"across.txt");
  ASSERT_TRUE(WriteTestFile(path.value(), "x"));
  const std::string utf8 = path.AsUTF8Unsafe();
  const uint32_t open_write = File::FLAG_OPEN_EXISTING | File::FLAG_WRITE;
  const uint32_t open_read = File::FLAG_OPEN_EXISTING | File::FLAG_READ;

  {
    // This process reads without sharing writes.
    File held(path, open_read | File::FLAG_EXCLUSIVE_WRITE);
    ASSERT_TRUE(held.IsValid());
    // The test expects the child to exit with the negation of the File::Error it got, here because
    // |held| does not share writes.
    EXPECT_EQ(WaitChild(StartChild({"open", utf8, Hex(open_write)})),
              -File::FILE_ERROR_IN_USE);
    // Reads are still shared, so the child's read-only open succeeds and it exits with 0.
    EXPECT_EQ(WaitChild(StartChild({"open", utf8, Hex(open_read)})), 0);
  }
  // |held| has closed at the end of the block, so the same write open now succeeds.
  EXPECT_EQ(WaitChild(StartChild({"open", utf8, Hex(open_write)})), 0);

  // A child holds it without sharing writes.
  win32::HANDLE ready =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, u"file-ready");
  // Both events are named, manual-reset and start unsignaled. The child receives their names as
  // arguments, sets file-ready once it holds the file, and waits for file-release.
  win32::HANDLE release =
      win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, u"file-release");
  const pid_t child =
      StartChild({"hold", utf8, Hex(open_read | File::FLAG_EXCLUSIVE_WRITE),
                  "file-ready", "file-release"});
  ASSERT_NE(child, 0);
  // Waits up to 20000 ms for the child to hold the file; without this, the refusal checked below
  // could come too early to prove anything.
  ASSERT_EQ(win32::WaitForSingleObject(ready, 20000), win32::WAIT_OBJECT_0);
  File writer(path, open_write);
  EXPECT_FALSE(writer.IsValid());
  EXPECT_EQ(writer.error_details(), File::FILE_ERROR_IN_USE);
  EXPECT_TRUE(File(path, open_read).IsValid());
  // Lets the child close its handle and exit, after which the write open succeeds again.
  win32::SetEvent(release);
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_TRUE(File(path, open_write).IsValid());
  win32::CloseHandle(ready);
  win32::CloseHandle(release);
}

TEST_F(FileTest, PlatformFailuresComeBackAsFileErrors) {
  win32::fault::Inject("CreateFileW", win32::ERROR_DISK_FULL, u"full.txt");
  File full(Path(u"full.txt"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
  // The disk-full error injected on CreateFileW for this name comes back from the constructor as
  // FILE_ERROR_NO_SPACE.
  EXPECT_EQ(full.error_details(), File::FILE_ERROR_NO_SPACE);

  File file(Path(u"io.txt"), File::FLAG_CREATE_ALWAYS | File::FLAG_READ |
                                 File::FLAG_WRITE);
  ASSERT_TRUE(file.IsValid());
  win32::fault::Inject("WriteFile", win32::ERROR_HANDLE_DISK_FULL, u"io.txt");
  EXPECT_EQ(file.WriteAtCurrentPos("x", 1), -1);
  EXPECT_EQ(File::GetLastFileError(), File::FILE_ERROR_NO_SPACE);
  // The span form reports the failed write as nullopt where WriteAtCurrentPos returned -1.
  EXPECT_EQ(file.WriteSpan(0, Bytes("x")), std::nullopt);
  win32::fault::Inject("ReadFile", win32::ERROR_HANDLE_EOF, u"io.txt");
  char byte;
  // An end-of-file error from ReadFile is reported as 0 bytes read, not as a failure.
  EXPECT_EQ(file.Read(0, &byte, 1), 0);
  win32::fault::Inject("SetEndOfFile", win32::ERROR_USER_MAPPED_FILE);
  EXPECT_FALSE(file.SetLength(0));
  // A failing SetEndOfFile makes SetLength return false, and the injected error converts to
  // FILE_ERROR_INVALID_OPERATION.
  EXPECT_EQ(File::GetLastFileError(), File::FILE_ERROR_INVALID_OPERATION);
}

TEST(FileErrorTest, Win32ErrorsMapToFileErrors) {
  struct {
    win32::DWORD os_error;
    File::Error error;
  } cases[] = {
      {2, File::FILE_ERROR_NOT_FOUND},
      {3, File::FILE_ERROR_NOT_FOUND},
      {4, File::FILE_ERROR_TOO_MANY_OPENED},
      {5, File::FILE_ERROR_ACCESS_DENIED},
      {33, File::FILE_ERROR_ACCESS_DENIED},
      {8, File::FILE_ERROR_NO_MEMORY},
      {14, File::FILE_ERROR_NO_MEMORY},
      {21, File::FILE_ERROR_IO},
      {27, File::FILE_ERROR_IO},
      {31, File::FILE_ERROR_IO},
      {55, File::FILE_ERROR_IO},
      {1117, File::FILE_ERROR_IO},
      {1127, File::FILE_ERROR_IO},
      {1392, File::FILE_ERROR_IO},
      {1393, File::FILE_ERROR_IO},
      {32, File::FILE_ERROR_IN_USE},
      {1175, File::FILE_ERROR_IN_USE},
      {1176, File::FILE_ERROR_IN_USE},
      {1177, File::FILE_ERROR_IN_USE},
      {39, File::FILE_ERROR_NO_SPACE},
      {112, File::FILE_ERROR_NO_SPACE},
      {314, File::FILE_ERROR_NO_SPACE},
      {80, File::FILE_ERROR_EXISTS},
      {183, File::FILE_ERROR_EXISTS},
      {1224, File::FILE_ERROR_INVALID_OPERATION},
      {0, File::FILE_ERROR_FAILED},
      {87, File::FILE_ERROR_FAILED},
      {145, File::FILE_ERROR_FAILED},
  };
  for (const auto& c : cases) {
    // Streaming the raw code into the failure message names the row that failed.
    EXPECT_EQ(File::OSErrorToFileError(c.os_error), c.error) << c.os_error;
  }
  // GetLastFileError converts the thread's current Win32 error, so setting it directly is enough
  // to test the conversion.
  win32::SetLastError(win32::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(File::GetLastFileError(), File::FILE_ERROR_IN_USE);
}

TEST(FileErrorTest, ErrorNames) {
  EXPECT_EQ(File::ErrorToString(File::FILE_OK), "FILE_OK");
  EXPECT_EQ(File::ErrorToString(File::FILE_ERROR_FAILED), "FILE_ERROR_FAILED");
  EXPECT_EQ(File::ErrorToString(File::FILE_ERROR_NOT_A_DIRECTORY),
            "FILE_ERROR_NOT_A_DIRECTORY");
  EXPECT_EQ(File::ErrorToString(File::FILE_ERROR_IO), "FILE_ERROR_IO");
  // Both of these calls are expected to abort the process instead of returning a name.
  EXPECT_DEATH(File::ErrorToString(File::FILE_ERROR_MAX), "");
  EXPECT_DEATH(File::ErrorToString(static_cast<File::Error>(1)), "");
}

TEST_F(FileTest, FatalMisuse) {
  // No disposition; execute together with no-execute.
  EXPECT_DEATH(File(Path(u"x"), File::FLAG_READ), "");
  // Asking for both execute and no-execute must abort even though a disposition is given.
  EXPECT_DEATH(File(Path(u"x"), File::FLAG_CREATE_ALWAYS |
                                    File::FLAG_EXECUTE |
                                    File::FLAG_NO_EXECUTE),
               "");
}

TEST_F(FileTest, TracesOperationsWithPathAndSize) {
  // Records only the "disabled-by-default-file" category, so every slice read below comes from
  // File.
  perfetto::TracingSession session(
      trace_event::BuiltinTraceCategories::Registry(),
      {"disabled-by-default-file"});
  {
    File file(Path(u"traced"), File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    file.Write(0, "abc", 3);
    file.Seek(File::FROM_BEGIN, 2);
  }
  // Stopped before reading, so the events from the File's destruction at the end of the block are
  // included.
  session.Stop();
  std::vector<std::string> names;
  const std::string path = Path(u"traced").AsUTF8Unsafe();
  for (const perfetto::RecordedEvent& event : session.ReadEvents()) {
    // Only slice begins are expected to carry the path and size annotations.
    if (event.type != perfetto::EventType::kSliceBegin) continue;
    names.push_back(event.name);
    ASSERT_EQ(event.args.annotations.size(), 2u);
    EXPECT_EQ(event.args.annotations[0].name, "path");
    EXPECT_EQ(std::get<std::string>(event.args.annotations[0].value), path);
    EXPECT_EQ(event.args.annotations[1].name, "size");
    const int64_t size = std::get<int64_t>(event.args.annotations[1].value);
    if (event.name == "File::Write" || event.name == "File::Seek") {
      // "size" carries the byte count for Write (3) and the target offset for Seek (2); other
      // events are not checked for it.
      EXPECT_EQ(size, event.name == "File::Write" ? 3 : 2);
    }
    EXPECT_NE(event.track_uuid, 0u);
  }
  // Close comes last because it runs when the File is destroyed at the end of the inner block.
  EXPECT_EQ(names, (std::vector<std::string>{"File::Initialize", "File::Write",
                                             "File::Seek", "File::Close"}));
}

}  // namespace
}  // namespace base
