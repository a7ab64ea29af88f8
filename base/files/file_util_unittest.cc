#include "base/files/file_util.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using win32::test::ReadTestFile;
using win32::test::TestPathExists;
using win32::test::WriteTestFile;

// Fixture giving each test a scratch directory plus helpers that create files and directories in
// it; the helpers assume SetUp has already created dir_.
class FileUtilTest : public win32::test::MachineTest {
 protected:
  // CreateDirectoryW fails when the directory already exists, so the assertion also stops a test
  // that would start on a non-empty scratch directory.
  void SetUp() override {
    ASSERT_TRUE(win32::CreateDirectoryW(dir_.value().c_str(), nullptr));
  }
  // Undoes what individual tests switch on through win32::fault::Inject and
  // SetCurrentProcessElevatedForTesting, so injected failures or elevation do not carry into the
  // next test.
  void TearDown() override {
    win32::fault::ClearAll();
    win32::SetCurrentProcessElevatedForTesting(false);
  }

  // name may hold several backslash-separated components, such as u"dir\\inside"; for MakeDir
  // every parent in that chain must already exist.
  FilePath Path(std::u16string_view name) const { return dir_.Append(name); }
  void MakeFile(std::u16string_view name, const std::string& contents) {
    ASSERT_TRUE(WriteTestFile(Path(name).value(), contents));
  }
  void MakeDir(std::u16string_view name) {
    ASSERT_TRUE(win32::CreateDirectoryW(Path(name).value().c_str(), nullptr));
  }

  const FilePath dir_{u"C:\\utiltest"};
};

// PathExists and DirectoryExists must agree on each row; "FILE" checks case-insensitive lookup and
// "missing\\below" checks a path whose parent is absent as well.
TEST_F(FileUtilTest, ExistenceQueries) {
  MakeFile(u"file", "x");
  MakeDir(u"dir");
  struct {
    std::u16string_view name;
    bool exists;
    bool is_directory;
  } cases[] = {
      {u"file", true, false},
      {u"FILE", true, false},  // names ignore case
      {u"dir", true, true},
      {u"missing", false, false},
      {u"missing\\below", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(Path(c.name)), c.exists);
    EXPECT_EQ(DirectoryExists(Path(c.name)), c.is_directory);
  }
}

