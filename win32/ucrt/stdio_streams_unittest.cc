/*
 * Tests _wfsopen, _fileno and _get_osfhandle on the machine that test::MachineTest provides. Each
 * test works in a C:\streams directory created in SetUp. The tests check how the modes create,
 * truncate and append, and that a stream leads to exactly one handle that fclose releases. They
 * also check that the sharing flags and bad arguments fail with the expected last error.
 */
#include "win32/ucrt/stdio_streams.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace win32 {
namespace {

class StdioStreamsTest : public test::MachineTest {
 protected:
  void SetUp() override {
    // Each test starts with the directory present and the file absent.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\streams", nullptr));
  }
  const std::u16string path_ = u"C:\\streams\\s.txt";
};

TEST_F(StdioStreamsTest, ModesCreateTruncateAndAppend) {
  // The b and N letters are ignored, and "w" creates the file.
  FILE* out = _wfsopen(path_.c_str(), u"wbN", _SH_DENYNO);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(fwrite("hello", 1, 5, out), 5u);
  EXPECT_EQ(fclose(out), 0);
  // The ", ccs=UTF-8" suffix is cut off at the comma.
  FILE* append = _wfsopen(path_.c_str(), u"aN, ccs=UTF-8", _SH_DENYNO);
  ASSERT_NE(append, nullptr);
  // After a seek to the start, the write still lands after "hello": appending goes to the end
  // whatever the position.
  EXPECT_EQ(fseek(append, 0, SEEK_SET), 0);
  EXPECT_EQ(fwrite("!", 1, 1, append), 1u);
  EXPECT_EQ(fclose(append), 0);
  EXPECT_EQ(test::ReadTestFile(path_), "hello!");

  FILE* in = _wfsopen(path_.c_str(), u"rb", _SH_DENYNO);
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  // Six bytes and then a zero-byte read set end-of-file without an error.
  EXPECT_EQ(fread(buffer, 1, sizeof(buffer), in), 6u);
  EXPECT_TRUE(feof(in));
  EXPECT_FALSE(ferror(in));
  // Host mode "r" makes the C library refuse the write without calling WriteFile.
  EXPECT_EQ(fwrite("x", 1, 1, in), 0u);  // not open for writing
  EXPECT_EQ(fclose(in), 0);

  // CREATE_ALWAYS empties the existing file.
  FILE* again = _wfsopen(path_.c_str(), u"w", _SH_DENYNO);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(fclose(again), 0);
  EXPECT_EQ(test::ReadTestFile(path_), "");
}

TEST_F(StdioStreamsTest, StreamLeadsToItsHandle) {
  ASSERT_TRUE(test::WriteTestFile(path_, "12345"));
  // The handle count before the open shows that the stream holds exactly one handle and that
  // fclose releases it.
  const size_t handles = OpenHandleCountForTesting();
  FILE* stream = _wfsopen(path_.c_str(), u"rb", _SH_DENYNO);
  ASSERT_NE(stream, nullptr);
  const int descriptor = _fileno(stream);
  EXPECT_GE(descriptor, 3);
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(handle, &size));
  EXPECT_EQ(size.QuadPart, 5);
  EXPECT_EQ(OpenHandleCountForTesting(), handles + 1);
  fclose(stream);
  EXPECT_EQ(OpenHandleCountForTesting(), handles);
  // Closing emptied the slot, so the old descriptor no longer resolves.
  EXPECT_EQ(_get_osfhandle(descriptor),
            reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(_fileno(nullptr), -1);
}

TEST_F(StdioStreamsTest, SharingAndFailures) {
  ASSERT_TRUE(test::WriteTestFile(path_, "x"));
  FILE* exclusive = _wfsopen(path_.c_str(), u"rb", _SH_DENYRW);
  ASSERT_NE(exclusive, nullptr);
  // The first open shares nothing, so any second open fails.
  EXPECT_EQ(_wfsopen(path_.c_str(), u"rb", _SH_DENYNO), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  fclose(exclusive);
  FILE* readers = _wfsopen(path_.c_str(), u"rb", _SH_DENYWR);
  ASSERT_NE(readers, nullptr);
  FILE* second = _wfsopen(path_.c_str(), u"rb", _SH_DENYNO);
  EXPECT_NE(second, nullptr);
  // The readers' open allows only reading, so a read-write open conflicts with it.
  EXPECT_EQ(_wfsopen(path_.c_str(), u"r+b", _SH_DENYNO), nullptr);
  if (second) fclose(second);
  fclose(readers);

  EXPECT_EQ(_wfsopen(u"C:\\streams\\missing", u"rb", _SH_DENYNO), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(_wfsopen(path_.c_str(), u"q", _SH_DENYNO), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // 0x99 is not one of the _SH_ values.
  EXPECT_EQ(_wfsopen(path_.c_str(), u"r", 0x99), nullptr);
}

}  // namespace
}  // namespace win32
