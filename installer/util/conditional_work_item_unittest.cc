/*
 * Tests which branch the conditional item picks, what its rollback undoes and the in-use probe.
 * Child items append their Do and Rollback calls to a shared journal so that order can be checked.
 * Before each test the fixture creates C:\cond holding file.txt.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/file_util_delete_copy_move.h"
#include "installer/util/conditional_work_item.h"
#include "win32/advapi32/access_rights.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using Journal = std::vector<std::string>;

// A test child that always succeeds and appends "do NAME" or "rollback NAME" to a journal that it
// does not own.
class JournalItem : public WorkItem {
 public:
  JournalItem(std::string name, Journal* journal)
      : name_(std::move(name)), journal_(journal) {}

 private:
  bool DoImpl() override {
    journal_->push_back("do " + name_);
    return true;
  }
  void RollbackImpl() override { journal_->push_back("rollback " + name_); }

  const std::string name_;
  Journal* const journal_;
};

class ConditionalWorkItemTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::CreateDirectory(dir_));
    ASSERT_TRUE(base::WriteFile(file_, "data"));
  }

  const base::FilePath dir_{u"C:\\cond"};
  const base::FilePath file_{u"C:\\cond\\file.txt"};
};

TEST_F(ConditionalWorkItemTest, FalseConditionWithoutElseItemDoesNothing) {
  Journal journal;
  std::unique_ptr<WorkItem> item = WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(base::FilePath(u"C:\\missing")),
      std::make_unique<JournalItem>("true", &journal), nullptr);
  EXPECT_TRUE(item->Do());
  item->Rollback();
  // The false branch is null, so Do returns true without running the true item, and Rollback has
  // nothing to undo.
  EXPECT_TRUE(journal.empty());
}

TEST_F(ConditionalWorkItemTest, RollbackFollowsTheConditionAsItWasAtDo) {
  Journal journal;
  std::unique_ptr<WorkItem> item = WorkItem::CreateConditionalWorkItem(
      std::make_unique<PathExistsCondition>(file_),
      std::make_unique<JournalItem>("true", &journal),
      std::make_unique<JournalItem>("false", &journal));
  EXPECT_TRUE(item->Do());
  // Deleting the file flips the condition, but rollback still undoes the true branch, so the
  // condition was not asked again.
  ASSERT_TRUE(base::DeleteFile(file_));
  item->Rollback();
  EXPECT_EQ((Journal{"do true", "rollback true"}), journal);
}

TEST_F(ConditionalWorkItemTest, FileInUse) {
  // Held open elsewhere without write sharing.
  const base::FilePath locked(u"C:\\cond\\locked.txt");
  ASSERT_TRUE(base::WriteFile(locked, "x"));
  // Opened for reading with only read sharing, so the condition's write open of this file must
  // fail.
  win32::HANDLE holder = win32::CreateFileW(
      locked.value().c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ,
      nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(win32::INVALID_HANDLE_VALUE, holder);

  // The missing file and the missing parent give the two not-found errors and read false; the
  // directory fails the open in another way and reads true.
  const struct {
    const char16_t* path;
    bool in_use;
  } kCases[] = {
      {u"C:\\cond\\file.txt", false},
      {u"C:\\cond\\missing.txt", false},
      {u"C:\\cond\\no_dir\\file.txt", false},
      {u"C:\\cond\\locked.txt", true},
      {u"C:\\cond", true},
  };
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(base::FilePath(test_case.path).AsUTF8Unsafe());
    EXPECT_EQ(test_case.in_use,
              FileInUseCondition(base::FilePath(test_case.path)).ShouldRun());
  }
  win32::CloseHandle(holder);
  // Once the holder's handle is closed, the same file opens for writing and reads not in use.
  EXPECT_FALSE(FileInUseCondition(locked).ShouldRun());
}

}  // namespace
}  // namespace installer