// Readability and writability are probed by really opening the path, so the read-only attribute
// blocks only writing and a missing path fails both checks.
TEST_F(FileUtilTest, ReadableAndWritable) {
  MakeFile(u"file", "x");
  MakeFile(u"readonly", "x");
  ASSERT_TRUE(win32::SetFileAttributesW(Path(u"readonly").value().c_str(),
                                        win32::FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(PathIsReadable(Path(u"file")));
  EXPECT_TRUE(PathIsWritable(Path(u"file")));
  EXPECT_TRUE(PathIsReadable(Path(u"readonly")));
  EXPECT_FALSE(PathIsWritable(Path(u"readonly")));
  EXPECT_FALSE(PathIsReadable(Path(u"missing")));
  EXPECT_FALSE(PathIsWritable(Path(u"missing")));

  // A directory is writable when entries can be made in it.
  EXPECT_TRUE(PathIsReadable(dir_));
  EXPECT_TRUE(PathIsWritable(dir_));
  const FilePath windows(u"C:\\Windows");
  EXPECT_TRUE(PathIsReadable(windows));
  EXPECT_FALSE(PathIsWritable(windows));
  // TearDown resets elevation, so turning it on here affects only the final check of this test.
  win32::SetCurrentProcessElevatedForTesting(true);
  EXPECT_TRUE(PathIsWritable(windows));
}

TEST_F(FileUtilTest, LinksAreNameSurrogateReparsePoints) {
  MakeDir(u"target");
  MakeDir(u"plain");
  MakeDir(u"cloud");
  MakeDir(u"mount");
  MakeFile(u"file", "x");
  ASSERT_TRUE(win32::CreateSymbolicLinkW(
      Path(u"link").value().c_str(), Path(u"target").value().c_str(),
      win32::SYMBOLIC_LINK_FLAG_DIRECTORY |
          win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  // The tags are set directly on ordinary directories; IsLink must treat the mount-point tag as a
  // link and the cloud tag as not one, without ever resolving a target.
  ASSERT_TRUE(win32::SetReparseTagForTesting(Path(u"cloud").value().c_str(),
                                             win32::IO_REPARSE_TAG_CLOUD));
  ASSERT_TRUE(win32::SetReparseTagForTesting(
      Path(u"mount").value().c_str(), win32::IO_REPARSE_TAG_MOUNT_POINT));
  EXPECT_TRUE(IsLink(Path(u"link")));
  EXPECT_TRUE(IsLink(Path(u"mount")));
  EXPECT_FALSE(IsLink(Path(u"cloud")));
  EXPECT_FALSE(IsLink(Path(u"plain")));
  EXPECT_FALSE(IsLink(Path(u"file")));
  EXPECT_FALSE(IsLink(Path(u"missing")));

  // When the link cannot be opened its listing still tells.
  win32::fault::Inject("CreateFileW", win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsLink(Path(u"link")));
  EXPECT_FALSE(IsLink(Path(u"cloud")));
}

TEST_F(FileUtilTest, FileInfoOfFilesAndDirectories) {
  MakeFile(u"file", "12345");
  const Time written = Time::FromFileTime({0x12345678, 0x01D00000});
  const Time created = Time::FromFileTime({0x00000000, 0x01C00000});
  {
    // The creation and last-write times are set to known values through a handle opened only for
    // FILE_WRITE_ATTRIBUTES, so the comparisons below do not depend on when the file was written.
    win32::HANDLE handle = win32::CreateFileW(
        Path(u"file").value().c_str(), win32::FILE_WRITE_ATTRIBUTES, 0,
        nullptr, win32::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
    const win32::FILETIME creation = created.ToFileTime();
    const win32::FILETIME last_write = written.ToFileTime();
    ASSERT_TRUE(win32::SetFileTime(handle, &creation, nullptr, &last_write));
    win32::CloseHandle(handle);
  }

  File::Info info;
  info.is_symbolic_link = true;  // left as the caller set it
  ASSERT_TRUE(GetFileInfo(Path(u"file"), &info));
  EXPECT_EQ(info.size, 5);
  EXPECT_FALSE(info.is_directory);
  EXPECT_TRUE(info.is_symbolic_link);
  EXPECT_EQ(info.last_modified, written);
  EXPECT_EQ(info.creation_time, created);
  EXPECT_FALSE(info.last_accessed.is_null());
  EXPECT_EQ(GetFileSize(Path(u"file")), 5);

  MakeDir(u"dir");
  // A directory reports size 0 even though it holds a 100-byte file, because sizes of directories
  // are not summed from their contents.
  MakeFile(u"dir\\inside", std::string(100, 'x'));
  ASSERT_TRUE(GetFileInfo(Path(u"dir"), &info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(GetFileSize(Path(u"dir")), 0);

  // A failure leaves the record as it was.
  File::Info untouched;
  untouched.size = 77;
  EXPECT_FALSE(GetFileInfo(Path(u"missing"), &untouched));
  EXPECT_EQ(untouched.size, 77);
  // The failed query leaves ERROR_FILE_NOT_FOUND as the last error, and GetFileSize turns the same
  // failure into nullopt instead of a size.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileSize(Path(u"missing")), std::nullopt);
}

TEST_F(FileUtilTest, AbsoluteAndLongForms) {
  // The relative inputs below resolve against this current directory; the path need not exist, as
  // "not\\there.txt" shows, and "." and ".." components are folded away.
  ASSERT_TRUE(SetCurrentDirectoryW(dir_));
  EXPECT_EQ(MakeAbsoluteFilePath(FilePath(u"not\\there.txt")).value(),
            u"C:\\utiltest\\not\\there.txt");
  EXPECT_EQ(MakeAbsoluteFilePath(FilePath(u"a\\..\\b")).value(),
            u"C:\\utiltest\\b");
  EXPECT_EQ(MakeAbsoluteFilePath(FilePath(u"C:\\x\\.\\y")).value(),
            u"C:\\x\\y");
  // "C:\\" plus 300 characters needs more than MAX_PATH characters, so MakeAbsoluteFilePath gives
  // up and returns an empty FilePath instead of a truncated one.
  EXPECT_TRUE(
      MakeAbsoluteFilePath(FilePath(u"C:\\" + std::u16string(300, u'a')))
          .empty());

  // A name containing a space is already in long form, so MakeLongFilePath returns it unchanged;
  // the missing path makes it return an empty FilePath.
  MakeFile(u"long name.txt", "x");
  EXPECT_EQ(MakeLongFilePath(Path(u"long name.txt")).value(),
            Path(u"long name.txt").value());
  EXPECT_TRUE(MakeLongFilePath(Path(u"missing")).empty());
}

TEST_F(FileUtilTest, CurrentTempAndHomeDirectories) {
  FilePath current;
  ASSERT_TRUE(SetCurrentDirectoryW(dir_));
  ASSERT_TRUE(GetCurrentDirectoryW(&current));
  EXPECT_EQ(current.value(), dir_.value());
  ASSERT_TRUE(SetCurrentDirectoryW(FilePath(u"C:\\")));
  ASSERT_TRUE(GetCurrentDirectoryW(&current));
  EXPECT_EQ(current.value(), u"C:\\");  // a root keeps its separator
  EXPECT_FALSE(SetCurrentDirectoryW(Path(u"missing")));

  // The expected temp and home directories follow the C:\Users profile layout for the user name
  // the test machine reports, with no trailing separator on the temp path.
  const std::u16string profile = u"C:\\Users\\" + win32::machine::UserName();
  FilePath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_EQ(temp.value(), profile + u"\\AppData\\Local\\Temp");
  EXPECT_EQ(GetHomeDir().value(), profile);
}

TEST_F(FileUtilTest, CreateDirectoryMakesTheWholeChain) {
  File::Error error = File::FILE_OK;
  // None of a, a\b or a\b\c exists, so the call climbs to the existing dir_ and creates the three
  // directories on the way back down; error stays FILE_OK.
  EXPECT_TRUE(CreateDirectoryAndGetError(Path(u"a\\b\\c"), &error));
  EXPECT_EQ(error, File::FILE_OK);
  EXPECT_TRUE(DirectoryExists(Path(u"a\\b\\c")));
  // An existing directory succeeds, with or without a trailing separator.
  EXPECT_TRUE(CreateDirectory(Path(u"a\\b")));
  EXPECT_TRUE(CreateDirectory(FilePath(Path(u"a\\b").value() + u"\\")));
  // An existing drive root is accepted like any other existing directory.
  EXPECT_TRUE(CreateDirectory(FilePath(u"C:\\")));
}

TEST_F(FileUtilTest, CreateDirectoryFailures) {
  MakeFile(u"file", "x");
  ASSERT_TRUE(win32::CreateSymbolicLinkW(
      Path(u"dangling").value().c_str(), Path(u"gone").value().c_str(),
      win32::SYMBOLIC_LINK_FLAG_DIRECTORY |
          win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  // For "file\\sub\\deeper" the climb passes the missing deeper and sub and stops at the regular
  // file, so the deep path fails the same way as the file itself.
  struct {
    FilePath path;
    File::Error error;
    win32::DWORD last_error;
  } cases[] = {
      // A file in the way, at the end or above.
      {Path(u"file"), File::FILE_ERROR_NOT_A_DIRECTORY,
       win32::ERROR_FILE_EXISTS},
      {Path(u"file\\sub\\deeper"), File::FILE_ERROR_NOT_A_DIRECTORY,
       win32::ERROR_FILE_EXISTS},
      // A drive that does not exist: the climb stops at its root.
      {FilePath(u"Q:\\one\\two"), File::FILE_ERROR_NOT_FOUND,
       win32::ERROR_FILE_NOT_FOUND},
      // The system folders need elevation.
      {FilePath(u"C:\\Program Files\\Quisk\\Application"),
       File::FILE_ERROR_ACCESS_DENIED, win32::ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    File::Error error = File::FILE_OK;
    // Clearing the last error first means a matching value must have been set by the call under
    // test, not left over from an earlier one.
    win32::SetLastError(0);
    EXPECT_FALSE(CreateDirectoryAndGetError(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(win32::GetLastError(), c.last_error) << c.path;
    EXPECT_FALSE(CreateDirectory(c.path));
  }
  // The access-denied case fails on the first directory it tries to create, so no partial chain is
  // left under Program Files.
  EXPECT_FALSE(PathExists(FilePath(u"C:\\Program Files\\Quisk")));

  // A platform failure is reported with its own error.
  win32::fault::Inject("CreateDirectoryW", win32::ERROR_DISK_FULL, u"full");
  File::Error error = File::FILE_OK;
  EXPECT_FALSE(CreateDirectoryAndGetError(Path(u"full\\sub"), &error));
  // The injected CreateDirectoryW failure is mapped to FILE_ERROR_NO_SPACE, while the last error
  // read afterwards still holds ERROR_DISK_FULL.
  EXPECT_EQ(error, File::FILE_ERROR_NO_SPACE);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_DISK_FULL);
  // "Already exists" without a directory there is a failure too.
  win32::fault::Inject("CreateDirectoryW", win32::ERROR_ALREADY_EXISTS,
                       u"raced");
  EXPECT_FALSE(CreateDirectoryAndGetError(Path(u"raced"), &error));
  EXPECT_EQ(error, File::FILE_ERROR_EXISTS);
}

// Each row gives file contents, the size limit, the expected result and how many leading bytes
// contents must keep; "hello!" with a limit of 5 fails yet keeps "hello", and a limit of 0
// succeeds only for an empty file.
TEST_F(FileUtilTest, ReadFileToStringWithLimits) {
  const std::string big(200000, 'b');
  struct {
    std::string contents;
    size_t max_size;
    bool result;
    size_t kept;
  } cases[] = {
      {"", 0, true, 0},
      {"x", 0, false, 0},
      {"hello", 5, true, 5},
      {"hello!", 5, false, 5},
      {"hello", 100, true, 5},
      {big, std::numeric_limits<size_t>::max(), true, big.size()},
      {big, 100000, false, 100000},
      {big, 65536, false, 65536},
      {big, big.size(), true, big.size()},
  };
  // index both names each file (read0, read1, ...) and labels failures through SCOPED_TRACE.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(index);
    const FilePath path =
        Path(u"read" + FilePath::FromUTF8Unsafe(std::to_string(index++)).value());
    ASSERT_TRUE(WriteTestFile(path.value(), c.contents));
    // Pre-filling with "junk" shows the output is replaced, not appended to; the nullptr call
    // checks that the result is the same when the data is not stored.
    std::string contents = "junk";
    EXPECT_EQ(ReadFileToStringWithMaxSize(path, &contents, c.max_size),
              c.result);
    EXPECT_EQ(contents, c.contents.substr(0, c.kept));
    EXPECT_EQ(ReadFileToStringWithMaxSize(path, nullptr, c.max_size),
              c.result);
  }
}

TEST_F(FileUtilTest, ReadFileToStringFailures) {
  MakeFile(u"file", "data");
  std::string contents = "junk";
  // This path leads to the existing file, yet the read fails because it contains a ".." component;
  // contents is still cleared.
  EXPECT_FALSE(ReadFileToString(FilePath(u"C:\\utiltest\\x\\..\\file"),
                                &contents));
  EXPECT_EQ(contents, "");
  contents = "junk";
  EXPECT_FALSE(ReadFileToString(Path(u"missing"), &contents));
  EXPECT_EQ(contents, "");
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
  // A null stream is refused before the resize callback is ever called.
  EXPECT_FALSE(ReadStreamToSpanWithMaxSize(
      nullptr, 10, [](size_t) { return std::span<uint8_t>(); }));

  // A file that another party writes to (sharing reads and writes) can be
  // read; one held without shared reading cannot.
  win32::HANDLE writer = win32::CreateFileW(
      Path(u"file").value().c_str(), win32::GENERIC_WRITE,
      win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
      win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, win32::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(ReadFileToString(Path(u"file"), &contents));
  EXPECT_EQ(contents, "data");
  win32::CloseHandle(writer);
  // This open allows no sharing at all, so every other open of the file, including
  // ReadFileToString's, fails with ERROR_SHARING_VIOLATION until the handle is closed.
  win32::HANDLE exclusive = win32::CreateFileW(
      Path(u"file").value().c_str(), win32::GENERIC_READ, 0, nullptr,
      win32::OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(ReadFileToString(Path(u"file"), &contents));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_SHARING_VIOLATION);
  win32::CloseHandle(exclusive);
}

TEST_F(FileUtilTest, StreamsOpenWithTheGivenMode) {
  // OpenFile adds its no-inherit flag to the mode, so both a plain "wb" and a mode with an
  // encoding suffix must still work as ordinary stdio modes; the append stream extends the three
  // bytes already written.
  FILE* out = OpenFile(Path(u"stream.txt"), "wb");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fwrite("abc", 1, 3, out), 3u);
  EXPECT_EQ(fclose(out), 0);
  FILE* append = OpenFile(Path(u"stream.txt"), "ab, ccs=UTF-8");
  ASSERT_NE(append, nullptr);
  EXPECT_EQ(fwrite("def", 1, 3, append), 3u);
  EXPECT_EQ(fclose(append), 0);
  EXPECT_EQ(ReadTestFile(Path(u"stream.txt").value()), "abcdef");
  // Opening a missing file for reading gives nullptr rather than creating the file.
  EXPECT_EQ(OpenFile(Path(u"missing"), "rb"), nullptr);
}

TEST_F(FileUtilTest, WriteFileCreatesOrReplaces) {
  EXPECT_TRUE(WriteFile(Path(u"new.txt"), "first version"));
  EXPECT_EQ(ReadTestFile(Path(u"new.txt").value()), "first version");
  const uint8_t bytes[] = {1, 2, 3};
  // A second write replaces the earlier contents instead of appending, and binary bytes pass
  // through unchanged.
  EXPECT_TRUE(WriteFile(Path(u"new.txt"), std::span<const uint8_t>(bytes)));
  EXPECT_EQ(ReadTestFile(Path(u"new.txt").value()), "\x01\x02\x03");
  EXPECT_TRUE(WriteFile(Path(u"empty.txt"), ""));
  EXPECT_EQ(GetFileSize(Path(u"empty.txt")), 0);

  // A missing parent directory is not created; the write fails with ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(WriteFile(Path(u"missing\\new.txt"), "x"));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_PATH_NOT_FOUND);
  win32::fault::Inject("WriteFile", win32::ERROR_DISK_FULL, u"new.txt");
  EXPECT_FALSE(WriteFile(Path(u"new.txt"), "lost"));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_DISK_FULL);
}

TEST_F(FileUtilTest, DirectorySizeAndEmptiness) {
  MakeDir(u"tree");
  MakeDir(u"tree\\sub");
  MakeDir(u"tree\\sub\\deeper");
  MakeFile(u"tree\\a", std::string(10, 'a'));
  MakeFile(u"tree\\sub\\b", std::string(200, 'b'));
  MakeFile(u"tree\\sub\\deeper\\c", std::string(3000, 'c'));
  MakeDir(u"outside");
  MakeFile(u"outside\\big", std::string(50000, 'x'));
  ASSERT_TRUE(win32::CreateSymbolicLinkW(
      Path(u"tree\\link").value().c_str(), Path(u"outside").value().c_str(),
      win32::SYMBOLIC_LINK_FLAG_DIRECTORY |
          win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  // 10 + 200 + 3000 = 3210: files in nested subdirectories count, but the 50000 bytes reached
  // through the directory link do not, so the link is not followed.
  EXPECT_EQ(ComputeDirectorySize(Path(u"tree")), 3210);
  EXPECT_EQ(ComputeDirectorySize(Path(u"missing")), 0);

  MakeDir(u"empty");
  MakeDir(u"only_dir");
  MakeDir(u"only_dir\\sub");
  EXPECT_TRUE(IsDirectoryEmpty(Path(u"empty")));
  // A subdirectory alone is enough to make a directory count as non-empty.
  EXPECT_FALSE(IsDirectoryEmpty(Path(u"only_dir")));
  EXPECT_FALSE(IsDirectoryEmpty(Path(u"tree")));
  // A missing directory counts as empty, just as ComputeDirectorySize reports 0 for it, so neither
  // call tells absence from emptiness.
  EXPECT_TRUE(IsDirectoryEmpty(Path(u"missing")));
}

}  // namespace
}  // namespace base
