// The create-directory, copy-, move- and delete-tree items and the
// duplicate-tree detector.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "installer/util/conditional_work_item.h"
#include "installer/util/copy_tree_work_item.h"
#include "installer/util/create_dir_work_item.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/duplicate_tree_detector.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/test/machine_snapshot.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

// Fixture on the simulated machine: C:\work holds each test's trees and C:\temp receives the
// backups the items make; SetUp creates both before each test.
class TreeWorkItemsTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::CreateDirectory(temp_));
    ASSERT_TRUE(base::CreateDirectory(work_));
  }

  // Creates the parent directories first, so a test can lay down a file at any depth in one call.
  void Write(const FilePath& path, const std::string& contents) {
    ASSERT_TRUE(base::CreateDirectory(path.DirName()));
    ASSERT_TRUE(base::WriteFile(path, contents));
  }

  // Returns "<missing>" instead of failing, so absent files can be compared as strings in
  // expectations.
  std::string Read(const FilePath& path) {
    std::string contents;
    return base::ReadFileToString(path, &contents) ? contents : "<missing>";
  }

  // Covers work_ and temp_ only; an equal snapshot before and after a rollback shows the tree came
  // back and that no backup was left in temp_.
  std::vector<std::string> Snapshot() {
    return test::TakeSnapshot({{work_, temp_}, {}});
  }

  const FilePath temp_{u"C:\\temp"};
  const FilePath work_{u"C:\\work"};
};

// Only directories the item itself made are undone: "d" already existed, so top_path is "child",
// the highest directory Do created, and Rollback removes "child" and "leaf" but keeps "d".
TEST_F(TreeWorkItemsTest, CreateDirCreatesMissingAncestorsAndRemovesThem) {
  const FilePath deepest = work_.Append(u"d");
  ASSERT_TRUE(base::CreateDirectory(deepest));
  std::unique_ptr<CreateDirWorkItem> item =
      WorkItem::CreateCreateDirWorkItem(deepest.Append(u"child\\leaf"));
  ASSERT_TRUE(item->Do());
  EXPECT_EQ(deepest.Append(u"child"), item->top_path());
  EXPECT_TRUE(base::DirectoryExists(deepest.Append(u"child\\leaf")));
  item->Rollback();
  EXPECT_FALSE(base::PathExists(deepest.Append(u"child")));
  EXPECT_TRUE(base::DirectoryExists(deepest));
}

// In every case the item creates no directory, so top_path stays empty whether Do succeeds or
// fails, and Rollback leaves the snapshot as it was.
TEST_F(TreeWorkItemsTest, CreateDirCases) {
  Write(work_.Append(u"file"), "x");
  const struct {
    const char16_t* path;
    bool succeeds;
  } kCases[] = {
      {u"C:\\work", true},         // Exists already; rollback does nothing.
      {u"C:\\work\\file", false},  // A file is in the way.
      {u"work\\relative", false},  // Not absolute.
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(FilePath(test_case.path).AsUTF8Unsafe());
    const std::vector<std::string> before = Snapshot();
    std::unique_ptr<CreateDirWorkItem> item =
        WorkItem::CreateCreateDirWorkItem(FilePath(test_case.path));
    EXPECT_EQ(test_case.succeeds, item->Do());
    EXPECT_TRUE(item->top_path().empty());
    item->Rollback();
    EXPECT_EQ(before, Snapshot());
  }
}

// Moving onto an existing directory replaces it whole: extra.dll, present only in the old tree, is
// gone after Do, and the rollback brings back both the old tree and the source.
TEST_F(TreeWorkItemsTest, MoveOntoExistingDestinationIsUndone) {
  Write(work_.Append(u"new\\app.exe"), "new");
  Write(work_.Append(u"old\\app.exe"), "old");
  Write(work_.Append(u"old\\extra.dll"), "extra");
  const std::vector<std::string> before = Snapshot();
  {
    std::unique_ptr<WorkItem> item = WorkItem::CreateMoveTreeWorkItem(
        work_.Append(u"new"), work_.Append(u"old"), temp_, MoveTreeOptions());
    ASSERT_TRUE(item->Do());
    EXPECT_EQ("new", Read(work_.Append(u"old\\app.exe")));
    EXPECT_FALSE(base::PathExists(work_.Append(u"old\\extra.dll")));
    EXPECT_FALSE(base::PathExists(work_.Append(u"new")));
    item->Rollback();
  }
  // Taken after the item is destroyed at the end of the block above, so anything it kept in temp_
  // must be gone by then for the snapshot to match.
  EXPECT_EQ(before, Snapshot());
}

