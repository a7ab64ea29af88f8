// Copying files and directory trees, and moving them within and across
// drives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_util.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/last_error.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"
#include "win32/kernel32/volumes.h"

namespace base {
namespace {

using win32::test::ReadTestFile;
using win32::test::TestPathExists;
using win32::test::WriteTestFile;

class CopyMoveTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win32::ConfigureDriveForTesting(u'D', win32::VolumeConfig()));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  // C:\src with a file, a read-only file, and a subdirectory with a file.
  void MakeTree(const std::u16string& root = u"C:\\src") {
    ASSERT_TRUE(CreateDirectory(FilePath(root + u"\\sub")));
    ASSERT_TRUE(WriteTestFile(root + u"\\a.txt", "a"));
    ASSERT_TRUE(WriteTestFile(root + u"\\ro.txt", "ro"));
    ASSERT_TRUE(win32::SetFileAttributesW((root + u"\\ro.txt").c_str(),
                                          win32::FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(WriteTestFile(root + u"\\sub\\b.txt", "b"));
  }
  // Whether |root| holds the tree that MakeTree makes (|deep|: with the
  // subdirectory), and nothing is read-only.
  void ExpectTree(const std::u16string& root, bool deep) {
    SCOPED_TRACE(std::string(root.begin(), root.end()));
    EXPECT_EQ(ReadTestFile(root + u"\\a.txt"), "a");
    EXPECT_EQ(ReadTestFile(root + u"\\ro.txt"), "ro");
    EXPECT_FALSE(win32::GetFileAttributesW((root + u"\\ro.txt").c_str()) &
                 win32::FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(ReadTestFile(root + u"\\sub\\b.txt"), deep ? "b" : "<error 3>");
  }
};

TEST_F(CopyMoveTest, CopyFile) {
  MakeTree();
  EXPECT_TRUE(CopyFile(FilePath(u"C:\\src\\ro.txt"), FilePath(u"C:\\copy")));
  EXPECT_EQ(ReadTestFile(u"C:\\copy"), "ro");
  EXPECT_FALSE(win32::GetFileAttributesW(u"C:\\copy") &
               win32::FILE_ATTRIBUTE_READONLY);

  // Replacing, unless told not to.
  EXPECT_TRUE(CopyFile(FilePath(u"C:\\src\\a.txt"), FilePath(u"C:\\copy")));
  EXPECT_EQ(ReadTestFile(u"C:\\copy"), "a");
  EXPECT_FALSE(
      DoCopyFile(FilePath(u"C:\\src\\ro.txt"), FilePath(u"C:\\copy"), true));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadTestFile(u"C:\\copy"), "a");

  // Across drives.
  EXPECT_TRUE(CopyFile(FilePath(u"C:\\src\\a.txt"), FilePath(u"D:\\a.txt")));
  EXPECT_EQ(ReadTestFile(u"D:\\a.txt"), "a");

  // Refused before any copy.
  const std::u16string long_name(260 - 3, u'x');
  const struct {
    std::u16string from;
    std::u16string to;
  } refused[] = {
      {u"C:\\src\\..\\src\\a.txt", u"C:\\other"},
      {u"C:\\src\\a.txt", u"C:\\src\\..\\other"},
      {u"C:\\src\\a.txt", u"C:\\" + long_name},
      {u"C:\\missing", u"C:\\other"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(CopyFile(FilePath(r.from), FilePath(r.to)));
  }
  EXPECT_FALSE(TestPathExists(u"C:\\other"));
}

TEST_F(CopyMoveTest, CopyDirectoryShapes) {
  MakeTree();
  // Into a new path: the path becomes the copy.
  EXPECT_TRUE(
      DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\new"), true, false));
  ExpectTree(u"C:\\new", true);

  // Into an existing directory: the copy lands below it, under its name.
  ASSERT_TRUE(CreateDirectory(FilePath(u"C:\\existing")));
  EXPECT_TRUE(DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\existing"),
                              true, false));
  ExpectTree(u"C:\\existing\\src", true);

  // Not recursive: the files directly in it.
  EXPECT_TRUE(DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\flat"),
                              false, false));
  ExpectTree(u"C:\\flat", false);
  EXPECT_FALSE(TestPathExists(u"C:\\flat\\sub"));

  // Across drives.
  EXPECT_TRUE(DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"D:\\copy"), true,
                              false));
  ExpectTree(u"D:\\copy", true);

