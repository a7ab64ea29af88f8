#include "win32/kernel32/find_files.h"
#include "win32/shlwapi/path_match_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/errors.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/kernel32/volumes.h"

namespace win32 {
namespace {

class FindFilesTest : public test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\tree", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\tree\\Sub", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\tree\\empty", nullptr));
    for (const char16_t* name : {u"C:\\tree\\b.txt", u"C:\\tree\\A.txt",
                                 u"C:\\tree\\readme", u"C:\\tree\\c.log"}) {
      ASSERT_TRUE(test::WriteTestFile(name, "12345"));
    }
  }

  // The names a search finds, or the error it fails with as "error N".
  static std::vector<std::u16string> Find(const std::u16string& pattern) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
      const std::string error = "error " + std::to_string(GetLastError());
      return {std::u16string(error.begin(), error.end())};
    }
    do {
      names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    return names;
  }
};

TEST_F(FindFilesTest, PatternsDotsAndErrors) {
  using Names = std::vector<std::u16string>;
  struct Case {
    const char16_t* search;
    Names expected;
  };
  const Case kCases[] = {
      {u"C:\\tree\\*",
       {u".", u"..", u"A.txt", u"b.txt", u"c.log", u"empty", u"readme",
        u"Sub"}},
      {u"C:\\tree\\*.*",
       {u".", u"..", u"A.txt", u"b.txt", u"c.log", u"empty", u"readme",
        u"Sub"}},
      {u"C:\\tree\\*.TXT", {u"A.txt", u"b.txt"}},
      {u"C:\\tree\\?.txt", {u"A.txt", u"b.txt"}},
      {u"C:\\tree\\??.txt", {u"error 2"}},
      {u"C:\\tree\\readme.*", {u"readme"}},
      {u"c:/TREE/sub", {u"Sub"}},
      {u"C:\\tree\\empty\\*", {u".", u".."}},
      {u"C:\\tree\\none*", {u"error 2"}},
      {u"C:\\missing\\*", {u"error 3"}},
      {u"C:\\tree\\b.txt\\*", {u"error 267"}},
      {u"C:\\tree\\", {u"error 2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(
        std::string(c.search, c.search + std::u16string(c.search).size()));
    EXPECT_EQ(Find(c.search), c.expected);
  }
}

TEST_F(FindFilesTest, DriveRootsHaveNoDotEntries) {
  ASSERT_TRUE(ConfigureDriveForTesting(u'D', VolumeConfig()));
  EXPECT_EQ(Find(u"D:\\*"), std::vector<std::u16string>{u"error 2"});
  ASSERT_TRUE(CreateDirectoryW(u"D:\\only", nullptr));
  EXPECT_EQ(Find(u"D:\\*"), std::vector<std::u16string>{u"only"});
}

TEST_F(FindFilesTest, FindDataDescribesTheEntry) {
  ASSERT_TRUE(SetFileAttributesW(u"C:\\tree\\c.log", FILE_ATTRIBUTE_HIDDEN));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"C:\\tree\\c.log", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  FindClose(find);

  find = FindFirstFileW(u"C:\\tree\\Sub", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(data.nFileSizeLow, 0u);
  FindClose(find);
  EXPECT_FALSE(FindClose(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(PathMatchSpecTest, Wildcards) {
  // Written with escapes: "??-" would be a trigraph.
  const char16_t kTempPattern[] =
      u"\?\?\?\?\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?-"
      u"\?\?\?\?\?\?\?\?\?\?\?\?.tmp";
  struct Case {
    const char16_t* file;
    const char16_t* spec;
    BOOL matches;
  };
  const Case kCases[] = {
      {u"a.txt", u"*.txt", TRUE},
      {u"A.TXT", u"*.txt", TRUE},
      {u"a.txt.bak", u"*.txt", FALSE},
      {u"noext", u"*.*", TRUE},
      {u"abc", u"a?c", TRUE},
      {u"ac", u"a?c", FALSE},
      {u"x.log", u"*.txt; *.log", TRUE},
      {u"12345678-aaaa-bbbb-cccc-123456789012.tmp", kTempPattern, TRUE},
      {u"prefix12345678-aaaa-bbbb-cccc-123456789012.tmp", kTempPattern, FALSE},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PathMatchSpecW(c.file, c.spec), c.matches)
        << std::string(c.file, c.file + std::u16string(c.file).size());
  }
}

}  // namespace
}  // namespace win32
