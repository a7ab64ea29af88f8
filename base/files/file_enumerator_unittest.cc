/*
 * Tests FileEnumerator against a fixed tree that SetUp builds under C:\walk, plus a link out of
 * it. Walk drains an enumerator and strips the root prefix, so each test compares plain relative
 * names in the order they came back. The tests cover the kind filters, the depth-first order, both
 * search policies, "..", FileInfo, empty and missing roots, injected listing failures and invalid
 * policies. TearDown clears any injected fault so it cannot affect the next test.
 */
#include "base/files/file_enumerator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/kernel32/file_system.h"
#include "win32/test/file_test_util.h"
#include "win32/test/scoped_machine.h"

namespace base {
namespace {

using Names = std::vector<std::u16string>;

// The tree under C:\walk:
//   a.txt, b.log, link (to C:\elsewhere, which holds g.txt),
//   sub1 (c.txt, d.log, deep (e.txt)), sub2.txt (f.log)
class FileEnumeratorTest : public win32::test::MachineTest {
 protected:
  // The root must exist before anything inside it. A parent must also come before its child, so
  // the empty suffix is first and sub1 comes before sub1\deep.
  void SetUp() override {
    for (const char16_t* dir :
         {u"", u"\\sub1", u"\\sub1\\deep", u"\\sub2.txt"}) {
      ASSERT_TRUE(
          win32::CreateDirectoryW((kRoot + std::u16string(dir)).c_str(),
                                  nullptr));
    }
    // Files go in only after every directory exists; a failed write aborts the test at once.
    for (const char16_t* file :
         {u"\\a.txt", u"\\b.log", u"\\sub1\\c.txt", u"\\sub1\\d.log",
          u"\\sub1\\deep\\e.txt", u"\\sub2.txt\\f.log"}) {
      ASSERT_TRUE(win32::test::WriteTestFile(kRoot + std::u16string(file),
                                             "x"));
    }
    ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\elsewhere", nullptr));
    ASSERT_TRUE(
        win32::test::WriteTestFile(u"C:\\elsewhere\\g.txt", "outside"));
    // The link points outside the tree, so g.txt appearing in any result would mean the walk
    // entered a reparse point.
    ASSERT_TRUE(win32::CreateSymbolicLinkW(
        (kRoot + u"\\link").c_str(), u"C:\\elsewhere",
        win32::SYMBOLIC_LINK_FLAG_DIRECTORY |
            win32::SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  }
  // Faults injected by a test would otherwise persist into later tests.
  void TearDown() override { win32::fault::ClearAll(); }

  // Every path the enumerator returns, relative to the root.
  static Names Walk(FileEnumerator& enumerator) {
    Names names;
    for (FilePath path = enumerator.Next(); !path.empty();
         path = enumerator.Next()) {
      // Drops "C:\walk" and its separator: "C:\walk\sub1\c.txt" becomes "sub1\c.txt". Every
      // returned path must therefore start with the root.
      names.push_back(path.value().substr(kRoot.size() + 1));
    }
    return names;
  }

  static inline const std::u16string kRoot = u"C:\\walk";
  const FilePath root_{kRoot};
};

constexpr int kBoth =
    FileEnumerator::TYPE_FILES | FileEnumerator::TYPE_DIRECTORIES;

TEST_F(FileEnumeratorTest, OneLevelByKind) {
  FileEnumerator files(root_, false, FileEnumerator::TYPE_FILES);
  EXPECT_EQ(Walk(files), (Names{u"a.txt", u"b.log"}));
  FileEnumerator dirs(root_, false, FileEnumerator::TYPE_DIRECTORIES);
  // The link is a directory entry, so it shows up here and not among the files.
  EXPECT_EQ(Walk(dirs), (Names{u"link", u"sub1", u"sub2.txt"}));
  FileEnumerator both(root_, false, kBoth);
  EXPECT_EQ(Walk(both),
            (Names{u"a.txt", u"b.log", u"link", u"sub1", u"sub2.txt"}));
  FileEnumerator names_only(root_, false, FileEnumerator::TYPE_NAMES_ONLY);
  // TYPE_NAMES_ONLY counts as files plus directories: two files and three directories.
  EXPECT_EQ(Walk(names_only).size(), 5u);
}

TEST_F(FileEnumeratorTest, RecursiveWalkListsADirectoryBeforeItsChildren) {
  // Subdirectories are listed last-found first, and the link's target never.
  FileEnumerator both(root_, true, kBoth);
  // The root gives five entries and queues sub1, then sub2.txt; link is not queued. The last found
  // is entered first, so f.log precedes sub1's entries, and deep is listed before its own e.txt.
  EXPECT_EQ(Walk(both),
            (Names{u"a.txt", u"b.log", u"link", u"sub1", u"sub2.txt",
                   u"sub2.txt\\f.log", u"sub1\\c.txt", u"sub1\\d.log",
                   u"sub1\\deep", u"sub1\\deep\\e.txt"}));
  // Directories are entered whether or not they are returned.
  FileEnumerator files(root_, true, FileEnumerator::TYPE_FILES);
  // sub1 and deep are not returned, yet their files are.
  EXPECT_EQ(Walk(files),
            (Names{u"a.txt", u"b.log", u"sub2.txt\\f.log", u"sub1\\c.txt",
                   u"sub1\\d.log", u"sub1\\deep\\e.txt"}));
}

TEST_F(FileEnumeratorTest, PatternUnderMatchOnlyAppliesToTheRoot) {
  // Only the root's matching names are seen, so only sub2.txt is entered,
  // and everything in it is returned.
  FileEnumerator walk(root_, true, kBoth, u"*.txt",
                      FileEnumerator::SEARCH_MATCH_ONLY,
                      FileEnumerator::ERRORS_IGNORE);
  // The platform search at the root yields only a.txt and sub2.txt. sub2.txt is entered because it
  // matched, and f.log is returned even though it does not match "*.txt".
  EXPECT_EQ(Walk(walk), (Names{u"a.txt", u"sub2.txt", u"sub2.txt\\f.log"}));
}

TEST_F(FileEnumeratorTest, PatternUnderSearchAllAppliesEverywhere) {
  FileEnumerator walk(root_, true, kBoth, u"*.txt", FileEnumerator::SEARCH_ALL,
                      FileEnumerator::ERRORS_IGNORE);
  // sub1 and deep are entered without matching; f.log inside the matching sub2.txt is dropped.
  EXPECT_EQ(Walk(walk), (Names{u"a.txt", u"sub2.txt", u"sub1\\c.txt",
                               u"sub1\\deep\\e.txt"}));
  FileEnumerator logs(root_, true, FileEnumerator::TYPE_FILES, u"*.LOG",
                      FileEnumerator::SEARCH_ALL,
                      FileEnumerator::ERRORS_IGNORE);
  // "*.LOG" matches ".log" names, so matching ignores case.
  EXPECT_EQ(Walk(logs), (Names{u"b.log", u"sub2.txt\\f.log", u"sub1\\d.log"}));
}

TEST_F(FileEnumeratorTest, DotDotOnRequestAndNeverEntered) {
  FileEnumerator flat(root_, false,
                      FileEnumerator::TYPE_DIRECTORIES |
                          FileEnumerator::TYPE_INCLUDE_DOT_DOT);
  EXPECT_EQ(Walk(flat), (Names{u"..", u"link", u"sub1", u"sub2.txt"}));
  FileEnumerator deep(FilePath(kRoot + u"\\sub1"), true,
                      FileEnumerator::TYPE_DIRECTORIES |
                          FileEnumerator::TYPE_INCLUDE_DOT_DOT);
  Names names;
  for (FilePath path = deep.Next(); !path.empty(); path = deep.Next()) {
    names.push_back(path.BaseName().value());
  }
  // BaseName is used because ".." paths are compared by last component. ".." is returned once per
  // listed directory, and it is never queued, or the walk would loop.
  EXPECT_EQ(names, (Names{u"..", u"deep", u".."}));
}

TEST_F(FileEnumeratorTest, EntryInformation) {
  ASSERT_TRUE(win32::test::WriteTestFile(kRoot + u"\\sized.bin",
                                         std::string(1234, 'z')));
  // "s*" also matches sub1 and sub2.txt; only the first two results are checked.
  FileEnumerator walk(root_, false, kBoth, u"s*");
  EXPECT_EQ(walk.Next().value(), kRoot + u"\\sized.bin");
  FileEnumerator::FileInfo info = walk.GetInfo();
  EXPECT_EQ(info.GetName().value(), u"sized.bin");
  EXPECT_EQ(info.GetSize(), 1234);
  EXPECT_FALSE(info.IsDirectory());
  EXPECT_FALSE(info.GetLastModifiedTime().is_null());
  EXPECT_EQ(walk.Next().value(), kRoot + u"\\sub1");
  EXPECT_TRUE(walk.GetInfo().IsDirectory());
  EXPECT_EQ(walk.GetInfo().GetName().value(), u"sub1");

  FileEnumerator fresh(root_, false, kBoth);
  // GetInfo before any Next has no entry to report.
  EXPECT_DEATH(fresh.GetInfo(), "");
}

TEST_F(FileEnumeratorTest, EmptyAndMissingDirectories) {
  ASSERT_TRUE(win32::CreateDirectoryW(u"C:\\empty", nullptr));
  FileEnumerator empty(FilePath(u"C:\\empty"), true, kBoth);
  EXPECT_TRUE(empty.Next().empty());
  // A finished walk keeps returning the empty path.
  EXPECT_TRUE(empty.Next().empty());
  EXPECT_EQ(empty.GetError(), File::FILE_OK);

  FileEnumerator ignoring(FilePath(u"C:\\missing"), true, kBoth);
  EXPECT_TRUE(ignoring.Next().empty());
  // Under ERRORS_IGNORE a missing root looks like an empty one.
  EXPECT_EQ(ignoring.GetError(), File::FILE_OK);
  FileEnumerator stopping(FilePath(u"C:\\missing"), true, kBoth,
                          std::u16string(), FileEnumerator::SEARCH_MATCH_ONLY,
                          FileEnumerator::ERRORS_STOP);
  EXPECT_TRUE(stopping.Next().empty());
  EXPECT_EQ(stopping.GetError(), File::FILE_ERROR_NOT_FOUND);
}

TEST_F(FileEnumeratorTest, UnreadableDirectoryIsSkippedOrStopsTheWalk) {
  // As the expected lists show, this makes the listing of sub1 fail with access denied.
  win32::fault::Inject("FindFirstFileExW", win32::ERROR_ACCESS_DENIED,
                       u"\\sub1\\*");
  FileEnumerator ignoring(root_, true, FileEnumerator::TYPE_FILES);
  // sub1's files and deep\e.txt vanish, while sub2.txt, entered before sub1, is unaffected.
  EXPECT_EQ(Walk(ignoring),
            (Names{u"a.txt", u"b.log", u"sub2.txt\\f.log"}));
  EXPECT_EQ(ignoring.GetError(), File::FILE_OK);

  FileEnumerator stopping(root_, true, FileEnumerator::TYPE_FILES,
                          std::u16string(), FileEnumerator::SEARCH_MATCH_ONLY,
                          FileEnumerator::ERRORS_STOP);
  // Same names as above: sub2.txt is walked before sub1 fails and ends the walk.
  EXPECT_EQ(Walk(stopping), (Names{u"a.txt", u"b.log", u"sub2.txt\\f.log"}));
  EXPECT_EQ(stopping.GetError(), File::FILE_ERROR_ACCESS_DENIED);
}

TEST_F(FileEnumeratorTest, UnknownPoliciesAreFatal) {
  // The constructor rejects values outside either policy enum by stopping the process.
  EXPECT_DEATH(FileEnumerator(root_, false, kBoth, u"*",
                              static_cast<FileEnumerator::FolderSearchPolicy>(2),
                              FileEnumerator::ERRORS_IGNORE),
               "");
  EXPECT_DEATH(FileEnumerator(root_, false, kBoth, u"*",
                              FileEnumerator::SEARCH_ALL,
                              static_cast<FileEnumerator::ErrorPolicy>(-1)),
               "");
}

}  // namespace
}  // namespace base