  // Over an earlier copy, unless told not to.
  ASSERT_TRUE(WriteTestFile(u"C:\\new\\a.txt", "changed"));
  EXPECT_TRUE(DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\new"), false,
                              false));
  EXPECT_EQ(ReadTestFile(u"C:\\new\\a.txt"), "a");
  EXPECT_FALSE(
      DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\new"), false, true));

  EXPECT_FALSE(DoCopyDirectory(FilePath(u"C:\\missing"),
                               FilePath(u"C:\\nothing"), true, false));
  EXPECT_FALSE(TestPathExists(u"C:\\nothing"));
}

TEST_F(CopyMoveTest, CopyDirectoryIntoItselfIsRefused) {
  MakeTree();
  // Whatever the spelling: names differ only in case or a trailing
  // separator, the directory is the same.
  const std::u16string targets[] = {
      u"C:\\src",           u"C:\\src\\sub",   u"C:\\src\\new",
      u"C:\\src\\sub\\new", u"c:\\SRC\\sub",   u"C:\\Src\\New",
      u"C:\\SRC",           u"C:\\src\\sub\\", u"C:\\src\\.\\sub",
  };
  for (const std::u16string& to : targets) {
    SCOPED_TRACE(std::string(to.begin(), to.end()));
    EXPECT_FALSE(
        DoCopyDirectory(FilePath(u"C:\\src"), FilePath(to), true, false));
    EXPECT_FALSE(
        DoCopyDirectory(FilePath(u"C:\\src\\"), FilePath(to), true, false));
  }
  EXPECT_FALSE(TestPathExists(u"C:\\src\\src"));
  EXPECT_FALSE(TestPathExists(u"C:\\src\\new"));
  EXPECT_FALSE(TestPathExists(u"C:\\src\\sub\\src"));
  EXPECT_FALSE(TestPathExists(u"C:\\src\\sub\\new"));

  // A sibling whose name merely starts the same is not inside.
  EXPECT_TRUE(DoCopyDirectory(FilePath(u"C:\\src"), FilePath(u"C:\\src2"), true,
                              false));
  ExpectTree(u"C:\\src2", true);
}

TEST_F(CopyMoveTest, MoveFiles) {
  ASSERT_TRUE(WriteTestFile(u"C:\\one", "1"));
  ASSERT_TRUE(WriteTestFile(u"C:\\two", "2"));
  // Replaces an existing file.
  EXPECT_TRUE(Move(FilePath(u"C:\\one"), FilePath(u"C:\\two")));
  EXPECT_EQ(ReadTestFile(u"C:\\two"), "1");
  EXPECT_FALSE(TestPathExists(u"C:\\one"));

  // To another drive through a copy.
  EXPECT_TRUE(Move(FilePath(u"C:\\two"), FilePath(u"D:\\two")));
  EXPECT_EQ(ReadTestFile(u"D:\\two"), "1");
  EXPECT_FALSE(TestPathExists(u"C:\\two"));

  EXPECT_FALSE(Move(FilePath(u"D:\\..\\two"), FilePath(u"C:\\two")));
  EXPECT_FALSE(Move(FilePath(u"D:\\two"), FilePath(u"C:\\x\\..\\two")));
  EXPECT_TRUE(TestPathExists(u"D:\\two"));

  EXPECT_FALSE(Move(FilePath(u"C:\\missing"), FilePath(u"C:\\two")));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

TEST_F(CopyMoveTest, MoveDirectories) {
  MakeTree();
  // Within a drive: renamed.
  EXPECT_TRUE(Move(FilePath(u"C:\\src"), FilePath(u"C:\\moved")));
  EXPECT_FALSE(TestPathExists(u"C:\\src"));
  EXPECT_EQ(ReadTestFile(u"C:\\moved\\sub\\b.txt"), "b");

  // Across drives: copied, then deleted.
  EXPECT_TRUE(Move(FilePath(u"C:\\moved"), FilePath(u"D:\\moved")));
  ExpectTree(u"D:\\moved", true);
  EXPECT_FALSE(TestPathExists(u"C:\\moved"));

  // A delete that fails leaves the copy, and the move's error.
  MakeTree();
  win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                       u"C:\\src\\sub\\b.txt");
  EXPECT_FALSE(MoveUnsafe(FilePath(u"C:\\src"), FilePath(u"D:\\again")));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_NOT_SAME_DEVICE);
  ExpectTree(u"D:\\again", true);
  EXPECT_EQ(ReadTestFile(u"C:\\src\\sub\\b.txt"), "b");

  // Refused before anything happens.
  const std::u16string long_name(260 - 3, u'x');
  EXPECT_FALSE(MoveUnsafe(FilePath(u"C:\\src"), FilePath(u"D:\\" + long_name)));
  EXPECT_TRUE(TestPathExists(u"C:\\src"));
}

}  // namespace
}  // namespace base
