// What a list's rollback reports when one item's undo fails: the list asks
// after the whole rollback, so a leftover that a later undo took away (with
// the directory that holds it) no longer counts, and an emptied backup
// directory that would not go is no leftover at all.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "installer/util/delete_tree_work_item.h"
#include "installer/util/move_tree_work_item.h"
#include "installer/util/work_item.h"
#include "installer/util/work_item_list.h"
#include "win32/errors.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using base::FilePath;

class RollbackLeftoversTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::CreateDirectory(temp_));
    ASSERT_TRUE(base::CreateDirectory(source_));
    ASSERT_TRUE(base::WriteFile(source_.Append(u"a.dll"), "a"));
    ASSERT_TRUE(base::WriteFile(work_.Append(u"setup.exe"), "setup"));
  }
  void TearDown() override { win32::fault::ClearAll(); }

  // A directory moved in place, a file copied into it, and an item that
  // fails: its rollback undoes the copy, then moves the directory back.
  std::unique_ptr<WorkItemList> DoFailingList() {
    std::unique_ptr<WorkItemList> list = WorkItem::CreateWorkItemList();
    list->AddMoveTreeWorkItem(source_, placed_, temp_, MoveTreeOptions{});
    list->AddCopyTreeWorkItem(work_.Append(u"setup.exe"), copy_, temp_);
    list->AddMoveTreeWorkItem(work_.Append(u"missing"), work_.Append(u"x"),
                              temp_, MoveTreeOptions{});
    EXPECT_FALSE(list->Do());
    return list;
  }

  const FilePath temp_{u"C:\\temp"};
  const FilePath work_{u"C:\\work"};
  const FilePath source_ = work_.Append(u"source");
  const FilePath placed_ = work_.Append(u"placed");
  const FilePath copy_ = placed_.Append(u"setup.exe");
};

// The copy cannot be deleted, but the directory holding it goes back whole:
// nothing is left where the copy was, and the list says so.
TEST_F(RollbackLeftoversTest, LeftoverTakenAwayByALaterUndoDoesNotCount) {
  std::unique_ptr<WorkItemList> list = DoFailingList();
  win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                       copy_.value());
  list->Rollback();
  win32::fault::ClearAll();
  EXPECT_TRUE(list->rollback_complete());
  EXPECT_FALSE(base::PathExists(placed_));
  std::string contents;
  EXPECT_TRUE(base::ReadFileToString(source_.Append(u"a.dll"), &contents));
  EXPECT_EQ(contents, "a");
}

// The directory cannot go back either: the copy is still where the undo
// left it, and so the rollback is incomplete.
TEST_F(RollbackLeftoversTest, LeftoverStillThereCounts) {
  std::unique_ptr<WorkItemList> list = DoFailingList();
  win32::fault::Inject("DeleteFileW", win32::ERROR_SHARING_VIOLATION,
                       copy_.value());
  win32::fault::Inject("MoveFileExW", win32::ERROR_SHARING_VIOLATION,
                       placed_.value() + u"\n");
  list->Rollback();
  win32::fault::ClearAll();
  EXPECT_FALSE(list->rollback_complete());
  EXPECT_TRUE(base::PathExists(copy_));
}

// A backup directory emptied by the undo that would not go holds nothing
// the rollback failed to put back; it goes with the item.
TEST_F(RollbackLeftoversTest, EmptiedBackupThatWouldNotGoDoesNotCount) {
  const FilePath file = work_.Append(u"setup.exe");
  auto item = std::make_unique<DeleteTreeWorkItem>(file, temp_);
  ASSERT_TRUE(item->Do());
  EXPECT_FALSE(base::PathExists(file));
  win32::fault::Inject("RemoveDirectoryW", win32::ERROR_SHARING_VIOLATION,
                       temp_.value() + u"\\");
  item->Rollback();
  win32::fault::ClearAll();
  EXPECT_TRUE(item->rollback_complete());
  EXPECT_TRUE(base::PathExists(file));
  EXPECT_FALSE(base::IsDirectoryEmpty(temp_));
  item.reset();
  EXPECT_TRUE(base::IsDirectoryEmpty(temp_));
}

}  // namespace
}  // namespace installer