TEST_F(TreeWorkItemsTest, MoveOfADuplicateOnlyRemovesTheSource) {
  Write(work_.Append(u"src\\a.txt"), "abc");
  Write(work_.Append(u"src\\sub\\b.txt"), "b");
  Write(work_.Append(u"dst\\a.txt"), "xyz");  // Same size, other contents.
  Write(work_.Append(u"dst\\sub\\b.txt"), "c");
  Write(work_.Append(u"dst\\only_here.txt"), "extra");
  EXPECT_TRUE(
      IsIdenticalFileHierarchy(work_.Append(u"src"), work_.Append(u"dst")));
  EXPECT_FALSE(
      IsIdenticalFileHierarchy(work_.Append(u"dst"), work_.Append(u"src")));
  const std::vector<std::string> before = Snapshot();
  {
    std::unique_ptr<WorkItem> item = WorkItem::CreateMoveTreeWorkItem(
        work_.Append(u"src"), work_.Append(u"dst"), temp_,
        MoveTreeOptions{.check_duplicates = true, .lenient_deletion = true});
    // Found a duplicate, the move only removes src; dst keeps its own contents, so a.txt still
    // reads "xyz".
    ASSERT_TRUE(item->Do());
    EXPECT_FALSE(base::PathExists(work_.Append(u"src")));
    EXPECT_EQ("xyz", Read(work_.Append(u"dst\\a.txt")));
    item->Rollback();
  }
  EXPECT_EQ(before, Snapshot());
}

// A move whose source is expendable and whose rollback cannot move anything
// back into the source's folder: what it took from there is deleted, and
// the destination is as before, whether the move replaced it or found it a
// duplicate. The source may be the only copy otherwise, and then it is kept
// and the rollback is incomplete.
TEST_F(TreeWorkItemsTest, RollbackOfAMoveFromAnExpendableSource) {
  // "xyz" has the size of "abc", so the duplicate cases are detected as such, while "older"
  // differs in size and the move replaces dst.
  const struct {
    const char* name;
    bool duplicate;
    bool expendable;
  } kCases[] = {
      {"replaced", false, true},
      {"duplicate", true, true},
      {"replaced, may be the only copy", false, false},
      {"duplicate, may be the only copy", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write(work_.Append(u"src\\a.txt"), "abc");
    Write(work_.Append(u"dst\\a.txt"), c.duplicate ? "xyz" : "older");
    // Only dst is compared, since in these cases the source is not expected to come back.
    const std::vector<std::string> destination_before =
        test::TakeSnapshot({{work_.Append(u"dst"), temp_}, {}});
    std::unique_ptr<WorkItem> item = WorkItem::CreateMoveTreeWorkItem(
        work_.Append(u"src"), work_.Append(u"dst"), temp_,
        MoveTreeOptions{.check_duplicates = true,
                        .lenient_deletion = true,
                        .expendable_source = c.expendable});
    ASSERT_TRUE(item->Do());
    EXPECT_FALSE(base::PathExists(work_.Append(u"src")));
    // Makes every attempt to move something back to src fail, so the rollback cannot restore the
    // source.
    win32::fault::Inject("MoveFileExW", win32::ERROR_SHARING_VIOLATION,
                         u"\n" + work_.Append(u"src").value());
    item->Rollback();
    win32::fault::ClearAll();
    // The rollback counts as complete only when the source is expendable; otherwise losing src
    // leaves it incomplete.
    EXPECT_EQ(item->rollback_complete(), c.expendable);
    if (c.expendable) {
      // Destroyed before the snapshot, so whatever the item kept in temp_ is gone when the
      // destination is compared.
      item.reset();
      EXPECT_EQ(destination_before,
                test::TakeSnapshot({{work_.Append(u"dst"), temp_}, {}}));
    } else if (!c.duplicate) {
      // The moved tree stays where it was moved to.
      EXPECT_EQ("abc", Read(work_.Append(u"dst\\a.txt")));
    }
    // Starts every case from empty work_ and temp_ directories; resetting an already empty pointer
    // does nothing.
    item.reset();
    ASSERT_TRUE(base::DeletePathRecursively(work_));
    ASSERT_TRUE(base::DeletePathRecursively(temp_));
    ASSERT_TRUE(base::CreateDirectory(work_));
    ASSERT_TRUE(base::CreateDirectory(temp_));
  }
}

// Names and sizes must match file by file: a same-sized file counts as identical, while a
// different size, a directory where a file was, or a missing destination does not.
TEST_F(TreeWorkItemsTest, DuplicateDetectorCases) {
  Write(work_.Append(u"a\\f.txt"), "12");
  Write(work_.Append(u"same_size\\f.txt"), "34");
  Write(work_.Append(u"other_size\\f.txt"), "345");
  ASSERT_TRUE(base::CreateDirectory(work_.Append(u"dir_not_file\\f.txt")));
  const struct {
    const char16_t* destination;
    bool identical;
  } kCases[] = {
      {u"C:\\work\\same_size", true},
      {u"C:\\work\\other_size", false},
      {u"C:\\work\\dir_not_file", false},
      {u"C:\\work\\missing", false},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(FilePath(test_case.destination).AsUTF8Unsafe());
    EXPECT_EQ(test_case.identical,
              IsIdenticalFileHierarchy(work_.Append(u"a"),
                                       FilePath(test_case.destination)));
  }
}

// The list also holds a delete of an empty path; the list still succeeds and its rollback is
// complete.
TEST_F(TreeWorkItemsTest, CopyOverExistingDestinationInAListIsUndone) {
  Write(work_.Append(u"payload\\setup.exe"), "v2");
  Write(work_.Append(u"install\\setup.exe"), "v1");
  const std::vector<std::string> before = Snapshot();
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->AddCopyTreeWorkItem(work_.Append(u"payload\\setup.exe"),
                            work_.Append(u"install\\setup.exe"), temp_);
  list->AddDeleteTreeWorkItem(FilePath(), temp_);
  list->AddDeleteTreeWorkItem(work_.Append(u"payload"), temp_);
  ASSERT_TRUE(list->Do());
  EXPECT_EQ("v2", Read(work_.Append(u"install\\setup.exe")));
  EXPECT_FALSE(base::PathExists(work_.Append(u"payload")));
  // Undoes the items in reverse: payload comes back, then setup.exe returns to "v1".
  list->Rollback();
  EXPECT_TRUE(list->rollback_complete());
  // The backups live until the list is destroyed; the snapshot afterwards shows temp_ as it was
  // before.
  list.reset();
  EXPECT_EQ(before, Snapshot());
}

// A list whose item cannot undo its move says so, through a nested list and
// a conditional item, and the replaced file stays in its backup directory
// after the list is gone.
TEST_F(TreeWorkItemsTest, ListReportsAnIncompleteRollbackAndKeepsTheBackup) {
  Write(work_.Append(u"install\\app.exe"), "v1");
  Write(work_.Append(u"payload\\app.exe"), "v2");
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  std::unique_ptr<WorkItemList> inner = WorkItem::CreateWorkItemList();
  inner->AddMoveTreeWorkItem(work_.Append(u"payload\\app.exe"),
                             work_.Append(u"install\\app.exe"), temp_,
                             MoveTreeOptions());
  list->AddCreateDirWorkItem(work_.Append(u"made"));
  // The condition holds because work_ exists, so the nested list, and with it the move, runs
  // during Do.
  list->AddWorkItem(WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(work_), std::move(inner),
      nullptr));
  ASSERT_TRUE(list->Do());
  // The new file cannot leave, so the old one cannot come back.
  win32::fault::Inject("MoveFileExW", win32::ERROR_ACCESS_DENIED,
                       work_.Append(u"install\\app.exe").value() + u"\n");
  // The incomplete rollback is reported through the conditional item and the nested list, yet the
  // directory the outer list created is still removed.
  list->Rollback();
  win32::fault::ClearAll();
  EXPECT_FALSE(list->rollback_complete());
  list.reset();
  EXPECT_FALSE(base::PathExists(work_.Append(u"made")));
  EXPECT_EQ("v2", Read(work_.Append(u"install\\app.exe")));
  // Exactly one file in temp_ must hold "v1": the replaced file's only copy survives the list's
  // destruction.
  int backups_of_v1 = 0;
  base::FileEnumerator entries(temp_, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES);
  for (FilePath path = entries.Next(); !path.empty(); path = entries.Next()) {
    if (Read(path) == "v1") ++backups_of_v1;
  }
  EXPECT_EQ(backups_of_v1, 1);
}

// While the list lives, the deleted tree sits in temp_; destroying the successful list empties
// temp_, and the deletion itself stays.
TEST_F(TreeWorkItemsTest, SuccessfulListLeavesNoBackupsBehind) {
  Write(work_.Append(u"old\\f.txt"), "f");
  std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
  list->AddDeleteTreeWorkItem(work_.Append(u"old"), temp_);
  ASSERT_TRUE(list->Do());
  EXPECT_FALSE(base::IsDirectoryEmpty(temp_));
  list.reset();
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
  EXPECT_FALSE(base::PathExists(work_.Append(u"old")));
}

}  // namespace
}  // namespace installer
